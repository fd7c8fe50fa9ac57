// The core's time against the board's: each block's cycles charged as it starts (its instructions, the
// flash delays the accelerator adds, the refill of the branch before it), the board run on as far as
// the core has gone when it must be looked at (its next event, a peripheral access, at most
// kLongestStretch), each peripheral access placed at its own instruction, and the idle iterations of a
// block that loops on itself counted without being run. The one conversion from board ticks to core
// cycles is here (cycles_until); the board converts cycles to ticks as it runs them. It acts on the board
// and the flash interface only through the port.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "board/board.h"
#include "emu/block_cache.h"
#include "emu/board_port.h"
#include "emu/core.h"
#include "emu/peripheral_bus.h"

namespace emu {

class Engine;
class RunControl;

class TimeKeeper {
 public:
  TimeKeeper(board::Board& board, Engine& engine, RunControl& run, const CoreOptions& options);

  // The one way to the board and the flash interface (the time keeper's, and the exception model's and
  // the debug control's through it).
  BoardPort& port() { return port_; }

  // ---- at a block start, in this order -------------------------------------------------------
  // The block that has just run is paid for.
  void close_block() {
    pending_ += static_cast<std::int64_t>(running_cycles_);
    block_start_ += running_cycles_;
    running_cycles_ = 0;
  }
  // The branch into `block` costs its refill if taken; a repeat of an idle loop skips its iterations.
  void open_block(std::uint32_t address, std::uint32_t size, const CachedBlock& block);
  bool board_due() const { return pending_ >= budget_; }  // the board must be run and looked at
  void start_block(std::uint32_t address, const CachedBlock& block);

  // ---- cycles --------------------------------------------------------------------------------
  // The block or exception step now running costs `cycles` more.
  void charge(std::uint64_t cycles) {
    running_cycles_ += cycles;
    count(cycles);
  }
  // Cycles the core ran before the block now starting.
  void spend(std::uint64_t cycles) {
    pending_ += static_cast<std::int64_t>(cycles);
    block_start_ += cycles;
    count(cycles);
  }
  // The exception whose handler the cycles are counted to from now on (0: none).
  void set_exception(int exception) { exception_ = exception; }
  // A flash read of a vector through the data side.
  unsigned read_flash_data(std::uint32_t address) { return port_.read_flash_data(address); }
  // After exception entry or return: the next block follows no branch and repeats no loop.
  void exception_step_done() {
    last_end_ = BlockEnd::Straight;
    last_block_ = kNoAddress;
    recheck_exception();
  }
  // As a handler returns: when its return reaches the board's next look, the board goes to it first.
  void catch_up_for_return();

  // ---- the board -----------------------------------------------------------------------------
  // The board catches up with the cycles the core has run (none when a posted store put it ahead).
  void run_board() {
    if (pending_ > 0) {
      port_.run_cycles(static_cast<std::uint64_t>(pending_));
      pending_ = 0;
    }
  }
  // After the board has moved or been changed: its pending exception, its stop, the next budget.
  void refresh();
  bool exception_due() const { return exception_due_; }
  void recheck_exception() { set_exception_due(port_.board().pending_exception() != 0); }
  void set_exception_due(bool due) { exception_due_ = due; }
  void touch_board() { board_touched_ = true; }

  // At a block start after a reset of the chip (refresh() has seen one pending and brought the block
  // start to the board): the board through the chip's hold in reset, and nothing of the core's last
  // block, branch or bus transfers carried over. False when the board stopped first (the core then still
  // has to restart).
  bool restart_core();

  // Peripheral loads and stores, from the engine, placed at their instruction's time.
  std::uint32_t device_read(std::uint32_t address, unsigned size);
  void device_write(std::uint32_t address, std::uint32_t value, unsigned size);

  // ---- stopping between blocks ---------------------------------------------------------------
  // From any thread: the next block start looks at the board and stops there.
  void request_halt() { halt_requested_.store(true, std::memory_order_relaxed); }
  void cancel_halt() { halt_requested_.store(false, std::memory_order_relaxed); }
  bool halt_requested() const { return halt_requested_.load(std::memory_order_relaxed); }
  // Now: the block start that comes next stops (a watchpoint was hit), even with the board ahead of
  // the core after a posted store.
  void halt_at_next_block() {
    halt_requested_ = true;
    budget_ = kHaltBudget;
  }
  // The block that started last, where a halt stands; forgotten, as the resumed hook is no repeat.
  std::uint32_t take_last_block() { return std::exchange(last_block_, kNoAddress); }
  std::uint32_t last_block() const { return last_block_; }
  std::uint32_t last_block_size() const { return last_block_size_; }

  const CoreStats& stats() const { return stats_; }
  // While a debugger watches (a step, breakpoints, watchpoints, a run to a position), idle loops run
  // iteration by iteration (the same run, every instruction reachable) and no ticks are skipped.
  void set_debugger_watching(bool watching) { debugger_watching_ = watching; }
  bool debugger_watching() const { return debugger_watching_; }

  // ---- for the tick wait ---------------------------------------------------------------------
  // The block now opening repeats the idle loop that ran last (open_block has seen it).
  bool waiting() const { return waiting_; }
  bool caught_up() const { return pending_ == 0; }  // the board stands where the core does
  // What skipping ticks advances.
  struct Skippable {
    CoreStats& stats;
    std::uint64_t& cycle;
    const PeripheralBuses& buses;
    const std::atomic<bool>& halt_requested;
  };
  Skippable skippable() { return {stats_, block_start_, buses_, halt_requested_}; }

  // ---- the run's observer --------------------------------------------------------------------
  ExecutionObserver* observer() const { return port_.observer(); }
  // Now: the cycles counted so far and the virtual time where the block's charged cycles end.
  Moment now() const { return moment(pending_ + static_cast<std::int64_t>(running_cycles_)); }
  void count_exception_taken(int exception) { stats_.exceptions[exception].taken += 1; }

 private:
  // Upper bound of the virtual time run without looking at the board (which matters only when it has
  // nothing scheduled at all while the firmware idles).
  static constexpr board::Ticks kLongestStretch = board::ms(1);
  // The budget of a halt: whatever the board's lead, the next block start looks at it.
  static constexpr std::int64_t kHaltBudget = std::numeric_limits<std::int64_t>::min();

  void count(std::uint64_t cycles) {
    stats_.cycles += cycles;
    if (exception_ != 0) stats_.exceptions[exception_].cycles += cycles;
  }
  void settle_branch(std::uint32_t address, const CachedBlock& block);
  std::uint64_t flash_delays(const CachedBlock& block);
  void skip_repeats(std::uint32_t address, const CachedBlock& block);
  std::uint64_t cycles_until(board::Ticks when);
  void place_access(std::uint32_t address, bool write);
  const BusAccess* placed_access(std::uint32_t address, bool write, unsigned& element);
  std::uint32_t first_address(const BusAccess& access);
  void advance_board_to(std::uint64_t cycle);
  [[gnu::cold, gnu::noinline]] void board_stopped();  // off the paths taken at every block
  Moment moment(std::int64_t past_board) const;       // `past_board` cycles after the board's time
  [[gnu::cold, gnu::noinline]] void report_block(std::uint32_t address, const CachedBlock& block);
  [[gnu::cold, gnu::noinline]] void report_stall(std::uint64_t cycles, const BusAccess* access);

  BoardPort port_;
  Engine& engine_;
  RunControl& run_;
  const bool skip_idle_loops_;
  bool waiting_ = false;
  bool debugger_watching_ = false;
  const std::function<void(const BoardAccess&)> on_board_access_;

  // Core cycles at the start of the block now running, and how far the board is behind them (below 0
  // when a peripheral access inside the block has taken it further).
  std::uint64_t block_start_ = 0;
  std::int64_t pending_ = 0;
  std::int64_t budget_ = 0;           // cycles the board can go without being told
  std::uint64_t running_cycles_ = 0;  // cost of the block now running, charged at the next block start
  // The block now running: its flash delays up to each of its flash reads, the bus stalls so far and
  // the first of its bus accesses not yet made.
  const CachedBlock* running_ = nullptr;
  std::vector<std::uint64_t> flash_delay_;
  std::uint64_t bus_stalls_ = 0;
  std::size_t next_access_ = 0;
  // How the last block ended, settled when the next one starts (its analysis may be gone by then).
  BlockEnd last_end_ = BlockEnd::Straight;
  std::uint32_t fall_through_ = kNoAddress;
  Refill last_refill_;
  PeripheralBuses buses_;
  const board::ClockTree& clocks_;  // the board's, as the RCC registers set them
  bool exception_due_ = false;
  int exception_ = 0;

  std::uint32_t last_block_ = kNoAddress;
  std::uint32_t last_block_size_ = 0;
  bool board_touched_ = false;  // by the block that ran last

  std::atomic<bool> halt_requested_{false};  // by request_halt() or a watchpoint
  CoreStats stats_;
};

}  // namespace emu
