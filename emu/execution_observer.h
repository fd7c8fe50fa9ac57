// What the emulated core tells an observer of a run as it goes: the blocks it runs with each
// instruction's modelled cycles, the bus stalls within them, and the exceptions it enters and leaves.
// Coverage, the cycle profile and the run metrics are built from these events alone. A core with no observer
// makes none of these calls; one with an observer tells it only of the blocks it asked for (observes()), so
// that a cheap observer keeps the run fast.
#pragma once

#include <cstdint>
#include <span>

#include "board/time.h"
#include "emu/isa/thumb.h"

namespace emu {

// When something happens: core cycles since reset, the virtual time and the core clock then.
struct Moment {
  std::uint64_t cycle = 0;
  board::Ticks at = 0;
  std::uint64_t hz = 0;
};

// A translated block about to run: once, or (repeated()) an idle loop's iterations at once.
struct BlockRun {
  std::uint32_t address = 0;            // its code came with observes()
  std::span<const std::uint8_t> costs;  // each instruction's cycles, without flash and bus stalls
  std::uint64_t flash_cycles = 0;       // waiting for flash, over the whole block
  BlockEnd end = BlockEnd::Straight;    // how it ends: a conditional branch, taken or not, or not
  std::uint32_t sp = 0;                 // at its start
  Moment start;
};

struct ExceptionEntry {
  int exception = 0;              // 16 + IRQ for interrupts
  std::uint32_t handler = 0;      // the first instruction
  std::uint32_t frame = 0;        // SP once the frame is stacked
  std::uint32_t interrupted = 0;  // the return address
  std::uint64_t cycles = 0;       // of the entry: stacking (none when tail-chained) and the vector read
  board::Ticks requested = 0;     // when the exception became pending (and enabled)
  Moment handler_start;           // the handler's first instruction
};

class ExecutionObserver {
 public:
  virtual ~ExecutionObserver() = default;
  // Asked once per translated block, with its code as fetched (empty outside flash and RAM): whether
  // its runs are to be reported (block(), and for it repeated() and stalled()). The cycles the core
  // counts between two events and that no event carries (the refill of a taken branch, a block's
  // stalls past its end) belong to the block reported last; the next block's address tells whether
  // its branch was taken.
  virtual bool observes(std::uint32_t address, std::span<const std::uint8_t> code) = 0;
  virtual void block(const BlockRun& run) = 0;
  // The block reported last ran `times` more times back to back, `cycles` in all, looping to itself;
  // where the last of them went, the next event tells, as it would after a block.
  virtual void repeated(std::uint64_t times, std::uint64_t cycles) = 0;
  // The block reported last waited `cycles` for a peripheral bus, in the instruction that starts
  // `offset` cycles into the block.
  virtual void stalled(std::uint64_t cycles, std::uint32_t offset) = 0;
  virtual void exception_entered(const ExceptionEntry& entry) = 0;
  // The innermost exception returned, its return costing `cycles`, done at `end`.
  virtual void exception_returned(int exception, std::uint64_t cycles, Moment end) = 0;
  // The chip was reset while the run went on (its pin, the firmware's own request, a power cycle): at
  // `at` the core starts again from the vector table, leaving the handlers and calls it was in; its
  // cycles and virtual time go on.
  virtual void reset(Moment at) = 0;
};

}  // namespace emu
