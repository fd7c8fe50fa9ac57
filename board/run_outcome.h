// What running the firmware on a board came to, whichever way it ran (natively or on the emulated
// core): the one result both run calls give the programs, the campaign and the benchmarks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "board/board.h"

namespace board {

struct RunOutcome {
  enum class Stop {
    Board,       // the board asked to stop (time, lines, a script, request_stop); `message` says why
    Returned,    // the firmware's main returned by itself (natively only)
    Fault,       // the firmware stopped the chip: a fault, an unbound interrupt, too few flash wait states
    NotStarted,  // the firmware could not be put on the board (an image that does not load)
  };
  Stop stop = Stop::Board;
  std::string message;                        // the board's stop reason or what went wrong
  std::optional<std::uint64_t> instructions;  // counted by the emulated core only
  Counters counters;                          // the board's, at the end
};

}  // namespace board
