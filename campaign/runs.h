// The fault campaign's runs: each one a command line of tempnode-native / tempnode-emu (which is also
// how a wrong value is reproduced), the fault kind and the phase of the reading it falls in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/time.h"
#include "board/units.h"

namespace campaign {

enum class Engine : std::uint8_t { Native, Emulated };

struct Run {
  Engine engine = Engine::Native;
  std::string kind;                    // the table row: "flipped bit", "short 100 us", ...
  std::string phase;                   // where in the reading the fault begins
  std::string temperature;             // the column of the second table: "21.5", "ramp"
  std::vector<std::string> arguments;  // the command line, less the program and --image
  bool crc_limit = false;              // a fault the CRC cannot catch by its nature: a row of its own
  board::Ticks crystal_startup = 0;    // 0: the command line's; else set on the scenario (no option)
};

// A master slot or reset of a reference run, and the reading it belongs to.
struct Pulse {
  board::Ticks at;
  bool reset;
  std::uint64_t slot;  // slot number, from 1 (resets: the number of the last slot before)
};

// Where each phase of the first readings of a fault-free run lies in time and in slots.
struct Phase {
  std::string name;  // "reading 1, read 2: match rom"
  std::string kind;  // "match rom", "command", "poll", "read", "write", "reset", "pause"
  board::Ticks from, to;
  std::uint64_t first_slot, last_slot;  // 0, 0 for a phase without slots
  std::vector<board::Ticks> slot_at;    // when each of its slots began
};
std::vector<Phase> phases_of(const std::vector<Pulse>& pulses, const std::vector<board::Ticks>& line_times,
                             unsigned readings);

struct Temperature {
  std::string label;
  std::vector<std::string> sensor_arguments;  // --sensor ... or --temp-profile ...
};
std::vector<Temperature> temperatures(const std::string& ramp_file);

// The arguments every run has: conversions a tenth of their length, as fast as the machine goes.
std::vector<std::string> common_arguments(unsigned lines);

struct Plan {
  bool reduced = false;    // the few hundred runs of the test suite
  unsigned emu_every = 1;  // one run in this many also on the emulated image (1: every one)
};
std::vector<Run> build_runs(const Plan& plan, const std::vector<Phase>& phases, const std::string& ramp_file);

std::string seconds_text(board::Ticks t);  // exact: whole microseconds

}  // namespace campaign
