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

}  // namespace board
