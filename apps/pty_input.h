// What the pseudo-terminal's client types goes onto USART3's RX pin (PC11), 8N1 at 115200 baud, after
// what is queued. The queue is bounded: a client that types faster than the line carries loses the
// excess, counted, and each poll reads only what the queue has room for, so the board never waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "apps/pty.h"
#include "board/board.h"

namespace apps {

// What was typed, kept for a run that goes back (a debugger's reverse execution): a tick the run
// has been past before gets what came at it then, the terminal unread; any other tick's bytes are
// kept (none too: it is past then).
struct TypedHistory {
  std::function<std::optional<std::string>(board::Ticks)> replayed;  // empty: a tick not seen before
  std::function<void(board::Ticks, const std::string&)> keep;
};

class PtyInput {
 public:
  static constexpr std::size_t kQueueLimit = 4096;  // about 0.36 s of the line

  PtyInput(board::Board& board, PseudoTerminal& pty, const TypedHistory* history = nullptr)
      : board_(board), pty_(pty), history_(history) {}

  void poll();  // every tick
  std::uint64_t dropped() const { return dropped_; }

 private:
  board::Board& board_;
  PseudoTerminal& pty_;
  const TypedHistory* history_;
  std::uint64_t dropped_ = 0;
};

}  // namespace apps
