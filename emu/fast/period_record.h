// What the recorder of a period and its replay share: the core's statistics counter by counter, and
// the observer's events moved in time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "emu/fast/tick_wait.h"

namespace emu::tick_period {

inline constexpr std::uint32_t kFlagBits = 0xF0000000;  // N Z C V of the xPSR

// The core's statistics counter by counter: 0-6 the totals, then each exception's taken and cycles.
inline constexpr std::size_t kFixedCounters = 7;
inline constexpr std::size_t kCounters =
    kFixedCounters + 2 * std::tuple_size_v<decltype(CoreStats::exceptions)>;
// The counter `index` of `stats` (a CoreStats, const or not).
template <typename Stats>
inline auto& counter_at(Stats& stats, std::size_t index) {
  switch (index) {
    case 0: return stats.instructions;
    case 1: return stats.cycles;
    case 2: return stats.blocks;
    case 3: return stats.skipped_cycles;
    case 4: return stats.flash_stall_cycles;
    case 5: return stats.bus_stall_cycles;
    case 6: return stats.unplaced_accesses;
    default: {
      auto& e = stats.exceptions[(index - kFixedCounters) / 2];
      return (index - kFixedCounters) % 2 == 0 ? e.taken : e.cycles;
    }
  }
}
// Every counter once: f(counter of a, counter of b).
template <typename F>
inline void each_counter(CoreStats& a, const CoreStats& b, F f) {
  for (std::size_t i = 0; i < kCounters; ++i) f(counter_at(a, i), counter_at(b, i));
}

// An observer's event moved by `cycles` counted and `ticks` of time.
inline void shift(Observed& event, std::int64_t cycles, std::int64_t ticks) {
  auto move = [&](Moment& m) {
    m.cycle += static_cast<std::uint64_t>(cycles);
    m.at += static_cast<board::Ticks>(ticks);
  };
  move(event.block.start);
  move(event.entry.handler_start);
  event.entry.requested += static_cast<board::Ticks>(ticks);
  move(event.moment);
}

}  // namespace emu::tick_period
