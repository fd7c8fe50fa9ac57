#include "board/onewire/network.h"

#include <algorithm>
#include <string>

namespace board {

OneWireNetwork::OneWireNetwork(Scheduler& scheduler, const Scenario& scenario)
    : scheduler_(scheduler),
      bus_(scheduler, line_rise_time(scenario.pullup_ohms, scenario.bus_capacitance_farads)) {
  for (std::size_t i = 0; i < scenario.sensors.size(); ++i) {
    try {
      sensors_.push_back(
          std::make_unique<Ds18x20>(scheduler, bus_, scenario.sensors[i], scenario.conversion_scale));
    } catch (const ScenarioError& e) {
      throw ScenarioError("sensor " + std::to_string(i) + ": " + e.what());
    }
  }
}

void OneWireNetwork::short_line(Ticks duration) {
  if (duration == 0) return;
  const Ticks now = scheduler_.now();
  if (releases_.empty()) bus_.pull(Party::Fault, true);
  releases_.push_back(duration >= kNever - now ? kNever : now + duration);
  scheduler_.wake(*this, *std::min_element(releases_.begin(), releases_.end()));
  release_deferred_ = false;
}

void OneWireNetwork::power(bool on) {
  if (on == powered_) return;
  powered_ = on;
  if (!on) {
    attached_at_power_loss_.clear();
    for (const auto& sensor : sensors_) {
      attached_at_power_loss_.push_back(sensor->attached());
      sensor->detach();
    }
    return bus_.pull(Party::Fault, true);
  }
  bus_.pull(Party::Fault, false);
  for (std::size_t i = 0; i < sensors_.size(); ++i) {
    if (attached_at_power_loss_[i]) sensors_[i]->attach();
  }
}

// A release goes to the back of its instant once, so that a short starting at that same instant (asked
// for by a wake-up already queued for it) comes first and the line never rises in between.
void OneWireNetwork::on_time(Ticks now) {
  if (!release_deferred_) {
    release_deferred_ = true;
    return scheduler_.wake(*this, now);
  }
  release_deferred_ = false;
  std::erase_if(releases_, [now](Ticks end) { return end <= now; });
  if (releases_.empty()) return bus_.pull(Party::Fault, false);
  scheduler_.wake(*this, *std::min_element(releases_.begin(), releases_.end()));
}

}  // namespace board
