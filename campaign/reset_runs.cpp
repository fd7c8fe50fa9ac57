#include "campaign/reset_runs.h"

#include <algorithm>
#include <functional>
#include <set>

#include "board/units.h"

namespace campaign {

namespace {

using board::ms;
using board::Ticks;
using board::us;

constexpr const char* kReading = "reading 2, ";  // the resets go through the second reading
constexpr Ticks kPowerOff = ms(10);
// Where in its slot a reset falls, by turns: in the master's low, at its read sample, early and late in
// the sensor's sampling window, at the slot's end.
constexpr std::uint64_t kSlotOffsets[] = {3, 10, 25, 45, 62};

// The points of a phase: one per slot, in turns through each slot's parts, the poll sampled as for the
// flipped bits (its first and last eight slots and every 25th); a bus reset's first millisecond (its
// low, the presence, the recovery); the line's bytes, every third of a frame; the pause in eighths. The
// reduced plan takes the middle one.
std::vector<Ticks> points_in(const Phase& p, bool reduced) {
  std::vector<Ticks> points;
  if (!p.slot_at.empty()) {
    const std::size_t slots = p.slot_at.size();
    for (std::size_t k = 0; k < slots; ++k) {
      if (p.kind == "poll" && k >= 8 && slots - k > 8 && k % 25 != 0) continue;
      points.push_back(p.slot_at[k] + us(kSlotOffsets[k % std::size(kSlotOffsets)]));
    }
  } else if (p.name.ends_with("line out")) {
    for (Ticks t = std::max(p.from, p.to - us(900)); t < p.to; t += us(29)) points.push_back(t);
  } else if (p.kind == "reset") {
    for (Ticks t = p.from + us(5); t < std::min(p.to, p.from + ms(1)); t += us(97)) points.push_back(t);
  } else {
    for (unsigned eighth = 0; eighth < 8; ++eighth)  // the middle of each
      points.push_back(p.from + (p.to - p.from) * (2 * eighth + 1) / 16);
  }
  if (reduced && !points.empty()) return {points[points.size() / 2]};
  return points;
}

struct Kind {
  const char* name;
  bool native_too;                       // natively as well: no reset of the chip
  std::set<std::string> reduced_phases;  // what the reduced plan keeps
  std::function<std::vector<std::string>(Ticks)> fault;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> list = {
      {"pin reset",
       false,
       {"pause", "convert: match rom", "convert: poll", "read 1: read", "line out"},
       [](Ticks at) { return std::vector<std::string>{"--reset-at=" + seconds_text(at)}; }},
      {"board power cycle 10 ms",
       false,
       {"convert: poll", "line out"},
       [](Ticks at) {
         return std::vector<std::string>{"--power-cycle-at=" + seconds_text(at) + ":" +
                                         seconds_text(kPowerOff)};
       }},
      // Detached, the sensors are without power (their scratchpads and conversions are lost, not their
      // EEPROM); the chip keeps its own.
      {"sensor power cycle 10 ms",
       true,
       {"convert: poll", "read 1: read"},
       [](Ticks at) {
         return std::vector<std::string>{"--detach-at=" + seconds_text(at),
                                         "--attach-at=" + seconds_text(at + kPowerOff)};
       }},
  };
  return list;
}

}  // namespace

std::vector<Run> reset_runs(const Plan& plan, const std::vector<Phase>& phases,
                            const std::string& ramp_file) {
  // On the ramp (the last of the temperatures): a reading from before the reset, repeated after it, is
  // not the temperature any more.
  const Temperature ramp = temperatures(ramp_file).back();
  std::vector<Run> runs;
  auto add = [&](Engine engine, const std::string& kind, const std::string& phase,
                 const std::vector<std::string>& fault) {
    Run run;
    run.engine = engine;
    run.kind = kind;
    run.phase = phase;
    run.temperature = ramp.label;
    run.arguments = common_arguments(3);
    run.arguments.insert(run.arguments.end(), ramp.sensor_arguments.begin(), ramp.sensor_arguments.end());
    run.arguments.insert(run.arguments.end(), fault.begin(), fault.end());
    runs.push_back(std::move(run));
  };
  for (const Kind& kind : kinds()) {
    for (const Phase& p : phases) {
      if (!p.name.starts_with(kReading)) continue;
      const std::string phase = p.name.substr(std::string(kReading).size());
      if (plan.reduced && !kind.reduced_phases.contains(phase)) continue;
      for (const Ticks at : points_in(p, plan.reduced)) {
        if (kind.native_too) add(Engine::Native, kind.name, phase, kind.fault(at));
        add(Engine::Emulated, kind.name, phase, kind.fault(at));
      }
    }
  }
  // No sensor at start-up ("error"), the sensor back at 0.1 s, the reset at 0.2 s: readings again.
  const std::vector<std::string> late_sensor = {"--detach-at=0", "--attach-at=0.1"};
  for (const std::string& reset : {std::string("--reset-at=0.2"), std::string("--power-cycle-at=0.2")}) {
    if (plan.reduced && reset.starts_with("--power-cycle")) continue;
    std::vector<std::string> fault = late_sensor;
    fault.push_back(reset);
    add(Engine::Emulated,
        reset.starts_with("--reset") ? "error at start-up, then pin reset"
                                     : "error at start-up, then board power cycle 10 ms",
        "start-up", fault);
  }
  return runs;
}

}  // namespace campaign
