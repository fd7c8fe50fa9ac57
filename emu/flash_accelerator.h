// The STM32F405/407 flash interface as the core's instruction fetches and literal reads meet it (the
// ART accelerator): every flash read returns a 128-bit line and takes LATENCY wait states; the line in
// use, the prefetched next line (PRFTEN) and a 64-line instruction cache (ICEN) serve fetches without
// them, an 8-line data cache (DCEN) literal reads; both caches replace the least recently used line.
// What it returns are cycles beyond the zero-wait-state timing of the instructions.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "emu/memory_map.h"

namespace emu {

class FlashAccelerator {
 public:
  // A miss costs LATENCY + `miss_extra` cycles (none without wait states).
  explicit FlashAccelerator(unsigned miss_extra);

  void configure(std::uint32_t acr);  // FLASH_ACR as the firmware has set it
  // As a reset of the chip leaves it, with FLASH_ACR `acr`: no line in use or read ahead, the caches
  // empty.
  void reset(std::uint32_t acr);
  // The instruction line holding `address`, needed at core cycle `now`.
  unsigned fetch(std::uint32_t address, std::uint64_t now) {
    const std::uint32_t line = line_of(address);
    if (line == current_) return 0;
    if (!prefetch_ && icache_ && instructions_.hit(line)) {  // the common cases inline
      current_ = line;
      return 0;
    }
    return fetch_line(line, now);
  }
  // Whether a read of `address` would find its line in a cache (without touching the caches' order).
  bool holds(std::uint32_t address, bool data) const {
    const std::uint32_t line = line_of(address);
    return data ? dcache_ && data_.holds(line) : icache_ && instructions_.holds(line);
  }
  // Whether every read costs nothing and leaves nothing behind but the line in use, whatever was read
  // before: no wait states, no prefetch, no caches (the chip as it comes out of reset).
  bool reads_cost_nothing() const { return miss_ == 0 && !prefetch_ && !icache_ && !dcache_; }
  // Lines the caches have taken in so far.
  std::uint64_t lines_taken() const { return instructions_.taken() + data_.taken(); }

  // A literal or constant at `address`, read through the data side.
  unsigned read_data(std::uint32_t address) {
    const std::uint32_t line = line_of(address);
    return dcache_ && data_.hit(line) ? 0 : read_missed(line);
  }

 private:
  static constexpr std::uint32_t kLines = kFlashSize / 16;
  static constexpr std::uint32_t kNoLine = kLines;

  // Which lines a cache holds, least recently used replaced first.
  template <unsigned Ways>
  class Cache {
   public:
    Cache() : slot_of_(kLines, 0) {}
    bool hit(std::uint32_t line) {  // and marks it used
      const std::uint8_t slot = slot_of_[line];
      if (slot == 0) return false;
      used_[slot - 1u] = ++clock_;
      return true;
    }
    bool holds(std::uint32_t line) const { return slot_of_[line] != 0; }
    void insert(std::uint32_t line);
    void clear();
    std::uint64_t taken() const { return taken_; }

   private:
    std::vector<std::uint8_t> slot_of_;  // per flash line: its slot + 1, 0 when not held
    std::array<std::uint32_t, Ways> lines_{};
    std::array<std::uint64_t, Ways> used_{};
    unsigned count_ = 0;
    std::uint64_t clock_ = 0;
    std::uint64_t taken_ = 0;  // lines inserted
  };

  static std::uint32_t line_of(std::uint32_t address) { return (address % kFlashSize) / 16; }
  unsigned fetch_line(std::uint32_t line, std::uint64_t now);
  unsigned read_missed(std::uint32_t line);

  const unsigned miss_extra_;
  unsigned miss_ = 0;
  bool prefetch_ = false, icache_ = false, dcache_ = false;
  std::uint32_t current_ = kNoLine;     // the line the core fetches from
  std::uint32_t prefetched_ = kNoLine;  // the next line, read ahead
  std::uint64_t prefetch_ready_ = 0;    // core cycle it arrives
  Cache<64> instructions_;
  Cache<8> data_;
};

}  // namespace emu
