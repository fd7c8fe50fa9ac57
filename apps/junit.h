// A run's JUnit XML report, as CI servers read it: one test suite of one test case per expectation
// script, times in wall seconds (the virtual time a property), every count on the suite, a class name
// whose last dot separates the program from the scenario, and what USART3 sent as each case's output,
// with the report page and the waveform as attachments ([[ATTACHMENT|path]], as CI servers take them).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace apps {

struct JunitCase {
  enum class Outcome { Passed, Failed, Error };  // an expectation not met; the run could not go on
  std::string name;
  Outcome outcome = Outcome::Passed;
  std::string message;                  // one line, for a failure or an error
  std::vector<std::string> last_lines;  // USART3's, without CR LF
};

struct JunitReport {
  std::string suite;      // the program
  std::string classname;  // junit_classname()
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

// "tempnode-emu.plain_reading" for scenarios/plain_reading.yaml: the file's name without its folder and
// extension, other dots as '_', so that a server splitting at the last dot finds the program and the
// scenario; the program alone without a scenario file.
std::string junit_classname(const std::string& program, const std::string& scenario_file);

// The last `count` lines of serial output, without CR LF; a line under way counts.
std::vector<std::string> last_lines(std::string_view serial, std::size_t count);

}  // namespace apps
