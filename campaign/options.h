// The campaign's own command line: how many processes, which runs, where the results go, the image of
// the emulated sample and the engine.
#pragma once

#include <string>

#include "apps/program.h"

namespace campaign {

// The campaign as a program: its name in messages; its runs' command lines are read as a native
// program's (no --image).
inline const apps::Program kCampaign{"tempnode-campaign", false, ""};

struct Args {
  unsigned jobs = 1;
  bool reduced = false;
  std::string out_dir = "build/campaign";
  std::string image;
  unsigned emu_every = 1;
  bool reference = false;  // --engine=reference: every run without the fast paths
};

// std::runtime_error for an argument it does not know and for a missing --image.
Args parse_args(int argc, char** argv);

}  // namespace campaign
