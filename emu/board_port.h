// The one way the core acts on the board and the flash interface: every call that changes either (time
// run, a load or store, an exception entered or returned, an instruction fetch or a literal read), and
// every event told to the run's observer, is made here and told to the recorder, if one records. The
// time keeper owns the port and the flash interface in it; it, the exception model and the debug control
// reach the board only through the port (and see it only as const besides), so that none of them can make
// such a call unrecorded: a fast path that replays what was recorded (emu/wait_skipper.h) sees exactly
// what the core did.
#pragma once

#include <cstdint>

#include "board/board.h"
#include "emu/execution_observer.h"
#include "emu/flash_accelerator.h"
#include "emu/memory_map.h"

namespace emu {

// A call of the core on the board or the flash interface, as the port makes them.
struct PeriodCall {
  enum Kind : std::uint8_t { Run, Read, Write, Entered, Returned, Fetch, Data, Restart };
  Kind kind = Run;
  unsigned size = 0;          // Read, Write; Returned: 1 when another exception was due
  std::uint32_t address = 0;  // Read, Write, Fetch, Data; the exception of Entered and Returned
  std::uint64_t value = 0;    // the cycles of Run; the value read or written; the core cycle of Fetch
  bool operator==(const PeriodCall&) const = default;
};

// What the core told the run's observer, as the port tells it.
struct Observed {
  enum Kind : std::uint8_t { Block, Repeated, Stalled, Entered, Returned, Reset };
  Kind kind = Block;
  BlockRun block;            // Block
  ExceptionEntry entry;      // Entered
  std::uint64_t first = 0;   // Repeated: the times; Stalled: the cycles; Returned: the exception
  std::uint64_t second = 0;  // Repeated, Stalled (the offset), Returned: the cycles
  Moment moment;             // Returned, Reset
};
// Tells `observer` of `event` (the port, and a replay of recorded events).
void tell(ExecutionObserver& observer, const Observed& event);

// Told of the port's calls and events while recording() holds.
class CallRecorder {
 public:
  bool recording() const { return recording_; }
  virtual void record(const PeriodCall& call) = 0;
  virtual void record(const Observed& event) = 0;

 protected:
  ~CallRecorder() = default;
  void set_recording(bool on) { recording_ = on; }

 private:
  bool recording_ = false;
};

class BoardPort {
 public:
  // The flash interface set up from the board's FLASH_ACR, and kept so as the firmware writes it.
  BoardPort(board::Board& board, unsigned flash_miss_extra, ExecutionObserver* observer);

  const board::Board& board() const { return board_; }
  const FlashAccelerator& flash() const { return flash_; }
  ExecutionObserver* observer() const { return observer_; }
  void record_to(CallRecorder* recorder) { recorder_ = recorder; }
  // For a wait skipper, which replays recorded calls on the board and the flash interface itself.
  struct Replay {
    board::Board& board;
    FlashAccelerator& flash;
  };
  Replay replay_access() { return {board_, flash_}; }

  void run_cycles(std::uint64_t cycles) {
    record({PeriodCall::Run, 0, 0, cycles});
    board_.run_cycles(cycles);
  }
  std::uint32_t read(std::uint32_t address, unsigned size) {
    const std::uint32_t value = board_.read(address, size);
    record({PeriodCall::Read, size, address, value});
    return value;
  }
  void write(std::uint32_t address, std::uint32_t value, unsigned size) {
    record({PeriodCall::Write, size, address, value});
    board_.write(address, value, size);
    if ((address & ~3u) == kFlashAcr) flash_.configure(board_.flash_acr());
  }
  // What a read would return, for a debugger: nothing changes, nothing is recorded.
  std::uint32_t peek(std::uint32_t address, unsigned size) { return board_.peek(address, size); }

  void exception_entered(int exception) {
    board_.exception_entered(exception);
    record({PeriodCall::Entered, 0, static_cast<std::uint32_t>(exception), 0});
  }
  // Whether another exception is due and taken at once: none while masked() (PRIMASK, asked only then).
  template <typename Masked>
  bool exception_returned(int exception, Masked masked) {
    board_.exception_returned(exception);
    const bool next = board_.pending_exception() != 0 && !masked();
    record({PeriodCall::Returned, next ? 1u : 0u, static_cast<std::uint32_t>(exception), 0});
    return next;
  }

  // The core starts again from the vector table after the board's reset: the board run through the
  // chip's hold in reset (to a stop, if one comes first: false then, and the core still to restart), the
  // chip the core's again and the flash interface as the reset leaves it.
  bool restart_core() {
    record({PeriodCall::Restart, 0, 0, 0});
    board_.pass_reset_hold();
    if (board_.held_in_reset()) return false;
    board_.core_restarted();
    flash_.reset(board_.flash_acr());
    return true;
  }

  // The flash interface's delay for an instruction fetch of `address` at core cycle `at`.
  unsigned fetch(std::uint32_t address, std::uint64_t at) {
    record({PeriodCall::Fetch, 0, address, at});
    return flash_.fetch(address, at);
  }
  // ... and for a read through its data side.
  unsigned read_flash_data(std::uint32_t address) {
    record({PeriodCall::Data, 0, address, 0});
    return flash_.read_data(address);
  }

  // Tells the run's observer (there must be one).
  void observe(const Observed& event) {
    tell(*observer_, event);
    if (recording()) [[unlikely]]
      recorder_->record(event);
  }

 private:
  bool recording() const { return recorder_ != nullptr && recorder_->recording(); }
  void record(const PeriodCall& call) {
    if (recording()) [[unlikely]]
      recorder_->record(call);
  }

  board::Board& board_;
  FlashAccelerator flash_;
  ExecutionObserver* const observer_;
  CallRecorder* recorder_ = nullptr;
};

}  // namespace emu
