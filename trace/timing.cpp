/*
 * Turns the decoded resets and slots of a capture into durations per phase, and holds each
 * duration against that phase's window. measure_timing starts from the published table, puts the
 * given windows in their place, gathers the measurements, then summarises and judges them;
 * low_phase picks the phase of a slot's low, and outside makes the judgement. The arrays in Timing
 * are indexed by the number of the Phase, so the enum, kPhaseCount and the table's rows must
 * change together.
 */
#include "trace/timing.h"

#include <algorithm>

namespace trace {

namespace w = board::onewire_windows;

// Rows must stand in the order of the enum, because info and measure_timing index by the phase's
// number without searching. The table is built on the first call and lives to the end of the
// program, so references into it stay valid.
const std::array<PhaseInfo, kPhaseCount>& phase_table() {
  static const std::array<PhaseInfo, kPhaseCount> kTable{{
      {Phase::ResetLow, "reset_low", "reset low", {w::kResetLow.low_us, kLongestResetUs}, Driver::Master},
      {Phase::PresenceWait, "presence_wait", "presence wait", w::kPresenceWait, Driver::Sensor},
      {Phase::PresenceLow, "presence_low", "presence low", w::kPresenceLow, Driver::Sensor},
      {Phase::Write0Low, "write0_low", "write-0 low", w::kWrite0Low, Driver::Master},
      {Phase::Write1Low, "write1_low", "write-1 low", w::kWrite1Low, Driver::Master},
      {Phase::ReadLow, "read_low", "read low (answered 1)", w::kReadLow, Driver::Master},
      {Phase::Read0Low, "read0_low", "read low answered 0 (hold)", w::kRead0Hold, Driver::Sensor},
      {Phase::Slot, "slot", "slot", w::kSlot, Driver::Master},
      {Phase::Recovery, "recovery", "recovery", w::kRecovery, Driver::Both},
  }};
  return kTable;
}

// Gives the published window even when the user gave another; Timing::phase has the one used for
// judging.
const PhaseInfo& info(Phase phase) { return phase_table()[static_cast<std::size_t>(phase)]; }

const char* driver_key(Driver driver) {
  switch (driver) {
    case Driver::Master: return "master";
    case Driver::Sensor: return "sensor";
    case Driver::Both: break;
  }
  return "both";
}

std::optional<Phase> phase_named(const std::string& key) {
  for (const PhaseInfo& phase : phase_table())
    if (key == phase.key) return phase.phase;
  return std::nullopt;
}

std::string phase_keys() {
  std::string keys;
  // The key is made a std::string first because two plain C strings cannot be joined with +.
  for (const PhaseInfo& phase : phase_table()) keys += (keys.empty() ? "" : ", ") + std::string(phase.key);
  return keys;
}

std::string consequence(const Violation& v) {
  // Comes first because the texts below speak of the published limits, which say nothing about a
  // window the user chose.
  if (v.given_window) return "outside the window given with --window";
  const bool high = v.above;
  switch (v.phase) {
    case Phase::ResetLow:
      return high ? "the line held low past any reset: a parasite-powered sensor loses its power"
                  : "too short for a sensor to take it as a reset";
    case Phase::PresenceWait:
    case Phase::PresenceLow: return "a presence pulse outside its window: a master may miss it";
    case Phase::Write0Low:
      return high ? "longer than a time slot"
                  : "a sensor sampling it 15-60 us after the fall may read either bit";
    case Phase::Write1Low:
    case Phase::ReadLow: return "too short for a sensor to see";
    case Phase::Read0Low:
      return high ? "the sensor held its 0 past 60 us" : "let go before the master's latest sample (15 us)";
    case Phase::Slot: return "a time slot shorter than 60 us";
    case Phase::Recovery: return "no recovery between slots";
  }
  return "";
}

// The tolerance widens the window at both ends, and a value right on the widened edge is still
// inside. With 60 to 120 and a tolerance of 1, 59 and 121 pass, while 58.5 and 121.5 are outside.
bool outside(const w::Window& window, double value_us, double tolerance_us) {
  return value_us < window.low_us - tolerance_us ||
         (window.bounded() && value_us > window.high_us + tolerance_us);
}

namespace {

// Works on its own copy because it sorts by length; the caller's measurements keep their order.
// With no values the figures stay 0, so look at count before trusting them.
PhaseSummary summarise(std::vector<Measurement> values, const w::Window& window, double tolerance_us) {
  PhaseSummary s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end(),
            [](const Measurement& a, const Measurement& b) { return a.value_us < b.value_us; });
  s.min_us = values.front().value_us;
  s.max_us = values.back().value_us;
  // An even count has no middle value, so the two around the middle are averaged: 60, 62, 64 and
  // 70 give 63.
  const std::size_t middle = values.size() / 2;
  s.median_us = values.size() % 2 ? values[middle].value_us
                                  : (values[middle - 1].value_us + values[middle].value_us) / 2;
  s.outside = std::count_if(values.begin(), values.end(),
                            [&](const Measurement& m) { return outside(window, m.value_us, tolerance_us); });
  return s;
}

}  // namespace

// A read answered 0 needs its own phase because the sensor holds the line low beyond the master's
// short pulse.
std::optional<Phase> low_phase(SlotRole role, bool bit) {
  switch (role) {
    case SlotRole::Write: return bit ? Phase::Write1Low : Phase::Write0Low;
    case SlotRole::Read: return bit ? Phase::ReadLow : Phase::Read0Low;
    case SlotRole::Overdrive:
    case SlotRole::Unknown: break;
  }
  return std::nullopt;
}

Timing measure_timing(const Capture& capture, const LinkLayer& link, const NetworkLayer& network,
                      const std::vector<GivenWindow>& given) {
  Timing timing;
  timing.tolerance_us = capture.period_us();
  timing.phases = phase_table();
  timing.given = given;
  std::array<bool, kPhaseCount> is_given{};
  // Must run before the judging below, which takes its windows from timing.phases. If one phase is
  // given twice, the later window wins.
  for (const GivenWindow& g : given) {
    timing.phases[static_cast<std::size_t>(g.phase)].window = g.window;
    is_given[static_cast<std::size_t>(g.phase)] = true;
  }
  auto add = [&](Phase phase, std::uint64_t from, std::uint64_t to) {
    timing.measured[static_cast<std::size_t>(phase)].push_back({from, capture.us(to - from)});
  };
  for (const Reset& reset : link.resets) {
    // A low without a rise has no length, and the presence wait is counted from that rise, so the
    // whole reset is passed over.
    if (reset.low.rise == kNoSample) continue;
    add(Phase::ResetLow, reset.low.fall, reset.low.rise);
    if (!reset.presence) continue;
    add(Phase::PresenceWait, reset.low.rise, reset.presence->fall);
    if (reset.presence->rise != kNoSample)
      add(Phase::PresenceLow, reset.presence->fall, reset.presence->rise);
  }
  for (std::size_t i = 0; i < link.slots.size(); ++i) {
    const Slot& slot = link.slots[i];
    // network.roles runs parallel to link.slots and needs an entry for each slot. Overdrive slots
    // are left out altogether; Unknown ones get no low phase but still count towards Slot and
    // Recovery.
    if (slot.low.rise == kNoSample || network.roles[i] == SlotRole::Overdrive) continue;
    if (const std::optional<Phase> phase = low_phase(network.roles[i], slot.bit))
      add(*phase, slot.low.fall, slot.low.rise);
    // Without a next fall the slot has no end, though its low is already counted. A fall at 0 us,
    // a rise at 6 and the next fall at 70 give a low of 6, a slot of 70 and a recovery of 64.
    if (slot.next_fall == kNoSample) continue;
    add(Phase::Slot, slot.low.fall, slot.next_fall);
    add(Phase::Recovery, slot.low.rise, slot.next_fall);
  }
  for (const PhaseInfo& phase : timing.phases) {
    const auto& values = timing.measured[static_cast<std::size_t>(phase.phase)];
    timing.summary[static_cast<std::size_t>(phase.phase)] =
        summarise(values, phase.window, timing.tolerance_us);
    // Comparing with the lower bound is enough to set above: a value already found outside and
    // greater than low_us must be past the upper bound.
    for (const Measurement& value : values)
      if (outside(phase.window, value.value_us, timing.tolerance_us))
        timing.violations.push_back({value.at, phase.phase, value.value_us,
                                     value.value_us > phase.window.low_us,
                                     is_given[static_cast<std::size_t>(phase.phase)]});
  }
  // Violations were gathered phase by phase, so they need sorting into time order. Those starting
  // at the same sample, such as a slot and its low, come in no fixed order.
  std::sort(timing.violations.begin(), timing.violations.end(),
            [](const Violation& a, const Violation& b) { return a.at < b.at; });
  return timing;
}

}  // namespace trace
