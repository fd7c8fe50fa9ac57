// The simulated 1-Wire line's electrical defaults and its rise, and where a typical sensor answers: the
// figures the board model runs on, and that tempnode-trace fits a captured sensor with.
#pragma once

#include <cmath>
#include <cstdint>

namespace board::onewire_line {

// The line is pulled up to 3.3 V; a level counts as high from 2.2 V on (the sensors' input threshold,
// taken for the chip's pin as well).
inline constexpr double kPullUpVolts = 3.3;
inline constexpr double kHighThresholdVolts = 2.2;
// A 4.7 kΩ pull-up and a short cable.
inline constexpr double kDefaultPullupOhms = 4700;
inline constexpr double kDefaultCapacitanceFarads = 100e-12;

// How long the released line takes from low to the high threshold through the pull-up, in seconds:
// R·C·ln(V / (V - VIH)).
inline double rise_seconds(double pullup_ohms, double capacitance_farads) {
  return pullup_ohms * capacitance_farads * std::log(kPullUpVolts / (kPullUpVolts - kHighThresholdVolts));
}

// A typical sensor's answers, in µs from the edge each is timed from (inside the windows of windows.h).
inline constexpr std::uint32_t kTypicalPresenceWaitUs = 30;
inline constexpr std::uint32_t kTypicalPresenceLowUs = 120;
inline constexpr std::uint32_t kTypicalWriteSampleUs = 30;
inline constexpr std::uint32_t kTypicalRead0HoldUs = 30;

}  // namespace board::onewire_line
