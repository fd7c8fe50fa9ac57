/*
 * Decides which exception the core must take next from four bit sets (enabled, pending, active,
 * line) of three words each, plus a little state for the system exceptions. Register writes,
 * rising lines and exception entry and return change those sets and then call recompute(), which
 * caches the answer for pending_exception(). Whoever runs the core must report each entry and
 * return, because those calls clear pending bits and track what is active. New requests are
 * stamped with the scheduler's time on the way. The system control block at the end passes the
 * priority grouping on and forwards reset requests.
 */
#include "board/chip/nvic.h"

#include <algorithm>
#include <bit>

#include "board/chip/identity.h"
#include "board/scheduler.h"

namespace board {

namespace {

// Register groups of eight words each, 0x80 apart; then one priority byte per IRQ.
constexpr std::uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300;
constexpr std::uint32_t kGroupStride = 0x80, kGroupWords = 8;
constexpr std::uint32_t kIpr = 0x400, kIprEnd = 0x4F0;
constexpr std::uint8_t kPriorityBits = 0xF0;  // the upper 4 bits are implemented
constexpr int kNoLimit = 0x100;

// Bits of IRQs that exist, per word; the architecture's further words read 0.
constexpr std::uint32_t implemented(std::uint32_t word) {
  // With 82 IRQs, word 2 has 82 - 64 = 18 bits, the mask 0x3FFFF.
  return word < 2 ? 0xFFFFFFFF : word == 2 ? (1u << (kIrqCount - 64)) - 1 : 0;
}

template <typename Visit>
void for_each_irq(const std::array<std::uint32_t, 3>& bits, Visit visit) {
  for (std::size_t word = 0; word < bits.size(); ++word) {
    // rest & (rest - 1) drops the lowest set bit, so IRQs are visited in rising order; recompute()
    // needs that to break ties.
    for (std::uint32_t rest = bits[word]; rest != 0; rest &= rest - 1) {
      visit(static_cast<int>(word * 32 + static_cast<unsigned>(std::countr_zero(rest))));
    }
  }
}

}  // namespace

void Nvic::assign(Bits& bits, int irq, bool on) {
  const std::uint32_t bit = 1u << (irq & 31);
  bits[irq >> 5] = on ? bits[irq >> 5] | bit : bits[irq >> 5] & ~bit;
}

std::optional<std::uint32_t> Nvic::read(std::uint32_t offset) {
  if (offset >= kIpr && offset < kIprEnd) {
    std::uint32_t value = 0;
    for (std::uint32_t k = 0; k < 4; ++k) {
      const std::uint32_t irq = offset - kIpr + k;
      // Priority bytes past the last IRQ read 0: at 0x450 only IRQs 80 and 81 contribute.
      if (irq < kIrqCount) value |= std::uint32_t{priority_[irq]} << (8 * k);
    }
    return value;
  }
  if (offset < kIser || offset >= kIabr + kGroupStride) return std::nullopt;
  const std::uint32_t group = (offset - kIser) / kGroupStride;
  const std::uint32_t word = (offset - kIser) % kGroupStride / 4;
  if (word >= kGroupWords) return std::nullopt;
  if (word >= pending_.size()) return 0;
  // The set and clear registers show the same bits: 0x284 is group 3, word 1, so it reads the
  // pending bits of IRQs 32 to 63.
  const Bits& bits = group <= 1 ? enabled_ : group <= 3 ? pending_ : active_;
  return bits[word];
}

bool Nvic::write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  if (offset >= kIpr && offset < kIprEnd) {
    for (std::uint32_t k = 0; k < 4; ++k) {
      const std::uint32_t irq = offset - kIpr + k;
      if (irq < kIrqCount && ((lanes >> (8 * k)) & 0xFF) != 0) {
        priority_[irq] = static_cast<std::uint8_t>((value >> (8 * k)) & kPriorityBits);
      }
    }
    recompute();
    return true;
  }
  if (offset < kIser || offset >= kIabr + kGroupStride) return false;
  const std::uint32_t word = (offset - kIser) % kGroupStride / 4;
  if (word >= kGroupWords) return false;
  const std::uint32_t bits = value & lanes & implemented(word);
  if (bits == 0) return true;
  switch (offset - word * 4) {
    case kIser: {  // a request pending while disabled counts from now
      const Bits before = enabled_;
      enabled_[word] |= bits;
      Bits started{};
      started[word] = enabled_[word] & ~before[word] & pending_[word];
      for_each_irq(started, [&](int irq) { stamp(irq); });
      break;
    }
    case kIcer: enabled_[word] &= ~bits; break;
    case kIspr: {
      const Bits before = pending_;
      pending_[word] |= bits;
      stamp_new(before);
      break;
    }
    case kIcpr:
      pending_[word] &= ~bits;
      // A line still high pends its IRQ again at once unless the IRQ is active, so clearing has no
      // lasting effect until the peripheral lowers the line.
      repend_high_lines();
      break;
    default: break;  // IABR is read-only
  }
  recompute();
  return true;
}

void Nvic::set_line(int irq, bool high) {
  if (irq < 0 || irq >= kIrqCount || test(line_, irq) == high) return;
  assign(line_, irq, high);
  if (high) {
    // An IRQ already pending keeps the time of its first request.
    if (!test(pending_, irq)) stamp(irq);
    assign(pending_, irq, true);
    recompute();
  }
}

void Nvic::pend_systick() {
  if (!systick_pending_) stamp(-1);
  systick_pending_ = true;
  recompute();
}

void Nvic::stamp(int irq) {
  const Ticks now = clock_ != nullptr ? clock_->now() : 0;
  (irq < 0 ? systick_requested_ : requested_[static_cast<std::size_t>(irq)]) = now;
}

void Nvic::stamp_new(const Bits& before) {
  Bits added;
  for (std::size_t w = 0; w < added.size(); ++w) added[w] = pending_[w] & ~before[w];
  for_each_irq(added, [&](int irq) { stamp(irq); });
}

void Nvic::phase(int irq, Ticks now, PhaseState& out) const {
  for (const Bits* bits : {&enabled_, &pending_, &active_, &line_}) out.add_all(*bits);
  // The request time goes in as an age, so two moments a whole period apart can compare equal.
  out.add({static_cast<std::uint64_t>(due_), active_system_, systick_pending_, prigroup_,
           now - requested_[static_cast<std::size_t>(irq)]});
}

Ticks Nvic::requested_at(int exception) const {
  if (exception == kSysTickException) return systick_requested_;
  const int irq = exception - kFirstIrqException;
  return irq >= 0 && irq < kIrqCount ? requested_[static_cast<std::size_t>(irq)] : 0;
}

bool Nvic::pending_besides(int exception) const {
  if (systick_pending_ && exception != kSysTickException) return true;
  Bits others = pending_;
  if (const int irq = exception - kFirstIrqException; irq >= 0 && irq < kIrqCount) assign(others, irq, false);
  return (others[0] | others[1] | others[2]) != 0;
}

void Nvic::exception_entered(int exception) {
  const int irq = exception - kFirstIrqException;
  if (irq >= 0 && irq < kIrqCount) {
    assign(pending_, irq, false);
    assign(active_, irq, true);
  } else if (exception > 0 && exception < kFirstIrqException) {
    if (exception == kSysTickException) systick_pending_ = false;
    ++active_system_;
  }
  recompute();
}

void Nvic::exception_returned(int exception) {
  const int irq = exception - kFirstIrqException;
  if (irq >= 0 && irq < kIrqCount) {
    assign(active_, irq, false);
    if (test(line_, irq)) {
      stamp(irq);
      assign(pending_, irq, true);
    }
  } else if (exception > 0 && exception < kFirstIrqException && active_system_ > 0) {
    --active_system_;
  }
  recompute();
}

void Nvic::set_priority_grouping(unsigned prigroup) {
  prigroup_ = prigroup & 0x7;
  recompute();
}

void Nvic::reset() {
  enabled_ = pending_ = active_ = {};
  priority_ = {};
  prigroup_ = 0;
  active_system_ = 0;
  systick_pending_ = false;
  repend_high_lines();
  recompute();
}

// The group (pre-emption) part of a priority: the bits above PRIGROUP.
std::uint32_t Nvic::preemption_level(std::uint8_t priority) const {
  // With PRIGROUP 4 the mask is 0xE0, so priorities 0x40 and 0x50 share level 0x40 and neither
  // pre-empts the other; with 7 the mask is 0 and no IRQ pre-empts another.
  return priority & ((0xFFu << (prigroup_ + 1)) & 0xFFu);
}

void Nvic::repend_high_lines() {
  const Bits before = pending_;
  // Active IRQs are left out: their lines are looked at again in exception_returned().
  for (std::size_t w = 0; w < pending_.size(); ++w) pending_[w] |= line_[w] & ~active_[w];
  stamp_new(before);
}

void Nvic::recompute() {
  Bits candidates;
  for (std::size_t w = 0; w < candidates.size(); ++w) candidates[w] = pending_[w] & enabled_[w];
  if ((candidates[0] | candidates[1] | candidates[2]) == 0 && !systick_pending_) {  // most of the time
    due_ = 0;
    return;
  }
  // A level must lie strictly below the limit: -1 lets nothing through, and 0x100 is above any
  // 8-bit level.
  int limit = active_system_ > 0 ? -1 : kNoLimit;
  for_each_irq(active_,
               [&](int irq) { limit = std::min(limit, static_cast<int>(preemption_level(priority(irq)))); });
  // SysTick has priority 0 and a lower number than any IRQ, so it goes ahead of all candidates
  // whenever the limit is above 0.
  if (systick_pending_ && limit > 0) {
    due_ = kSysTickException;
    return;
  }
  int best = -1;
  for_each_irq(candidates, [&](int irq) {
    const bool preempts = static_cast<int>(preemption_level(priority(irq))) < limit;
    // The full priority decides here, not the group part; the strict comparison keeps the lowest
    // IRQ number on a tie.
    if (preempts && (best < 0 || priority(irq) < priority(best))) best = irq;
  });
  due_ = best < 0 ? 0 : kFirstIrqException + best;
}

std::optional<std::uint32_t> Scb::read(std::uint32_t offset) {
  switch (offset) {
    case kCpuid: return identity::kCpuid;
    case kVtor: return vtor_;
    // The upper half reads 0xFA05, not the write key, so writing a read value back unchanged is
    // ignored; the key has to be put in.
    case kAircr: return 0xFA050000u | (prigroup_ << 8);  // VECTKEYSTAT, little endian
    case kCpacr: return cpacr_;
    default: return std::nullopt;
  }
}

void Scb::reset() {
  vtor_ = 0;
  // This is the SCB's own copy; the NVIC's grouping is cleared by Nvic::reset(), so the two resets
  // belong together.
  prigroup_ = 0;
  cpacr_ = 0;
}

bool Scb::write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  switch (offset) {
    case kVtor: vtor_ = merge(vtor_, value, lanes, 0xFFFFFF80); return true;
    case kAircr:
      // Only a full word carrying the key 0x05FA is taken.
      if (lanes == 0xFFFFFFFF && (value >> 16) == 0x05FA) {
        prigroup_ = (value >> 8) & 0x7;
        nvic_.set_priority_grouping(prigroup_);
        if ((value & kSysresetreq) != 0 && reset_requested_) reset_requested_();
      }
      return true;
    case kCpacr:
      cpacr_ = merge(cpacr_, value, lanes, 0x00F00000);
      // Each write counts, even one that leaves the value as it was.
      ++cpacr_writes_;
      return true;
    default: return false;
  }
}

}  // namespace board
