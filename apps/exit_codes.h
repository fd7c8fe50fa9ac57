// The programs' exit codes, as their help text tells them.
#pragma once

#include "board/run_outcome.h"

namespace apps {

inline constexpr int kExitDone = 0;
inline constexpr int kExitRuntimeError = 1;  // an expectation or a limit failed, an output was not written
inline constexpr int kExitUsage = 2;         // a bad option or scenario (or a --gdb port in use)
inline constexpr int kExitFault = 3;         // the firmware stopped
inline constexpr int kExitBadImage = 4;      // the image cannot be loaded

// The exit code a run's outcome gives before expectations are looked at: a fault 3, an image that
// did not load 4, else 0.
inline int exit_code_of(const board::RunOutcome& run) {
  switch (run.stop) {
    case board::RunOutcome::Stop::Fault: return kExitFault;
    case board::RunOutcome::Stop::NotStarted: return kExitBadImage;
    case board::RunOutcome::Stop::Board:
    case board::RunOutcome::Stop::Returned: break;
  }
  return kExitDone;
}

}  // namespace apps
