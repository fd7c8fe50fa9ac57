/*
 * Latches the first stop request with its reason; nothing here clears it. The time limit arrives
 * through the scheduler's wake-up and the line limit through line_sent, and both end in request.
 */
#include "board/run_control.h"

#include "board/units.h"

namespace board {

namespace {

std::string lines_text(std::uint64_t lines) {
  return "USART3 sent " + std::to_string(lines) + (lines == 1 ? " line" : " lines");
}

}  // namespace

void RunControl::stop_at(Ticks when) {
  // A limit already reached stops at once; kNever withdraws a pending one.
  if (when <= scheduler_.now()) {
    request("reached the time limit of " + seconds_text(when));
  } else if (when == kNever) {
    scheduler_.cancel(*this);
  } else {
    scheduler_.wake(*this, when);
  }
}

void RunControl::on_time(Ticks now) { request("reached the time limit of " + seconds_text(now)); }

void RunControl::stop_after_lines(std::uint64_t limit, std::uint64_t sent) {
  line_limit_ = limit;
  has_line_limit_ = true;
  // Lines already sent may meet the limit, so it is checked immediately.
  line_sent(sent);
}

void RunControl::line_sent(std::uint64_t sent) {
  if (has_line_limit_ && sent >= line_limit_) request(lines_text(line_limit_));
}

void RunControl::request(std::string reason) {
  if (requested_) return;
  requested_ = true;
  reason_ = std::move(reason);
}

void RunControl::fault(std::string reason) {
  // Keeps faulted_ in step with the reason: a fault after another stop changes neither.
  if (requested_) return;
  faulted_ = true;
  request(std::move(reason));
}

}  // namespace board
