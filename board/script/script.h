// Steps that run on the board in order, in virtual time: faults to apply, serial input to send and
// expectations on what the firmware does. Every fault the board has is applied through these steps,
// whichever way it was asked for (a scenario file, a command-line option, a field of Scenario).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "board/chip/reset.h"
#include "board/script/scenario.h"
#include "board/time.h"

namespace board {

// Where a step was written, for messages ("file:line:column"); empty for steps made in code.
struct StepSource {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  std::string text() const;
};

// The sensors a step acts on: those with this ROM code, or the one at this index in the scenario's list
// (-1: every sensor).
struct SensorChoice {
  std::optional<RomCode> rom;
  int index = -1;
};

namespace step {
struct Delay {
  Ticks duration = 0;
};
// Until USART3 has sent `text` (anywhere in what comes after the step starts) or, with `regex`, a line
// that the regular expression `text` finds a match in.
struct WaitSerial {
  std::string text;
  bool regex = false;
  Ticks timeout = kNever;
};
// The next `count` lines on USART3 each match `pattern` (a regular expression for the whole line) or, with
// `celsius`, hold a temperature within `tolerance` of it.
struct ExpectLines {
  unsigned count = 1;
  std::string pattern;
  std::optional<double> celsius;
  double tolerance = 0;
  Ticks timeout = kNever;
};
struct WriteSerial {
  std::string bytes;
  int usart = 3;
  std::uint32_t baud = 115200;
};
// The temperature goes to `celsius`, at once or in a straight line over `over`.
struct SetTemperature {
  double celsius = 0;
  Ticks over = 0;
  SensorChoice sensors;
};
struct Presence {
  bool attached = true;
  SensorChoice sensors;
};
// The line is held low from now on for `duration` (kNever: for good); the next step starts at once.
struct Short {
  Ticks duration = kNever;
};
// The bit of 1-Wire slot `slot` (counted from 1 since power-up) is inverted on the wire; with `slot` 0, the
// `after`-th slot to begin from now (1: the next).
struct FlipBit {
  std::uint64_t slot = 0;
  std::uint64_t after = 1;
};
struct StuckConversion {
  bool on = true;
  SensorChoice sensors;
};
struct ExpectPin {
  char port = 'D';  // 'C', 'D'
  unsigned pin = 0;
  bool high = true;
};
struct Mark {
  std::string name;
};
// The chip reset through its NRST pin, the sensors powered throughout; or, with `power_cycle`, the whole
// board without power for `power_off`, then a power-on reset (see Board::reset).
struct Reset {
  bool power_cycle = false;
  Ticks power_off = kDefaultPowerOff;
};
}  // namespace step

using StepAction = std::variant<step::Delay, step::WaitSerial, step::ExpectLines, step::WriteSerial,
                                step::SetTemperature, step::Presence, step::Short, step::FlipBit,
                                step::StuckConversion, step::ExpectPin, step::Mark, step::Reset>;

struct Step {
  StepAction action;
  std::optional<Ticks> at;  // the step waits until this virtual time before it starts
  StepSource source;
};
std::string step_name(const StepAction& action);  // as a scenario file spells it: "wait-serial"

struct Script {
  std::string name;  // for reports
  std::vector<Step> steps;
  std::vector<std::string> fail_serial;  // texts that must never appear on USART3 while the board runs
  bool ends_run = false;                 // the run stops when every such script is done
};

// How far a script got: the virtual time each of its steps finished at, in order (the steps after them
// were under way or never began).
struct ScriptProgress {
  std::vector<Ticks> finished;
};

// The first expectation that failed, with what the firmware had sent by then.
struct ScriptFailure {
  std::string script;
  std::string step;  // its name
  StepSource source;
  Ticks at = 0;
  std::string reason;
  std::vector<std::string> last_lines;  // USART3, without CR LF, oldest first
};

// The steps that a Scenario's fault fields stand for: each at its own time, in time order.
Script fault_script(const Scenario& scenario);

}  // namespace board
