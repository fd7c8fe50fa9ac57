/*
 * Moves typed bytes from the terminal to serial port 3, or sends the kept ones again at a tick the
 * history has seen.
 */
#include "apps/pty_input.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace apps {

void PtyInput::poll() {
  if (history_ != nullptr) {
    if (std::optional<std::string> again = history_->replayed(board_.now())) {
      if (!again->empty()) board_.send_serial(3, *again);
      return;
    }
  }
  // The min keeps the unsigned subtraction from wrapping: 5000 pending bytes give room 0.
  const std::size_t room = kQueueLimit - std::min(kQueueLimit, board_.serial_input_pending(3));
  const std::string typed = pty_.read_available(kQueueLimit);
  const std::size_t taken = std::min(room, typed.size());
  if (taken > 0) board_.send_serial(3, std::string_view(typed).substr(0, taken));
  dropped_ += typed.size() - taken;
  if (history_ != nullptr) history_->keep(board_.now(), typed.substr(0, taken));
}

}  // namespace apps
