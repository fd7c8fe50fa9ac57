// Running the trace tool and sigrok-cli in tests, and where their files go.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "trace/capture.h"

namespace trace_test {

struct Finished {
  int exit_code = -1;  // -1: killed (it ran past its time)
  std::string out, err;
};

// Runs `command` with stdout and stderr captured (or stdout to `stdout_to`), killed after `seconds`.
Finished run(const std::vector<std::string>& command, double seconds = 60, const std::string& stdout_to = "");
Finished run_trace(const std::vector<std::string>& arguments);  // tempnode-trace of this build

// A fresh path in this test process's own directory.
std::string temp_path(const std::string& name);
std::string read_file(const std::string& path);
// The captures of the simulated board that the TraceBoardCaptures fixture made.
std::string board_capture(const std::string& name);

// tempnode-trace --json - on `capture` with `arguments`; fails the test when the JSON does not parse.
nlohmann::json trace_json(const std::string& capture, std::vector<std::string> arguments, int expected_exit);
// The same on a synthetic capture, written as NAME.vcd.
nlohmann::json judge_vcd(const trace::Capture& capture, const std::string& name,
                         std::vector<std::string> arguments, int expected_exit);

}  // namespace trace_test
