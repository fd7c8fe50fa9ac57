// What a run of the simulated board is made of: its sensors and the faults scheduled on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/onewire/line_facts.h"
#include "board/onewire/sensor.h"
#include "board/time.h"
#include "common/text.h"

namespace board {

// Attaching or detaching sensors at a time; `sensor` < 0 means every sensor.
struct PresenceChange {
  Ticks at;
  bool attached;
  int sensor = -1;
};

// The line held low from `at` for `duration` (kNever: for the rest of the run).
struct LineHeldLow {
  Ticks at;
  Ticks duration = kNever;
};

// A reset of the chip through its NRST pin at `at`; or, with `power_cycle`, the board without power
// from `at` for `power_off`, then a power-on reset.
struct ResetAt {
  Ticks at;
  bool power_cycle = false;
  Ticks power_off = 0;
};

// Bytes arriving on a USART's RX pin, sent back to back at `baud` from `at` on.
struct SerialInput {
  Ticks at;
  std::string bytes;
  int usart = 3;
  std::uint32_t baud = 115200;
};

struct Scenario {
  std::vector<SensorSpec> sensors;
  std::vector<PresenceChange> presence_changes;
  std::vector<LineHeldLow> line_held_low;
  // Bit slots on the 1-Wire bus (counted from 1 since power-up; reset pulses are not slots) whose bit
  // is inverted on the wire: in a write slot the devices read the opposite bit, in a read slot the
  // master reads the opposite of what the devices send.
  std::vector<std::uint64_t> flipped_slots;
  std::vector<SerialInput> serial_input;
  std::vector<ResetAt> resets;
  bool crystal = true;
  Ticks crystal_startup = ms(2);  // HSE ready this long after HSEON: the data sheet's typical start-up
  // PLL ready this long after PLLON: the data sheet's maximum lock time at a 432 MHz VCO, the larger of the
  // two it gives (at 100 MHz: 200 µs); the 336 MHz VCO here lies between them.
  Ticks pll_lock = us(300);
  double conversion_scale = 1.0;  // sensor conversion and copy times multiplied by this
  // The 1-Wire line's pull-up to 3.3 V and its capacitance (cable, sensors, pin): they set how long the
  // line takes to rise after the last party lets go.
  double pullup_ohms = onewire_line::kDefaultPullupOhms;
  double bus_capacitance_farads = onewire_line::kDefaultCapacitanceFarads;
};

// The latest virtual time a fault or input may be set for: leaves room for what follows it.
inline constexpr Ticks kLatestTime = kNever / 2;

// Bad scenario values, as any bad text from outside; what() names the value and why it is refused.
using ScenarioError = common::InputError;

}  // namespace board
