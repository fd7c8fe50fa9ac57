// What the recorder of a period and its replay share: the core's statistics counter by counter, and
// the observer's events moved in time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "emu/tick_wait.h"

namespace emu::tick_period {

inline constexpr std::uint32_t kFlagBits = 0xF0000000;  // N Z C V of the xPSR

// Every counter of the core's statistics, once: f(counter of a, counter of b).
inline constexpr std::size_t kCounters = 7 + 2 * std::tuple_size_v<decltype(CoreStats::exceptions)>;
template <typename F>
inline void each_counter(CoreStats& a, const CoreStats& b, F f) {
  f(a.instructions, b.instructions);
  f(a.cycles, b.cycles);
  f(a.blocks, b.blocks);
  f(a.skipped_cycles, b.skipped_cycles);
  f(a.flash_stall_cycles, b.flash_stall_cycles);
  f(a.bus_stall_cycles, b.bus_stall_cycles);
  f(a.unplaced_accesses, b.unplaced_accesses);
  for (std::size_t i = 0; i < a.exceptions.size(); ++i) {
    f(a.exceptions[i].taken, b.exceptions[i].taken);
    f(a.exceptions[i].cycles, b.exceptions[i].cycles);
  }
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
