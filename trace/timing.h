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

struct PhaseInfo {
  Phase phase;
  const char* key;    // as in the JSON report: "reset_low", ...
  const char* title;  // for people: "reset low", ...
  board::onewire_windows::Window window;
};
const std::array<PhaseInfo, kPhaseCount>& phase_table();
const PhaseInfo& info(Phase phase);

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
};

struct Timing {
  double tolerance_us;  // one sample period: a value is outside only when it is beyond its window by more
  std::array<std::vector<Measurement>, kPhaseCount> measured;
  std::array<PhaseSummary, kPhaseCount> summary;
  std::vector<Violation> violations;  // in time order
};

// What a sensor or the master makes of the phase, for the reports: "too short for a sensor to see".
std::string consequence(const Violation& violation);

bool outside(const board::onewire_windows::Window& window, double value_us, double tolerance_us);
// The phase a slot's low is judged as; nothing for slots not classified or not at standard speed.
std::optional<Phase> low_phase(SlotRole role, bool bit);
Timing measure_timing(const Capture& capture, const LinkLayer& link, const NetworkLayer& network);

}  // namespace trace
