// What the recorder of a period and its replay share: the core's statistics counter by counter, and
// the observer's events moved in time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emu/fast/tick_wait.h"

namespace emu::tick_period {

inline constexpr std::uint32_t kFlagBits = 0xF0000000;  // N Z C V of the xPSR

// Every counter of the core's statistics once: f(counter of a, counter of b).
template <typename F>
inline void each_counter(CoreStats& a, const CoreStats& b, F f) {
  for (std::size_t i = 0; i < kCoreCounterCount; ++i) f(core_counter(a, i), core_counter(b, i));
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
