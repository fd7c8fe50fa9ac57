#include "trace/sensor_fit.h"

#include <algorithm>
#include <ostream>

#include "board/onewire/commands.h"
#include "board/onewire/family.h"
#include "board/onewire/line_facts.h"
#include "common/text.h"
#include "trace/report_text.h"

namespace trace {

namespace {

namespace w = board::onewire_windows;

namespace line = board::onewire_line;

// The line's rise as the simulated board has it by default: a release shows on its wire that much later.
double default_rise_us() {
  return line::rise_seconds(line::kDefaultPullupOhms, line::kDefaultCapacitanceFarads) * 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The setting that makes the wire show the values' median, `release_us` (the line's rise) taken off; the
// typical figure when none was seen. The model answers inside its windows only: a fit outside moves in.
FittedFigure fit(const std::vector<double>& values, double release_us, const w::Window& window,
                 std::uint32_t typical_us) {
  if (values.empty()) return {double(typical_us), 0, std::nullopt};
  const double fitted = median(values) - release_us;
  const double inside = std::clamp(fitted, double(window.low_us), double(window.high_us));
  return {inside, values.size(), inside == fitted ? std::nullopt : std::optional(fitted)};
}

std::vector<double> measured(const Analysis& a, Phase phase) {
  std::vector<double> values;
  for (const Measurement& m : a.timing.measured[static_cast<std::size_t>(phase)])
    values.push_back(m.value_us);
  return values;
}

// The sensor whose answers a transaction carries: the one it selected or whose code it read. Nothing
// where every sensor answers together (Skip ROM, a search).
std::optional<board::RomCode> answering(const Transaction& t) {
  using board::Command;
  if (!t.rom || !t.rom_command) return std::nullopt;
  if (*t.rom_command != board::code_of(Command::MatchRom) &&
      *t.rom_command != board::code_of(Command::ReadRom))
    return std::nullopt;
  return t.rom;
}

struct Holds {
  std::vector<double> all;
  std::vector<std::pair<board::RomCode, std::vector<double>>> by_rom;  // in the order first seen
};

Holds read0_holds(const Analysis& a) {
  Holds holds;
  for (const Transaction& t : a.network.transactions) {
    const std::optional<board::RomCode> rom = answering(t);
    for (std::size_t i = t.first_slot; i < t.first_slot + t.slot_count; ++i) {
      const Slot& slot = a.link.slots[i];
      if (slot.low.rise == kNoSample || low_phase(a.network.roles[i], slot.bit) != Phase::Read0Low) continue;
      const double hold = a.capture.us(slot.low.rise - slot.low.fall);
      holds.all.push_back(hold);
      if (!rom) continue;
      auto known = std::find_if(holds.by_rom.begin(), holds.by_rom.end(),
                                [&](const auto& entry) { return entry.first == *rom; });
      if (known == holds.by_rom.end()) known = holds.by_rom.insert(holds.by_rom.end(), {*rom, {}});
      known->second.push_back(hold);
    }
  }
  return holds;
}

std::string figure_text(double us) { return fixed(us, 3); }

std::string timing_text(const SensorFit& fit, const FittedFigure& hold) {
  return "pdhigh=" + figure_text(fit.presence_wait.setting_us) +
         ",pdlow=" + figure_text(fit.presence_low.setting_us) + ",hold=" + figure_text(hold.setting_us);
}

// "ds18b20:28AA.../pdhigh=...": nothing for a family byte the simulated board has no sensor of.
std::optional<std::string> sensor_text(const SensorFit& fit, const FittedSensor& sensor) {
  const board::FamilyFacts* family = board::find_family(sensor.rom[0]);
  if (!family) return std::nullopt;
  return std::string(family->name) + ":" + hex_bytes(sensor.rom) + "/" + timing_text(fit, sensor.hold);
}

void describe(std::ostream& out, const char* what, const FittedFigure& f, const char* seen,
              const w::Window& window) {
  out << "  " << what << figure_text(f.setting_us) << " us";
  if (f.seen == 0) {
    out << ": not seen (no " << seen << "), the typical figure\n";
    return;
  }
  out << " from " << f.seen << ' ' << seen;
  if (f.clamped_from_us)
    out << "; the fit, " << figure_text(*f.clamped_from_us) << " us, lies outside the model's "
        << window_text(window) << " and is set to its bound";
  out << '\n';
}

}  // namespace

std::optional<SensorFit> fit_sensor(const Analysis& a) {
  const Holds holds = read0_holds(a);
  const std::vector<double> waits = measured(a, Phase::PresenceWait), lows = measured(a, Phase::PresenceLow);
  if (waits.empty() && holds.all.empty()) return std::nullopt;
  SensorFit result;
  result.rise_us = default_rise_us();
  // The sensor's wait runs from the rise it sees, where the capture sees it too; its pulse and its hold
  // end where it lets go, and the line shows that a rise later.
  result.presence_wait = fit(waits, 0, w::kPresenceWait, line::kTypicalPresenceWaitUs);
  result.presence_low = fit(lows, result.rise_us, w::kPresenceLow, line::kTypicalPresenceLowUs);
  result.hold = fit(holds.all, result.rise_us, w::kRead0Hold, line::kTypicalRead0HoldUs);
  for (const auto& [rom, values] : holds.by_rom)
    result.sensors.push_back({rom, fit(values, result.rise_us, w::kRead0Hold, line::kTypicalRead0HoldUs)});
  // Sensors that hold alike within a sample are one setting for the whole bus.
  const auto [shortest, longest] = std::minmax_element(
      result.sensors.begin(), result.sensors.end(),
      [](const FittedSensor& x, const FittedSensor& y) { return x.hold.setting_us < y.hold.setting_us; });
  if (result.sensors.size() < 2 ||
      longest->hold.setting_us - shortest->hold.setting_us <= a.capture.period_us())
    result.sensors.clear();
  return result;
}

void write_sensor_fit(std::ostream& out, const Analysis& a, const SensorFit& fit) {
  out << "sensor timing fitted to " << common::quoted_path(a.path)
      << ", for the simulated board's line at its defaults (" << line::kDefaultPullupOhms << " ohm pull-up, "
      << line::kDefaultCapacitanceFarads * 1e12 << " pF: it rises in " << figure_text(fit.rise_us)
      << " us, taken off each release):\n";
  describe(out, "presence wait ", fit.presence_wait, "presence pulses", w::kPresenceWait);
  describe(out, "presence low  ", fit.presence_low, "presence pulses", w::kPresenceLow);
  std::vector<std::string> sensors;
  if (fit.sensors.empty()) {
    describe(out, "hold          ", fit.hold, "read slots answered 0", w::kRead0Hold);
  } else {
    for (const FittedSensor& s : fit.sensors) {
      const std::string what = "hold of " + hex_bytes(s.rom) + " ";
      describe(out, what.c_str(), s.hold, "read slots answered 0 after it was selected", w::kRead0Hold);
      if (const std::optional<std::string> text = sensor_text(fit, s))
        sensors.push_back(*text);
      else
        out << "  (family " << hex_bytes(std::span(s.rom.data(), 1))
            << " is no family the simulated board has a sensor of: left out below)\n";
    }
  }
  if (sensors.empty()) {
    const std::string timing = timing_text(fit, fit.hold);
    out << "\ntempnode-emu and tempnode-native:\n  --sensor-timing " << timing
        << "\nscenario file:\n  board:\n    sensor-timing: \"" << timing << "\"\n";
    return;
  }
  out << "\ntempnode-emu and tempnode-native (a sensor each, with its own timing; @TEMP after the code sets "
         "its "
         "temperature):\n ";
  for (const std::string& s : sensors) out << " --sensor " << s;
  out << "\nscenario file:\n  board:\n    sensors:\n";
  for (const std::string& s : sensors) out << "      - \"" << s << "\"\n";
}

}  // namespace trace
