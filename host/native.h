// Running the firmware natively against the simulated board: the firmware's register accesses and its
// words shared with interrupt handlers reach the board bound here, and the board's interrupts call the
// firmware's own handlers, one at a time.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "board/board.h"

// The firmware's `main`, renamed in host builds so that a test program can have its own.
int tempnode_main();

namespace host {

// Virtual time that the native run charges, in core cycles (exceptions: board/chip/exception_timing.h).
inline constexpr unsigned kRegisterAccessCycles = 4;
inline constexpr unsigned kSharedReadCycles = 8;  // a poll: load, compare, branch
inline constexpr unsigned kSharedWriteCycles = 4;

// Thrown out of a register access or shared-word access when the board asks to stop, to unwind the
// firmware back to run().
struct StopException {};

// An interrupt the firmware has no handler for was taken: on the chip it would end in Default_Handler.
class UnboundInterrupt : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// While a Binding lives, the firmware's accesses in this process go to `board`. One at a time. The
// native run cannot start the firmware again as its start-up code would (its statics are this
// program's): a reset of the board meanwhile (the firmware's SYSRESETREQ among them) ends the run as a
// fault.
class Binding {
 public:
  explicit Binding(board::Board& board);
  ~Binding();
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;
};

// Fast: a poll that repeats the one before it with nothing between (a wait whose exit depends only on
// the word polled; the native run counts no time for code between accesses) passes the polls up to the
// board's next event at once, exactly as they would have gone one by one. Reference: one by one.
enum class Execution { Fast, Reference };

// Runs `firmware` bound to `board` until it returns or the board asks to stop (StopException is caught here).
// Returns the board's stop reason, empty when `firmware` returned by itself.
std::string run(board::Board& board, const std::function<void()>& firmware,
                Execution execution = Execution::Fast);

}  // namespace host
