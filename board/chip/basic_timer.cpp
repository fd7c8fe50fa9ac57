/*
 * Runs a 16-bit up-counter from scheduler time instead of stepping it. catch_up() turns the input
 * cycles elapsed since base_ into counts, which advance() applies overflow by overflow. Writes
 * that alter counting go through change(), which settles the past under the old settings, applies
 * the write and schedules the next update event. on_time() settles and schedules again when that
 * event falls due.
 */
#include "board/chip/basic_timer.h"

namespace board {

using namespace tim;

namespace {
constexpr std::uint32_t kCounterSpan = 0x10000;
}  // namespace

// clock_ is declared after rcc_ and gate_, so both are set by the time input_clock() reads them.
BasicTimer::BasicTimer(Scheduler& scheduler, const Rcc& rcc, ClockGate gate, InterruptLine line)
    : scheduler_(scheduler), rcc_(rcc), gate_(gate), line_(line), clock_(input_clock()) {}

std::optional<std::uint32_t> BasicTimer::read(std::uint32_t offset) {
  switch (offset) {
    case kCr1: return cr1_;
    case kCr2: return cr2_;
    case kDier: return dier_;
    case kSr: return sr_;
    case kEgr: return 0;  // write-only
    case kCnt: catch_up(); return cnt_;
    case kPsc: return psc_;
    case kArr: return arr_;
    default: return std::nullopt;
  }
}

bool BasicTimer::write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  switch (offset) {
    case kCr1: change([&] { cr1_ = merge(cr1_, value, lanes, kCr1Writable); }); break;
    case kCr2: cr2_ = merge(cr2_, value, lanes, kCr2Writable); break;
    case kDier: dier_ = merge(dier_, value, lanes, kDierWritable); break;
    case kSr: sr_ = clear_written_zeros(sr_, value, lanes, kUif); break;
    case kEgr:
      // UG restarts the count even with UDIS; only the update event itself is suppressed.
      if ((value & lanes & kUg) != 0) {
        change([&] {
          cnt_ = 0;
          prescaler_count_ = 0;
          if ((cr1_ & kUdis) == 0) update_event(false);
        });
      }
      break;
    case kCnt: change([&] { cnt_ = merge(cnt_, value, lanes, kCounterWritable); }); break;
    case kPsc: psc_ = merge(psc_, value, lanes, kCounterWritable); break;  // taken at the next update event
    case kArr:
      change([&] {
        arr_ = merge(arr_, value, lanes, kCounterWritable);
        if ((cr1_ & kArpe) == 0) arr_active_ = arr_;
      });
      break;
    default: return false;
  }
  // DIER and SR writes do not pass through change(), so the interrupt line is brought into step
  // here.
  update_line();
  return true;
}

Clock BasicTimer::input_clock() const { return Clock(rcc_.enabled(gate_) ? rcc_.clocks().apb1_timer_hz : 0); }

void BasicTimer::clocks_changed() {
  const Clock clock = input_clock();
  if (clock == clock_) return;
  // Elapsed time has to be counted at the old rate, so this comes before clock_ is replaced.
  catch_up();
  clock_ = clock;
  base_ = scheduler_.now();
  base_cycles_ = 0;
  reschedule();
}

void BasicTimer::reset() {
  cr1_ = cr2_ = dier_ = sr_ = 0;
  cnt_ = psc_ = psc_active_ = prescaler_count_ = 0;
  arr_ = arr_active_ = 0xFFFF;
  clock_ = input_clock();
  base_ = scheduler_.now();
  base_cycles_ = 0;
  scheduler_.cancel(*this);
  update_line();
}

void BasicTimer::phase(PhaseState& out) const {
  const Ticks now = scheduler_.now();
  // Counting time since the base: the input cycles in it not yet counted, and the part of a cycle begun.
  std::uint64_t uncounted = 0;
  Ticks into_cycle = 0;
  if (counting()) {
    const std::uint64_t cycles = clock_.cycles_in(now - base_);
    uncounted = cycles - base_cycles_;
    into_cycle = now - base_ - clock_.ticks_in(cycles);
  }
  out.add({cr1_, cr2_, dier_, sr_, cnt_, psc_, arr_, psc_active_, arr_active_, prescaler_count_, clock_.hz(),
           line_.high(), uncounted, into_cycle, due() == kNever ? kNever : due() - now});
}

bool BasicTimer::repeat(Ticks span) {
  if (!clock_.whole_ticks() || span % clock_.ticks_in(1) != 0) return false;
  // Marks the span's cycles as already counted. At 10 ticks a cycle a span of 100 adds 10, and
  // once time has moved on by 100 cycles_in() gives 10 more too, so catch_up() sees the same
  // difference as before.
  base_cycles_ += clock_.cycles_in(span);
  if (due() != kNever) scheduler_.wake(*this, due() + span);
  return true;
}

void BasicTimer::on_time(Ticks) {
  catch_up();
  reschedule();
}

// The counter is blocked while the active auto-reload value is 0.
bool BasicTimer::counting() const { return (cr1_ & kCen) != 0 && clock_.running() && arr_active_ != 0; }

void BasicTimer::catch_up() {
  if (!counting()) return;
  // Measured from base_, not from the last call, so the part of a cycle left over at each call is
  // not lost.
  const std::uint64_t cycles = clock_.cycles_in(scheduler_.now() - base_);
  const std::uint64_t elapsed = cycles - base_cycles_;
  base_cycles_ = cycles;
  advance(elapsed);
}

template <typename Change>
void BasicTimer::change(Change apply) {
  catch_up();
  const bool was_counting = counting();
  apply();
  // Time spent stopped must not be counted, so starting takes a new base. A timer already running
  // keeps its base, and with it the part of an input cycle begun.
  if (!was_counting && counting()) {
    base_ = scheduler_.now();
    base_cycles_ = 0;
  }
  reschedule();
  update_line();
}

void BasicTimer::advance(std::uint64_t cycles) {
  // An overflow can stop the counter, through one-pulse mode or by loading an auto-reload value of
  // 0; the cycles left are then dropped.
  while (cycles > 0 && counting()) {
    const std::uint64_t to_overflow = cycles_to_overflow();
    if (cycles < to_overflow) {
      const std::uint64_t per_count = psc_active_ + 1;
      // With psc_active_ 3, prescaler_count_ 2 and 7 cycles, the total of 9 gives 2 counts and
      // leaves 1 in the prescaler.
      const std::uint64_t total = prescaler_count_ + cycles;
      cnt_ = static_cast<std::uint32_t>((cnt_ + total / per_count) % kCounterSpan);
      prescaler_count_ = static_cast<std::uint32_t>(total % per_count);
      return;
    }
    cycles -= to_overflow;
    overflow();
    // Without update events nothing changes from one overflow to the next.
    if ((cr1_ & kUdis) != 0) cycles %= cycles_to_overflow();
  }
}

// A counter above ARR (ARR lowered without preload) runs on to 0xFFFF and wraps without an update.
std::uint64_t BasicTimer::cycles_to_overflow() const {
  // With ARR 9, a count of 7 is 3 counts from overflow, and 65534 is 12: 2 to wrap to 0, then 10
  // more.
  const std::uint64_t counts =
      cnt_ <= arr_active_ ? arr_active_ - cnt_ + 1 : kCounterSpan - cnt_ + arr_active_ + 1;
  return counts * (psc_active_ + 1) - prescaler_count_;
}

void BasicTimer::overflow() {
  cnt_ = 0;
  prescaler_count_ = 0;
  if ((cr1_ & kUdis) == 0) update_event(true);
}

void BasicTimer::update_event(bool by_overflow) {
  psc_active_ = psc_;
  arr_active_ = arr_;
  // With URS set, an update forced through UG leaves UIF alone; an overflow sets it regardless.
  if (by_overflow || (cr1_ & kUrs) == 0) sr_ |= kUif;
  if ((cr1_ & kOpm) != 0) cr1_ &= ~kCen;
  update_line();
}

void BasicTimer::reschedule() {
  if (!counting() || (cr1_ & kUdis) != 0) {
    scheduler_.cancel(*this);
    return;
  }
  // cnt_ and prescaler_count_ must stand at base_cycles_ here, so callers catch up or re-base
  // first.
  scheduler_.wake(*this, base_ + clock_.ticks_until(base_cycles_ + cycles_to_overflow()));
}

}  // namespace board
