// When and why the board asks its CPU front end to stop: a time limit, a number of lines on USART3, a
// request from a script or a model, or a set-up the chip cannot run.
#pragma once

#include <cstdint>
#include <string>

#include "board/scheduler.h"

namespace board {

class RunControl : private Timed {
 public:
  explicit RunControl(Scheduler& scheduler) : scheduler_(scheduler) {}
  void stop_at(Ticks when);
  void stop_after_lines(std::uint64_t limit, std::uint64_t sent);
  void line_sent(std::uint64_t sent);  // USART3 sent its `sent`-th LF
  void request(std::string reason);    // the first reason given stands
  void fault(std::string reason);      // a stop for a set-up the chip cannot run
  bool requested() const { return requested_; }
  bool faulted() const { return faulted_; }
  const std::string& reason() const { return reason_; }

 private:
  void on_time(Ticks now) override;

  Scheduler& scheduler_;
  std::uint64_t line_limit_ = 0;
  bool has_line_limit_ = false;
  bool requested_ = false;
  bool faulted_ = false;
  std::string reason_;
};

}  // namespace board
