// What the Cortex-M4 takes to enter and leave an exception, in core cycles with zero wait states: the
// one figure for every front end that drives the board (the native run and the emulated core).
#pragma once

namespace board {

inline constexpr unsigned kExceptionEntryCycles = 12;   // to the handler's first instruction
inline constexpr unsigned kExceptionReturnCycles = 10;  // to the interrupted instruction
inline constexpr unsigned kTailChainCycles = 6;         // from one handler's return to the next handler

}  // namespace board
