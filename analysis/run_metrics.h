// The figures of a run that a limit can hold: how much of the core each interrupt handler takes (over
// the run and over its busiest millisecond), the longest stretch with interrupts masked, the worst
// latency from an interrupt's request to its handler's first instruction, the deepest stack and the
// function there. MetricsRecorder gathers them from the core's events, asking only for the blocks
// that lower SP or mask interrupts, so that a run with it stays fast.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/function_table.h"
#include "board/time.h"
#include "emu/execution_observer.h"

namespace analysis {

// The stack the linker script reserves: [bottom, top).
struct StackRegion {
  std::uint32_t bottom = 0, top = 0;
};

// The object the image's initial SP points just past (the stack the linker script places); without
// one, the region is unknown below the top: [RAM start, initial SP).
StackRegion stack_region(const emu::ElfImage& image);

struct HandlerLoad {
  int exception = 0;
  std::uint64_t taken = 0;
  std::uint64_t cycles = 0;        // entry, handler and return, less the handlers that pre-empted it
  double share = 0;                // of all the run's cycles
  double busiest_share = 0;        // of the cycles of its busiest millisecond
  board::Ticks busiest_at = 0;     // that millisecond's start
  board::Ticks worst_latency = 0;  // request to first instruction
  std::uint64_t longest = 0;       // cycles of its longest run
};

struct RunMetrics {
  std::uint64_t cycles = 0;
  std::vector<HandlerLoad> handlers;  // each exception taken, by number
  HandlerLoad all_interrupts;         // exception 0: the handlers together
  std::uint64_t longest_masked = 0;   // cycles with PRIMASK set (CPSID i to CPSIE i)
  board::Ticks worst_latency = 0;
  int worst_latency_exception = 0;
  std::optional<std::uint32_t> lowest_sp;
  StackRegion stack;
  std::uint32_t stack_used = 0;  // bytes below the region's top
  std::string deepest_function;  // running at the lowest SP
  unsigned readings = 0;
  std::optional<std::uint64_t> cycles_per_reading;
};

class MetricsRecorder : public emu::ExecutionObserver {
 public:
  MetricsRecorder(const FunctionTable& functions, StackRegion stack) : functions_(functions), stack_(stack) {}

  bool observes(std::uint32_t address, std::span<const std::uint8_t> code) override;
  void block(const emu::BlockRun& run) override;
  void repeated(std::uint64_t, std::uint64_t) override {}
  void stalled(std::uint64_t, std::uint32_t) override {}
  void exception_entered(const emu::ExceptionEntry& entry) override;
  void exception_returned(int exception, std::uint64_t cycles, emu::Moment end) override;
  void reset(emu::Moment at) override;

  // The figures once the run is over: `cycles` counted by the core,
  // `readings` lines on the serial port.
  RunMetrics metrics(std::uint64_t cycles, unsigned readings) const;

 private:
  // What a block does to SP and the mask, worked out once.
  struct Effects {
    bool notable = false;
    std::int32_t lowest = 0;                            // SP offset at its deepest, from the start
    std::uint32_t deepest = 0;                          // the instruction after which SP is there
    std::vector<std::pair<std::uint32_t, bool>> masks;  // instruction index, masks (else unmasks)
  };
  struct Active {
    int exception;
    std::uint64_t start;  // cycle of the entry's first cycle
    board::Ticks at;
    std::uint64_t hz;
    std::uint64_t nested = 0;  // cycles of the handlers that pre-empted it
  };
  struct Window {
    board::Ticks start = 0;
    std::uint64_t cycles = 0;
  };
  void learn(std::uint32_t address, std::span<const std::uint8_t> code);
  void deeper(std::uint32_t sp, const std::string& where);
  void count(HandlerLoad& load, Window& window, const Active& active, std::uint64_t cycles);

  const FunctionTable& functions_;
  StackRegion stack_;
  std::unordered_map<std::uint32_t, Effects> effects_;
  std::vector<Active> active_;
  std::vector<HandlerLoad> loads_ = std::vector<HandlerLoad>(16 + 82);
  std::vector<Window> windows_ = std::vector<Window>(16 + 82);
  HandlerLoad all_;
  Window all_window_;
  std::optional<std::uint32_t> lowest_sp_;
  std::string deepest_;
  std::optional<std::uint64_t> masked_since_;
  std::uint64_t longest_masked_ = 0;
  board::Ticks worst_latency_ = 0;
  int worst_latency_exception_ = 0;
};

}  // namespace analysis
