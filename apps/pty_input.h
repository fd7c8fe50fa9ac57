// What the pseudo-terminal's client types goes onto USART3's RX pin (PC11), 8N1 at 115200 baud, after
// what is queued. The queue is bounded: a client that types faster than the line carries loses the
// excess, counted, and each poll reads only what the queue has room for, so the board never waits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "apps/pty.h"
#include "board/board.h"

namespace apps {

class PtyInput {
 public:
  static constexpr std::size_t kQueueLimit = 4096;  // about 0.36 s of the line

  PtyInput(board::Board& board, PseudoTerminal& pty) : board_(board), pty_(pty) {}

  void poll();  // every tick
  std::uint64_t dropped() const { return dropped_; }

 private:
  board::Board& board_;
  PseudoTerminal& pty_;
  std::uint64_t dropped_ = 0;
};

}  // namespace apps
