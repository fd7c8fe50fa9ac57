// The firmware image run on the emulated core and a board: the one way the programs, the campaign and
// the benchmarks run it. Header-only on the core's public interface.
#pragma once

#include "board/board.h"
#include "board/run_outcome.h"
#include "emu/core.h"
#include "emu/elf_image.h"

namespace emu {

// What a run of `core` that ended with `result` came to, in the terms a native run uses.
inline board::RunOutcome outcome_of(Core& core, const RunResult& result) {
  using Stop = board::RunOutcome::Stop;
  board::RunOutcome outcome;
  outcome.stop = result.stop == emu::Stop::Fault ? Stop::Fault : Stop::Board;
  outcome.message = result.message;
  outcome.instructions = core.stats().instructions;
  outcome.counters = core.board().counters();
  return outcome;
}

// Loads `image` onto a core on `board` (ImageError when it does not fit the chip) and runs it from
// reset until the board stops it or the firmware faults. `stats`, if given, receives the core's counts.
inline board::RunOutcome run_image(board::Board& board, const ElfImage& image,
                                   const CoreOptions& options = {}, CoreStats* stats = nullptr) {
  Core core(board, image, options);
  const RunResult result = core.run();
  if (stats != nullptr) *stats = core.stats();
  return outcome_of(core, result);
}

}  // namespace emu
