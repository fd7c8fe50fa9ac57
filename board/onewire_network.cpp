/*
 * Builds the sensors and plays the scenario's faults on them and on the line. The constructor
 * turns presence changes and low holds into one list sorted by time; on_time applies what is due
 * and asks the scheduler to wake it for the next entry, so at most one wake-up is wanted at a
 * time.
 */
#include "board/onewire_network.h"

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
  for (const PresenceChange& change : scenario.presence_changes) {
    // Sensor -1 is allowed and stands for all sensors; apply takes any negative index that way.
    if (change.sensor < -1 || change.sensor >= static_cast<int>(sensors_.size()))
      throw ScenarioError("presence change names sensor " + std::to_string(change.sensor) +
                          ", but there are " + std::to_string(sensors_.size()) + " sensors");
    events_.push_back({change.at, change.attached ? Event::Attach : Event::Detach, change.sensor});
  }
  for (const LineHeldLow& hold : scenario.line_held_low) {
    if (hold.duration == 0) continue;
    events_.push_back({hold.at, Event::HoldLow, -1});
    // A hold that would reach kNever gets no release and lasts for good. Comparing with the
    // difference avoids overflowing the sum.
    if (hold.duration < kNever - hold.at) events_.push_back({hold.at + hold.duration, Event::ReleaseLow, -1});
  }
  // At equal times presence changes keep their order, and a hold starting as another ends bridges it.
  const auto rank = [](const Event& e) { return e.kind >= Event::HoldLow ? e.kind : 0; };
  // For holds from 0 to 5 and from 5 to 8, the start at 5 sorts before the release at 5: holds_
  // goes 1, 2, 1 and the line never rises in between.
  std::stable_sort(events_.begin(), events_.end(), [&](const Event& a, const Event& b) {
    return a.at != b.at ? a.at < b.at : rank(a) < rank(b);
  });
  bus_.flip_slots(scenario.flipped_slots);
  // Applies events already due and arms the first wake-up.
  on_time(scheduler_.now());
}

// The scheduler must not wake a network that no longer exists.
OneWireNetwork::~OneWireNetwork() { scheduler_.cancel(*this); }

void OneWireNetwork::on_time(Ticks now) {
  while (next_event_ < events_.size() && events_[next_event_].at <= now) apply(events_[next_event_++]);
  if (next_event_ < events_.size()) scheduler_.wake(*this, events_[next_event_].at);
}

void OneWireNetwork::apply(const Event& event) {
  switch (event.kind) {
    case Event::Attach:
    case Event::Detach:
      for (std::size_t i = 0; i < sensors_.size(); ++i) {
        if (event.sensor >= 0 && static_cast<std::size_t>(event.sensor) != i) continue;
        event.kind == Event::Attach ? sensors_[i]->attach() : sensors_[i]->detach();
      }
      return;
    case Event::HoldLow:
      // Holds may overlap, so only the first pulls the line and only the last lets it go.
      if (holds_++ == 0) bus_.pull(Party::Fault, true);
      return;
    case Event::ReleaseLow:
      if (--holds_ == 0) bus_.pull(Party::Fault, false);
      return;
  }
}

}  // namespace board
