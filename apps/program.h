// A command-line program of the project: its name in messages, its one-line messages on stderr, and
// (for those that run the firmware) the whole program around the run.
#pragma once

#include <functional>
#include <string>

#include "board/run_outcome.h"

namespace apps {

struct Program {
  std::string name;           // as in messages: "tempnode-emu"
  bool runs_image = false;    // takes --image
  std::string default_image;  // compiled in
};

// One line on stderr: the program's name, then `message` with its unprintable bytes escaped.
void say(const Program& program, const std::string& message);

class Session;

// The whole program around `run`, which runs the firmware on the session's board (host::run_native,
// emu::run_image): parses the command line, prints help or the one-line error, sets the session up and
// ends it. Returns the exit code.
int run_program(const Program& program, int argc, char** argv,
                const std::function<board::RunOutcome(Session&)>& run);

}  // namespace apps
