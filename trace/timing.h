// Every phase of the captured bus measured and held against its published window.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/onewire/windows.h"
#include "trace/capture.h"
#include "trace/link_layer.h"
#include "trace/network_layer.h"

namespace trace {

enum class Phase : std::uint8_t {
  ResetLow,
  PresenceWait,
  PresenceLow,
  Write0Low,
  Write1Low,
  ReadLow,
  Read0Low,
  Slot,
  Recovery,
};
inline constexpr std::size_t kPhaseCount = 9;

// Whose timing the phase shows on the wire: the master's, a sensor's answer, or both (recovery runs from
// the rise, a sensor's after a 0 it sent, to the master's next slot).
enum class Driver : std::uint8_t { Master, Sensor, Both };
const char* driver_key(Driver driver);  // "master", "sensor", "both"

struct PhaseInfo {
  Phase phase;
  const char* key;    // as in the JSON report: "reset_low", ...
  const char* title;  // for people: "reset low", ...
  board::onewire_windows::Window window;
  Driver driver;
};
const std::array<PhaseInfo, kPhaseCount>& phase_table();
const PhaseInfo& info(Phase phase);
// The phase whose key this is; nothing for a name no phase has.
std::optional<Phase> phase_named(const std::string& key);
std::string phase_keys();  // "reset_low, presence_wait, ..."

// A window the user gave in place of the published one, to judge a known master by its own.
struct GivenWindow {
  Phase phase;
  board::onewire_windows::Window window;
};

struct Measurement {
  std::uint64_t at;  // the sample where the phase begins
  double value_us;
};

struct PhaseSummary {
  std::size_t count = 0;
  double min_us = 0, median_us = 0, max_us = 0;
  std::size_t outside = 0;
};

struct Violation {
  std::uint64_t at;
  Phase phase;
  double value_us;
  bool above;         // beyond the window's upper bound, else below its lower one
  bool given_window;  // judged by a window the user gave, not the published one
};

struct Timing {
  double tolerance_us;  // one sample period: a value is outside only when it is beyond its window by more
  // The phase table as judged: the published windows, with the given ones in their place.
  std::array<PhaseInfo, kPhaseCount> phases;
  std::vector<GivenWindow> given;
  const PhaseInfo& phase(Phase p) const { return phases[static_cast<std::size_t>(p)]; }
  std::array<std::vector<Measurement>, kPhaseCount> measured;
  std::array<PhaseSummary, kPhaseCount> summary;
  std::vector<Violation> violations;  // in time order
};

// What a sensor or the master makes of the phase, for the reports: "too short for a sensor to see".
std::string consequence(const Violation& violation);

bool outside(const board::onewire_windows::Window& window, double value_us, double tolerance_us);
// The phase a slot's low is judged as; nothing for slots not classified or not at standard speed.
std::optional<Phase> low_phase(SlotRole role, bool bit);
Timing measure_timing(const Capture& capture, const LinkLayer& link, const NetworkLayer& network,
                      const std::vector<GivenWindow>& given = {});

}  // namespace trace
