// The 1-Wire bus with the scenario's sensors on it and its faults scheduled.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "board/ds18x20.h"
#include "board/onewire_bus.h"
#include "board/scenario.h"
#include "board/scheduler.h"

namespace board {

class OneWireNetwork : private Timed {
 public:
  // Throws ScenarioError for faults that name a sensor the scenario does not have, or bad sensor specs.
  OneWireNetwork(Scheduler& scheduler, const Scenario& scenario);
  ~OneWireNetwork();

  OneWireBus& bus() { return bus_; }
  std::size_t sensor_count() const { return sensors_.size(); }
  Ds18x20& sensor(std::size_t index) { return *sensors_.at(index); }

 private:
  struct Event {
    enum Kind : std::uint8_t { Attach, Detach, HoldLow, ReleaseLow };
    Ticks at;
    Kind kind;
    int sensor;
  };

  void on_time(Ticks now) override;
  void apply(const Event& event);

  Scheduler& scheduler_;
  OneWireBus bus_;
  std::vector<std::unique_ptr<Ds18x20>> sensors_;
  std::vector<Event> events_;  // in time order
  std::size_t next_event_ = 0;
  unsigned holds_ = 0;  // LineHeldLow intervals under way
};

}  // namespace board
