/*
 * Configures the flash interface from the board's register at construction, and unpacks stored
 * events into the observer's calls, so that live and replayed events reach it alike.
 */
#include "emu/board_port.h"

namespace emu {

BoardPort::BoardPort(board::Board& board, unsigned flash_miss_extra, ExecutionObserver* observer)
    : board_(board), flash_(flash_miss_extra), observer_(observer) {
  flash_.configure(board.flash_acr());
}

void tell(ExecutionObserver& observer, const Observed& event) {
  switch (event.kind) {
    case Observed::Block: observer.block(event.block); break;
    case Observed::Repeated: observer.repeated(event.first, event.second); break;
    // The shared field is 64 bits wide because other kinds keep cycles in it; a stall's offset is
    // narrowed to 32.
    case Observed::Stalled: observer.stalled(event.first, static_cast<std::uint32_t>(event.second)); break;
    case Observed::Entered: observer.exception_entered(event.entry); break;
    case Observed::Returned:
      observer.exception_returned(static_cast<int>(event.first), event.second, event.moment);
      break;
    case Observed::Reset: observer.reset(event.moment); break;
  }
}

}  // namespace emu
