// A run's JUnit XML report, as CI servers read it: one test suite named by the program and the scenario,
// one test case per step of each expectation script and per text a script must never see, times in wall
// seconds (the virtual time a property), every count on the suite, a class name whose last dot separates
// the program from the scenario, and what USART3 sent as the output of the cases that failed (or of the
// first), with the report page and the waveform as attachments ([[ATTACHMENT|path]], as CI servers take
// them).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/script/script.h"

namespace apps {

struct JunitCase {
  // An expectation not met; the run could not go on; a step the run never finished or began.
  enum class Outcome { Passed, Failed, Error, Skipped };
  std::string name;
  Outcome outcome = Outcome::Passed;
  double wall_seconds = 0;
  std::string message;                  // one line: a failure's, an error's, why it was skipped
  std::vector<std::string> last_lines;  // USART3's, without CR LF
  bool output = false;                  // the run's output in its <system-out>
};

struct JunitReport {
  std::string program;    // the suites' name
  std::string classname;  // junit_classname(): also the suite's name
  double wall_seconds = 0;
  double virtual_seconds = 0;
  std::time_t started = 0;
  std::string hostname;
  std::vector<JunitCase> cases;
  std::string_view serial;                                 // the last bytes USART3 sent
  std::uint64_t serial_bytes = 0;                          // how many it sent in all
  std::vector<std::pair<std::string, std::string>> files;  // what, path: the run's other outputs
  std::vector<std::string> attachments;  // absolute paths of files a CI server shows with the case
};

std::string junit_xml(const JunitReport& report);

// How a run ended, as its cases need it.
struct RunEnding {
  std::string failure;  // the one-line failure or error; empty when the run passed
  bool broken = false;  // an error: the run could not go on (a fault, the firmware stopped)
  const std::optional<board::ScriptFailure>* script_failure = nullptr;  // the first expectation that failed
  board::Ticks ended = 0;                                               // virtual time
  double wall_seconds = 0;
  std::vector<std::string> last_lines;  // USART3's at the end
};

// A script as it ran: what it was and, if it ran, how far it got.
struct ScriptRun {
  const board::Script& script;
  const board::ScriptProgress* progress = nullptr;
};

// The cases of a run: one per step of each script and one per text it must never see, each with its
// outcome, and the run's wall time shared by the steps in proportion to their virtual time; a run
// without scripts, or whose failure no case carries, has a case "PROGRAM run" for it.
std::vector<JunitCase> junit_cases(const std::string& program, const std::vector<ScriptRun>& scripts,
                                   const RunEnding& ending);

// "tempnode-emu.plain_reading" for scenarios/plain_reading.yaml: the file's name without its folder and
// extension, other dots as '_', so that a server splitting at the last dot finds the program and the
// scenario; the program alone without a scenario file.
std::string junit_classname(const std::string& program, const std::string& scenario_file);

// The last `count` lines of serial output, without CR LF; a line under way counts.
std::vector<std::string> last_lines(std::string_view serial, std::size_t count);

}  // namespace apps
