// The 1-Wire bus with the scenario's sensors on it, and the line's short to ground as a fault.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "board/onewire/bus.h"
#include "board/onewire/ds18x20.h"
#include "board/scheduler.h"
#include "board/script/scenario.h"

namespace board {

class OneWireNetwork : private Timed {
 public:
  // Throws ScenarioError for bad sensor specs.
  OneWireNetwork(Scheduler& scheduler, const Scenario& scenario);

  OneWireBus& bus() { return bus_; }
  std::size_t sensor_count() const { return sensors_.size(); }
  Ds18x20& sensor(std::size_t index) { return *sensors_.at(index); }

  // Holds the line low from now for `duration` (kNever: for good). Shorts may overlap; the line is
  // released when the last one ends, and one that starts as another ends keeps it low throughout.
  void short_line(Ticks duration);

  // The board's supply off or on again. Off: the sensors lose their power (their scratchpads and any
  // conversion or copy under way, not their EEPROM) and the unpowered pull-up leaves the line low. On:
  // the line is pulled up again and the sensors that were attached at the power's loss power up. A
  // sensor attached while the power is off has power at once.
  void power(bool on);
  bool powered() const { return powered_; }

 private:
  void on_time(Ticks now) override;

  Scheduler& scheduler_;
  OneWireBus bus_;
  std::vector<std::unique_ptr<Ds18x20>> sensors_;
  std::vector<Ticks> releases_;  // of the shorts under way, kNever for those that never end
  bool release_deferred_ = false;
  bool powered_ = true;
  std::vector<bool> attached_at_power_loss_;
};

}  // namespace board
