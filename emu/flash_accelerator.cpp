/*
 * Works out the extra core cycles an instruction fetch or literal read waits for flash, from which
 * lines are in use, read ahead or cached; it keeps no flash contents. configure turns the ACR
 * value into a miss cost and switches, and fetch_line and read_missed handle what the inline
 * checks in the header could not settle.
 */
#include "emu/flash_accelerator.h"

#include <algorithm>

#include "board/chip/flash.h"

namespace emu {

template <unsigned Ways>
void FlashAccelerator::Cache<Ways>::insert(std::uint32_t line) {
  // The line must not be held yet, or it would take two slots; callers insert only after a failed
  // hit. When full, the slot with the oldest use stamp gives way.
  unsigned slot = count_;
  ++taken_;
  if (count_ < Ways) {
    ++count_;
  } else {
    slot = static_cast<unsigned>(std::min_element(used_.begin(), used_.end()) - used_.begin());
    slot_of_[lines_[slot]] = 0;
  }
  lines_[slot] = line;
  used_[slot] = ++clock_;
  slot_of_[line] = static_cast<std::uint8_t>(slot + 1);
}

template <unsigned Ways>
void FlashAccelerator::Cache<Ways>::clear() {
  for (unsigned slot = 0; slot < count_; ++slot) slot_of_[lines_[slot]] = 0;
  count_ = 0;
}

FlashAccelerator::FlashAccelerator(unsigned miss_extra) : miss_extra_(miss_extra) {}

void FlashAccelerator::configure(std::uint32_t acr) {
  const unsigned latency = acr & board::flash::kLatency;
  miss_ = latency == 0 ? 0 : latency + miss_extra_;  // without wait states flash keeps up anyway
  prefetch_ = (acr & board::flash::kPrften) != 0;
  icache_ = (acr & board::flash::kIcen) != 0;
  dcache_ = (acr & board::flash::kDcen) != 0;
  // The reset bits act only on a cache that is off.
  if ((acr & board::flash::kIcrst) != 0 && !icache_) instructions_.clear();
  if ((acr & board::flash::kDcrst) != 0 && !dcache_) data_.clear();
  if (!prefetch_) prefetched_ = kNoLine;
}

void FlashAccelerator::reset(std::uint32_t acr) {
  instructions_.clear();
  data_.clear();
  current_ = prefetched_ = kNoLine;
  prefetch_ready_ = 0;
  configure(acr);
}

unsigned FlashAccelerator::fetch_line(std::uint32_t line, std::uint64_t now) {
  unsigned delay = 0;
  if (icache_ && instructions_.hit(line)) {
    delay = 0;
  } else if (line == prefetched_) {
    delay = prefetch_ready_ > now ? static_cast<unsigned>(prefetch_ready_ - now) : 0;
    if (icache_) instructions_.insert(line);
  } else {
    delay = miss_;
    if (icache_) instructions_.insert(line);
  }
  current_ = line;
  if (prefetch_) {
    // Read while the core works through this line: a whole flash access, after this line arrived.
    prefetched_ = line + 1;
    // With miss_ at 5, a miss at cycle 100 arrives at 105 and the next line at 111; asking for
    // that one at 108 costs 3.
    prefetch_ready_ = now + delay + miss_ + 1;
  }
  return delay;
}

unsigned FlashAccelerator::read_missed(std::uint32_t line) {
  if (dcache_) data_.insert(line);
  return miss_;
}

}  // namespace emu
