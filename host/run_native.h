// The firmware compiled for this computer, run on a board: the one way the programs, the campaign and
// the benchmarks run it natively. Header-only: the firmware's main lives in the program's firmware
// library, which links after this one.
#pragma once

#include "board/board.h"
#include "board/run_outcome.h"
#include "host/native.h"

namespace host {

// Runs the firmware's main bound to `board` from power-up until the board stops it, the firmware
// faults (an unbound interrupt, a set-up the chip cannot run) or main returns.
inline board::RunOutcome run_native(board::Board& b, Execution execution = Execution::Fast) {
  using Stop = board::RunOutcome::Stop;
  board::RunOutcome outcome;
  try {
    run(
        b, [] { tempnode_main(); }, execution);
    outcome.stop = b.stopped_by_fault() ? Stop::Fault : b.stop_requested() ? Stop::Board : Stop::Returned;
    outcome.message = b.stop_reason();
  } catch (const UnboundInterrupt& e) {
    outcome.stop = Stop::Fault;
    outcome.message = e.what();
  }
  outcome.counters = b.counters();
  return outcome;
}

}  // namespace host
