// Virtual time of the simulated board.
#pragma once

#include <cstdint>
#include <limits>

namespace board {

// One tick is 1/2016 µs. Every clock the firmware sets up (16 MHz HSI, 8 MHz HSE, 168 MHz SYSCLK,
// 42/84 MHz buses and timers, 48 MHz PLL48, 336 MHz VCO) has a whole number of ticks per cycle, so
// time stays exact integer arithmetic and runs are reproducible bit for bit.
using Ticks = std::uint64_t;

inline constexpr Ticks kTicksPerSecond = 2'016'000'000;
inline constexpr Ticks kTicksPerUs = kTicksPerSecond / 1'000'000;
inline constexpr Ticks kNever = std::numeric_limits<Ticks>::max();

constexpr Ticks us(std::uint64_t micros) { return micros * kTicksPerUs; }
constexpr Ticks ms(std::uint64_t millis) { return millis * 1000 * kTicksPerUs; }
constexpr Ticks seconds(std::uint64_t secs) { return secs * kTicksPerSecond; }

// Whole nanoseconds, rounded down (for waveform dumps and reports).
constexpr std::uint64_t to_ns(Ticks t) {
  return t / kTicksPerUs * 1000 + t % kTicksPerUs * 1000 / kTicksPerUs;
}

// A clock of `hz` cycles a second in virtual time: the one conversion between its cycles and ticks.
// Where a cycle is a whole number of ticks (every clock the firmware sets up) it is one multiply or
// divide; otherwise exact division in 128 bits. Each conversion states its rounding.
class Clock {
 public:
  constexpr Clock() = default;
  constexpr explicit Clock(std::uint64_t hz)
      : hz_(hz), ticks_per_cycle_(hz != 0 && kTicksPerSecond % hz == 0 ? kTicksPerSecond / hz : 0) {}

  constexpr std::uint64_t hz() const { return hz_; }
  constexpr bool running() const { return hz_ != 0; }
  constexpr bool whole_ticks() const { return ticks_per_cycle_ != 0; }  // a cycle is a whole number of ticks
  constexpr bool operator==(const Clock& other) const { return hz_ == other.hz_; }

  // The ticks `cycles` cycles last, rounded down.
  constexpr Ticks ticks_in(std::uint64_t cycles) const {
    if (ticks_per_cycle_ != 0) return cycles * ticks_per_cycle_;
    return static_cast<Ticks>(Wide{cycles} * kTicksPerSecond / hz_);
  }
  // The first tick by which `cycles` cycles have ended: rounded up.
  constexpr Ticks ticks_until(std::uint64_t cycles) const {
    if (ticks_per_cycle_ != 0) return cycles * ticks_per_cycle_;
    return static_cast<Ticks>((Wide{cycles} * kTicksPerSecond + hz_ - 1) / hz_);
  }
  // The whole cycles that have ended within `ticks`: rounded down.
  constexpr std::uint64_t cycles_in(Ticks ticks) const {
    if (ticks_per_cycle_ != 0) return ticks / ticks_per_cycle_;
    return static_cast<std::uint64_t>(Wide{ticks} * hz_ / kTicksPerSecond);
  }
  // The cycles it takes to let at least `ticks` pass: rounded up.
  constexpr std::uint64_t cycles_covering(Ticks ticks) const {
    if (ticks_per_cycle_ != 0) return (ticks + ticks_per_cycle_ - 1) / ticks_per_cycle_;
    return static_cast<std::uint64_t>((Wide{ticks} * hz_ + kTicksPerSecond - 1) / kTicksPerSecond);
  }

 private:
  using Wide = unsigned __int128;
  std::uint64_t hz_ = 0;
  Ticks ticks_per_cycle_ = 0;  // 0: a cycle is no whole number of ticks
};

// Cycles of one clock turned into ticks as they pass, the part of a tick left over carried to the next
// call, so that no time is lost however the cycles come. Reset it when the clock changes.
class CycleCarry {
 public:
  constexpr Ticks advance(const Clock& clock, std::uint64_t cycles) {
    if (clock.whole_ticks()) return clock.ticks_in(cycles);
    const Wide total = Wide{cycles} * kTicksPerSecond + carry_;
    carry_ = static_cast<std::uint64_t>(total % clock.hz());
    return static_cast<Ticks>(total / clock.hz());
  }
  constexpr void reset() { carry_ = 0; }
  constexpr std::uint64_t carry() const { return carry_; }

 private:
  using Wide = unsigned __int128;
  std::uint64_t carry_ = 0;  // in 1/hz of a tick
};

// Ticks turned into whole cycles of a clock whose rate may change as they pass: the part of a cycle
// begun is carried over a change of rate, as a counter's input stage keeps it.
class TickCarry {
 public:
  // The cycles that end within `ticks` more at `clock`.
  constexpr std::uint64_t advance(const Clock& clock, Ticks ticks) {
    const Wide elapsed = Wide{ticks} * clock.hz() + part_;
    part_ = static_cast<std::uint64_t>(elapsed % kTicksPerSecond);
    return static_cast<std::uint64_t>(elapsed / kTicksPerSecond);
  }
  // The first tick from now by which `cycles` more cycles at `clock` have ended: rounded up.
  constexpr Ticks ticks_until(const Clock& clock, std::uint64_t cycles) const {
    const Wide needed = Wide{cycles} * kTicksPerSecond - part_;
    return static_cast<Ticks>((needed + clock.hz() - 1) / clock.hz());
  }
  constexpr void reset() { part_ = 0; }

 private:
  using Wide = unsigned __int128;
  std::uint64_t part_ = 0;  // of the cycle under way, in 1/kTicksPerSecond of a cycle
};

}  // namespace board
