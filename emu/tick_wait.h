// Waiting on a periodic tick, many periods at once.
//
// A core that polls memory in a loop of one block while a basic timer interrupts it every period,
// whose handler only reads the timer's and other unchanging registers and advances a word in RAM (the
// counted word), goes through the same period again and again: the same path, the same accesses at
// the same places in the period, the same registers but those the loop loads from the counted word.
// At each period boundary (the core at the loop's start, the board caught up, the interrupt due) the
// period that just ended is checked against the one before: the core's time-keeping state (flash
// accelerator, buses) the same relative to the period's start, the board's next update of the timer
// as far ahead, and the period itself run again on the wait interpreter from the registers and RAM
// as they stood at its start, with the values the board gave it, must give exactly the registers
// and RAM the emulator left, and show that nothing it decides depends on the counted word but the
// loop's exit. Then the following periods are alike as long as the loop goes on with the counted
// word's next values and nothing else on the board is due: they are not run but replayed to the
// board call for call (so the board goes through exactly what it would have), the core's counters
// and clock advanced by as many periods, and the last period's registers and RAM written back.
//
// A period that does anything else (another interrupt, a store to a peripheral other than writing
// what it wrote before, code outside the interpreter's set, code in RAM) is simply run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "board/board.h"
#include "emu/core.h"
#include "emu/flash_accelerator.h"
#include "emu/peripheral_bus.h"
#include "emu/wait_interpreter.h"

namespace emu {

// A call of the core on the board, as a period makes them.
struct BoardCall {
  enum Kind : std::uint8_t { Run, Read, Write, Entered, Returned };
  Kind kind = Run;
  unsigned size = 0;
  std::uint32_t address = 0;  // Read, Write; the exception of Entered and Returned
  std::uint64_t value = 0;    // the cycles of Run; the value read or written
  bool operator==(const BoardCall&) const = default;
};

struct CoreRegisters {
  Machine machine;
  std::uint32_t xpsr = 0;
};

// What a tick wait reads and advances of the core.
struct TickWaitCore {
  board::Board& board;
  CoreStats& stats;
  std::uint64_t& cycle;  // core cycles at the start of the block now starting
  FlashAccelerator& flash;
  PeripheralBuses& buses;
  std::span<std::uint8_t> ram;         // SRAM from kRamBase
  std::uint32_t ram_in_use;            // bytes of it the image uses (from kRamBase)
  std::span<const std::uint8_t> code;  // flash from kFlashBase
  const std::atomic<bool>& halt_requested;
  std::function<CoreRegisters()> read_registers;
  // r0-r12, LR and the flags; SP and PC stay.
  std::function<void(const CoreRegisters&)> write_registers;
  // A replayed period went otherwise than the one it copies (which the proof rules out): the run ends.
  std::function<void(const std::string&)> diverged;
};

class TickWait {
 public:
  explicit TickWait(TickWaitCore core) : core_(std::move(core)) {}

  // The core stands at the start of the block [loop, loop + loop_size), which it has just run
  // through and which loops to itself polling memory, with the board caught up and `exception` due
  // through `vector`. Returns true when periods were skipped: the core stands at a later boundary
  // and must look at the board again.
  bool at_boundary(std::uint32_t loop, std::uint32_t loop_size, int exception, std::uint32_t vector);

  // The board calls between two boundaries, for the period under way.
  bool recording() const { return open_.has_value(); }
  void record(const BoardCall& call) {
    if (trace_.size() < kLongestTrace) {
      trace_.push_back(call);
    } else {
      open_.reset();
    }
  }
  // Something not made of board calls happened (a debugger, a stop): no period to compare.
  void interrupt() { open_.reset(); }

 private:
  // A period covers the ticks until the timer's next update is as far ahead again (the core's
  // entries drift against the updates by a few cycles per tick, round a short cycle).
  static constexpr unsigned kLongestPeriod = 32;
  static constexpr std::size_t kLongestTrace = 16 * kLongestPeriod;

  struct Boundary {
    std::uint32_t loop = 0, loop_size = 0, vector = 0;
    int exception = 0;
    CoreRegisters registers;
    std::vector<std::uint8_t> ram;  // the RAM in use
    CoreStats stats;
    std::uint64_t cycle = 0;
    board::Ticks now = 0, update_in = 0;  // the board's time and its next event's distance
    FlashAccelerator::Position flash;
    std::uint64_t core_hz = 0;
  };
  // A period as the interpreter ran it.
  struct Period {
    Machine end;
    std::vector<std::pair<std::uint32_t, Traced>> written;  // RAM bytes, in the order first written
    std::set<std::uint32_t> read_first;                     // RAM bytes read before written
    std::vector<std::uint32_t> counts;  // the counted word after each tick's handler, less the count
    bool loop_goes_on = false;          // after every tick, with the registers at the end as at the start
    bool loop_reads_written = false;    // a loop pass read a byte the period wrote (not the counted word)
    bool counted_moves_by_constant = false;  // the counted word was last stored as itself plus a constant
  };
  // What the proof found: the period's board calls, what it adds to the core's statistics and clock,
  // and the counted word.
  struct Proof {
    std::vector<BoardCall> trace;
    unsigned ticks = 0;
    CoreStats per_period;
    std::uint64_t cycles = 0;
    board::Ticks duration = 0;
    std::optional<std::uint32_t> counted;
    std::vector<std::uint32_t> counts;
  };

  Boundary capture(std::uint32_t loop, std::uint32_t loop_size, int exception, std::uint32_t vector) const;
  std::optional<Proof> prove(const Boundary& start, const Boundary& end);
  // A period of `ticks` ticks from `start` on the interpreter, with `ram` as the RAM in use and the
  // counted word holding `count`; empty where it cannot be followed.
  std::optional<Period> interpret(const Boundary& start, std::span<const std::uint8_t> ram,
                                  std::optional<std::uint32_t> counted, std::uint32_t count,
                                  const std::vector<BoardCall>& trace, unsigned ticks) const;
  bool take_interrupt(Machine& m, const InterpreterMemory& view, const Boundary& start) const;
  bool loop_goes_on(const Boundary& at, std::uint32_t counted, std::uint32_t count) const;
  bool alike_from(const Boundary& at, const Proof& proof, std::uint32_t count) const;
  void skip(const Boundary& at, const Proof& proof);
  bool replay(const std::vector<BoardCall>& trace, int exception);

  TickWaitCore core_;
  std::optional<Boundary> open_;  // the boundary the period under way started at
  std::vector<BoardCall> trace_;  // the board calls since
  unsigned ticks_ = 0;            // the boundaries since
  std::set<std::pair<std::uint32_t, std::uint32_t>> unsupported_;  // (loop, vector) the interpreter cannot follow
};

}  // namespace emu
