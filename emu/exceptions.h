// Exceptions as the Cortex-M4 takes them, on a CPU model that runs handlers in thread mode: entry with
// its frame, EXC_RETURN and the 12-cycle cost, return and tail-chaining, and the faults that end a run
// (what the chip would do next is sit in Default_Handler). Also the names of the STM32F405/407
// exceptions, for the messages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/chip/exception_timing.h"
#include "emu/engine.h"
#include "emu/memory.h"
#include "emu/run_control.h"
#include "emu/time_keeper.h"

namespace emu {

inline constexpr int kHardFault = 3;
inline constexpr int kSvCall = 11;
inline constexpr int kFirstInterrupt = 16;  // exception number of IRQ 0
inline constexpr int kInterruptLines = 82;

// "HardFault (vector 3)", "IRQ 55 TIM7 (vector 71)", "reserved vector 7".
std::string exception_name(int exception);

class ExceptionModel {
 public:
  ExceptionModel(BoardPort& port, Engine& engine, Memory& memory, TimeKeeper& time, RunControl& run);

  // At the start of the block at `return_address`, with an exception due: true when it has been
  // entered (or refused with a fault), false when it is masked.
  bool enter(std::uint32_t return_address);
  // At a block start with none entered: a tail-chained handler went away after all, so the return was
  // an ordinary one.
  void settle_tail_chain() {
    if (!tail_chained_) return;
    tail_chained_ = false;
    time_.spend(board::kExceptionReturnCycles - board::kTailChainCycles);
  }
  // The core starts again from the vector table (a reset of the chip): no exception is active.
  void restart() {
    active_.clear();
    tail_chained_ = false;
  }
  // The code at [address, address + length) has changed: no hooked return site stays there.
  void forget_return_sites(std::uint32_t address, std::uint32_t length);
  // Where the vectors of exceptions with no handler of their own lead.
  std::uint32_t default_handler = kNoAddress;
  // Whether a debugger stops before the instruction at an address (a breakpoint, a step; looked at
  // only while the time keeper says a debugger watches): a hooked return site there leaves its `bx lr` to
  // run, since the engine calls no later hook of an instruction once one has moved the PC.
  std::function<bool(std::uint32_t)> debugger_stops_at;
  // The innermost exception entered and not returned, 0 in thread mode.
  int active() const { return active_.empty() ? 0 : active_.back(); }
  bool tail_chained() const { return tail_chained_; }

  // A fault of the instruction at `pc` (which the CPU model keeps exact for these) is taken as the chip
  // takes it, as HardFault (UsageFault, off at reset, escalates to it), when that has a handler of its
  // own and is not the handler running: true then, the frame returning to the faulting instruction.
  bool take_usage_fault(std::uint32_t pc);

  // From the engine.
  void on_cpu_exception(std::uint32_t intno);
  bool on_bad_access(BadAccess access, std::uint32_t address, int size);
  void reached_default_handler();

 private:
  void take(int exception, std::uint32_t return_address);
  void supervisor_call(std::uint32_t next);
  bool has_handler(int exception) const;
  void exception_return(std::uint32_t exc_return, std::uint32_t sp);
  void watch_return_site();
  void on_return_site(std::uint32_t address);
  void cpu_fault(std::uint32_t intno);

  BoardPort& port_;
  const board::Board& board_;  // the port's, to look at
  Engine& engine_;
  Memory& memory_;
  TimeKeeper& time_;
  RunControl& run_;
  std::vector<int> active_;    // exceptions entered and not returned, innermost last
  bool tail_chained_ = false;  // a handler returned straight into the next: its entry is paid for
  struct ReturnSite {
    std::uint32_t address;
    Engine::Hook hook;
  };
  std::vector<ReturnSite> return_sites_;  // `bx lr` instructions a handler has returned by
  // Read on exception entry: the frame's registers but the PC (the return address is the block's
  // start), then SP and PRIMASK.
  RegisterSet<9> entry_;
  RegisterSet<10> leave_;  // written on return: the frame's registers, SP and the IT state
};

}  // namespace emu
