// The published standard-speed timing windows of the 1-Wire bus and the DS18x20 sensors (their
// datasheets' figures), in whole microseconds: one table for the sensor model, which answers inside
// them, and for the tools that hold a captured bus against them.
#pragma once

#include <cstdint>
#include <limits>

namespace board::onewire_windows {

struct Window {
  std::uint32_t low_us;
  std::uint32_t high_us;  // kUnbounded: no upper bound
  constexpr bool bounded() const { return high_us != kUnbounded; }
  static constexpr std::uint32_t kUnbounded = std::numeric_limits<std::uint32_t>::max();
};

// The master's side, each from the falling edge that starts it.
inline constexpr Window kResetLow{480, Window::kUnbounded};  // tRSTL
inline constexpr Window kWrite0Low{60, 120};                 // tLOW0
inline constexpr Window kWrite1Low{1, 15};                   // tLOW1
inline constexpr Window kReadLow{1, Window::kUnbounded};     // tINIT
inline constexpr Window kSlot{60, Window::kUnbounded};       // falling edge to the next one
inline constexpr Window kRecovery{1, Window::kUnbounded};    // tREC: rising edge to the next slot
inline constexpr std::uint32_t kLongestSlotUs = 120;         // tSLOT's upper figure
inline constexpr std::uint32_t kMasterSampleUs = 15;         // tRDV: a read slot is sampled by then
inline constexpr std::uint32_t kStrongPullupDelayUs = 10;    // tSPON
// The longest reset low a sensor takes: past it a parasite-powered one may lose its power and reset.
inline constexpr std::uint32_t kLongestResetUs = 960;

// The sensors' side.
inline constexpr Window kPresenceWait{15, 60};  // tPDHIGH: from the reset's rising edge
inline constexpr Window kPresenceLow{60, 240};  // tPDLOW
inline constexpr Window kWriteSample{15, 60};   // a write slot sampled, from its falling edge
inline constexpr Window kRead0Hold{15, 60};     // a 0 sent: low from the falling edge for this long

}  // namespace board::onewire_windows
