/*
 * Computes the counter from elapsed virtual time instead of ticking it. `catch_up` turns the ticks
 * since `base_` into clocks of `clock_`, and `count` applies them in one go. Reads, writes and
 * clock changes therefore catch up first, and only then change registers or take the new clock and
 * reschedule. A wake-up is booked only when reaching 0 has to pend the exception.
 */
#include "board/chip/systick.h"

namespace board {

using namespace systick;

SysTick::SysTick(Scheduler& scheduler, const Rcc& rcc, Nvic& nvic)
    : scheduler_(scheduler), rcc_(rcc), nvic_(nvic), clock_(input_clock()) {}

Clock SysTick::input_clock() const {
  const std::uint64_t hclk = rcc_.clocks().hclk_hz;
  return Clock((csr_ & kClksource) != 0 ? hclk : hclk / 8);
}

std::optional<std::uint32_t> SysTick::read(std::uint32_t offset) {
  catch_up();
  switch (offset) {
    case kCsr: {
      const std::uint32_t value = csr_ | (countflag_ ? kCountflag : 0);
      countflag_ = false;
      return value;
    }
    case kRvr: return reload_;
    case kCvr: return value_;
    default: return std::nullopt;
  }
}

bool SysTick::write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  catch_up();
  switch (offset) {
    case kCsr: csr_ = merge(csr_, value, lanes, kEnable | kTickint | kClksource); break;
    case kRvr: reload_ = merge(reload_, value, lanes, kCounterMask); break;
    case kCvr:
      value_ = 0;
      countflag_ = false;
      break;
    default: return false;
  }
  clock_ = input_clock();
  reschedule();
  return true;
}

void SysTick::clocks_changed() {
  catch_up();
  clock_ = input_clock();
  reschedule();
}

void SysTick::reset() {
  csr_ = reload_ = value_ = 0;
  countflag_ = false;
  clock_ = input_clock();
  base_ = scheduler_.now();
  carry_.reset();
  scheduler_.cancel(*this);
}

void SysTick::catch_up() {
  const Ticks now = scheduler_.now();
  if (enabled() && clock_.running()) {
    count(carry_.advance(clock_, now - base_));
  } else {
    // Time spent stopped counts for nothing, and a clock begun before the stop is not carried into
    // the next run.
    carry_.reset();
  }
  base_ = now;
}

void SysTick::count(std::uint64_t clocks) {
  if (clocks == 0) return;
  if (value_ != 0) {
    if (clocks < value_) {
      value_ -= static_cast<std::uint32_t>(clocks);
      return;
    }
    clocks -= value_;
    value_ = 0;
    reached_zero();
  }
  // At 0 the next clock loads the reload value (a reload value of 0 keeps the counter at 0).
  if (clocks == 0 || reload_ == 0) return;
  // A round takes reload + 1 clocks, one of them to load. With a reload of 3, 6 clocks from 0 pass
  // 3, 2, 1, 0, 3, 2: into is 2 and the value 3 - 1 = 2. Several zeros passed here are reported
  // once.
  const std::uint64_t period = std::uint64_t{reload_} + 1;
  if (clocks >= period) reached_zero();
  const std::uint64_t into = clocks % period;
  value_ = into == 0 ? 0 : reload_ - static_cast<std::uint32_t>(into - 1);
}

void SysTick::reached_zero() {
  countflag_ = true;
  if ((csr_ & kTickint) != 0) nvic_.pend_systick();
}

void SysTick::reschedule() {
  // Without TICKINT nothing has to happen at the zero itself: the next access finds it through
  // `catch_up`.
  if (!enabled() || !clock_.running() || (csr_ & kTickint) == 0 || (value_ == 0 && reload_ == 0)) {
    scheduler_.cancel(*this);
    return;
  }
  const std::uint64_t clocks = value_ != 0 ? value_ : std::uint64_t{reload_} + 1;
  scheduler_.wake(*this, base_ + carry_.ticks_until(clock_, clocks));
}

void SysTick::on_time(Ticks) {
  catch_up();
  reschedule();
}

}  // namespace board
