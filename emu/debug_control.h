// A debugger's hold on the core between runs: breakpoints and the single step as code hooks, which
// stop before their instruction with the PC exact (only the code they are in is translated anew, so a
// breakpoint costs nothing until hit); watchpoints on RAM through one memory hook fitted to them; a halt
// asked for from another thread; and the registers and memory as a debugger reads and writes them. The board
// sees only time standing still.
//
// A code hook's instruction has had its block counted already, so the block hook that resuming there
// brings is passed over (passes_over). A halt request or a watchpoint hit lowers the time keeper's
// budget, so that the next block start looks at the board and stops there, before the block is
// counted; the hook that resuming brings then counts it as it would have.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "board/board.h"
#include "emu/block_cache.h"
#include "emu/core.h"
#include "emu/engine.h"
#include "emu/exceptions.h"
#include "emu/memory.h"
#include "emu/run_control.h"
#include "emu/time_keeper.h"

namespace emu {

class DebugControl {
 public:
  DebugControl(BoardPort& port, Engine& engine, Memory& memory, TimeKeeper& time, ExceptionModel& exceptions,
               RunControl& run);

  // Steps since power-up, where the core stands: instructions as counted (those an IT block skips
  // too) and exception entries, so that a step adds one. The same run gives the same positions
  // whatever stops it made.
  std::uint64_t position() const;
  // Runs stop at a block start before passing `position` (none: kNoLimit), idle loops unskipped.
  static constexpr std::uint64_t kNoLimit = ~0ull;
  void limit_to(std::uint64_t position);
  bool limited() const { return limit_ != kNoLimit; }
  void check_limit(const CachedBlock& block);
  // Runs stop at the first block start at or past `position` (none: kNoLimit), idle loops and tick
  // waits passed as always, so that they may stop well past it.
  void halt_past(std::uint64_t position);
  bool past_halt() const { return time_.stats().instructions >= halt_past_; }
  // Stopped inside a block (at an instruction hook): resuming runs the rest of it unchecked.
  bool inside_block() const { return uncounted_ != 0; }

  // A run or a step (with the instruction hook on) starts at run.resume_at.
  void set_stepping(bool on);
  bool stepping() const { return stepping_; }
  // At a block start while stepping: the step stops there unless the block is where it starts.
  void enter_block(std::uint32_t address);
  // A breakpoint, watchpoint, step or position limit could stop the core somewhere.
  bool watching() const { return !breakpoints_.empty() || !watchpoints_.empty() || stepping_ || limited(); }
  void prepare_resume();
  // At a block start: true for the hook that resuming inside an already counted block brings. Any
  // other block start is past the block a stop stood inside.
  bool passes_over(std::uint32_t address) {
    if (address != resume_marker_) [[likely]] {
      uncounted_ = 0;
      return false;
    }
    resume_marker_ = kNoAddress;
    return true;
  }
  // The core starts again from the vector table (a reset): no stop stands inside a block.
  void restarted() {
    uncounted_ = 0;
    resume_marker_ = kNoAddress;
  }
  // The time keeper has a halt requested at this block start.
  [[gnu::cold, gnu::noinline]] void halt_at_block_start();
  // At a block start, after an exception entry there would have been: true when a breakpoint stops
  // here, before the block is counted, as every stop at a block start is (so that a stop at a
  // position shows the same cycles and board however the core came to stop there).
  bool has_breakpoints() const { return !breakpoints_.empty(); }
  [[gnu::cold, gnu::noinline]] bool breaks_at_block_start(std::uint32_t address);

  void add_breakpoint(std::uint32_t address);
  void remove_breakpoint(std::uint32_t address);
  bool add_watchpoint(std::uint32_t address, std::uint32_t length, Access access);
  void remove_watchpoint(std::uint32_t address, std::uint32_t length, Access access);
  std::uint32_t read_register(Register r);
  void write_register(Register r, std::uint32_t value);
  bool debug_read(std::uint32_t address, std::span<std::uint8_t> bytes);
  bool debug_write(std::uint32_t address, std::span<const std::uint8_t> bytes);

 private:
  struct Watchpoint {
    std::uint32_t address, length;
    Access access;
  };
  struct WatchHook {
    std::uint32_t first = 0xFFFFFFFF, last = 0;
    bool reads = false, writes = false;  // neither: no hook
    Engine::Hook hook = 0;
    bool operator==(const WatchHook& o) const {
      return first == o.first && last == o.last && reads == o.reads && writes == o.writes;
    }
  };
  void fit_watch_hook();
  void watch_each_instruction(bool on);
  void after_access(std::uint32_t address);
  void retranslate_all_code();
  void hook_memory_for_good();
  void on_breakpoint(std::uint32_t address);
  void on_step(std::uint32_t address);
  void on_watch(bool write, std::uint32_t address, unsigned size);
  void stop_before(std::uint32_t address, RunResult result);
  bool inside_it_block(std::uint32_t address) const;
  std::uint32_t peripheral_access(std::uint32_t address, std::uint32_t left, std::uint8_t* bytes, bool write);

  BoardPort& port_;
  Engine& engine_;
  Memory& memory_;
  TimeKeeper& time_;
  ExceptionModel& exceptions_;
  RunControl& run_;

  std::uint64_t entries() const;
  std::optional<RunResult>
      pending_stop_;  // at the next block start: a watchpoint's, a breakpoint's in an IT block
  std::uint64_t limit_ = kNoLimit;
  std::uint64_t halt_past_ = kNoLimit;  // in instructions: entries only bring a position sooner
  std::uint32_t uncounted_ = 0;         // instructions of the counted block not run, at a stop inside it
  // After a stop before an instruction whose block has been counted already, the hook that its
  // resumption brings is not a new block.
  std::uint32_t resume_marker_ = kNoAddress;
  std::uint32_t step_over_ = kNoAddress;  // the breakpoint the core resumes at is not hit again
  std::map<std::uint32_t, Engine::Hook> breakpoints_;
  std::vector<Watchpoint> watchpoints_;
  WatchHook watch_hook_;
  bool memory_hooked_ = false;
  Engine::Hook step_hook_ = 0;
  Engine::Hook after_access_hook_ = 0;  // while a watchpoint is set
  bool stepping_ = false;
  static constexpr std::size_t kMostSteppedBlocks = 4096;
  std::vector<std::uint32_t> stepped_blocks_;  // translated with the instruction hook
  std::uint32_t step_from_ = kNoAddress;
  bool step_started_ = false;
};

}  // namespace emu
