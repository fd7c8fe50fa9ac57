// Where a fast path for waits on a periodic tick plugs into the core (emu/fast/ builds one: the tick
// wait). The core calls it at each boundary of such a wait (the start of a block that loops to itself,
// the board caught up, an interrupt due) with what it knows there; the skipper decides whether it may
// skip ticks from there, and records the core's calls on the board through the port (emu/board_port.h)
// between boundaries. Whoever builds the core installs it (CoreOptions::wait_skipper: the tick wait by
// default).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "board/board.h"
#include "emu/board_port.h"
#include "emu/execution_observer.h"
#include "emu/flash_accelerator.h"
#include "emu/peripheral_bus.h"

namespace emu {

struct CoreStats;

// The core's registers r0-r15 and the xPSR.
struct RegisterValues {
  std::array<std::uint32_t, 16> r{};
  std::uint32_t xpsr = 0;
};

// A boundary, and what the core knows there that a skip depends on.
struct WaitBoundary {
  std::uint32_t loop = 0, loop_size = 0;  // the block the core stands at the start of
  int exception = 0;                      // due
  std::optional<std::uint32_t> vector;    // its vector, as memory holds it
  std::uint32_t default_handler = 0;      // where unbound exceptions go
  int active = 0;                         // the innermost exception active, 0 in thread mode
  bool tail_chained = false;              // the exception due follows a return straight away
  bool caught_up = false;                 // the board stands where the core does
  bool interrupts_masked = false;         // PRIMASK
  bool halt_requested = false;
  bool debugger_watching = false;        // steps, breakpoints, watchpoints or a run to a position
  bool board_accesses_observed = false;  // CoreOptions::on_board_access
};

// What a skipper reads and advances of the core.
struct CoreAccess {
  board::Board& board;
  CoreStats& stats;
  std::uint64_t& cycle;  // core cycles at the start of the block now starting
  FlashAccelerator& flash;
  const PeripheralBuses& buses;
  std::span<std::uint8_t> ram;         // SRAM from kRamBase
  std::uint32_t ram_in_use;            // bytes of it the image uses (from kRamBase)
  std::span<const std::uint8_t> code;  // flash from kFlashBase
  const std::atomic<bool>& halt_requested;
  ExecutionObserver* observer;  // of the run, or none
  std::function<RegisterValues()> read_registers;
  // r0-r12, LR and the xPSR's flags; SP and PC stay.
  std::function<void(const RegisterValues&)> write_registers;
  // A replayed tick went otherwise than the one it copies (which the proof rules out): the run ends.
  std::function<void(const std::string&)> diverged;
};

class WaitSkipper : public CallRecorder {
 public:
  virtual ~WaitSkipper() = default;
  // True when ticks were skipped: the core stands at a later boundary and must look at the board again.
  virtual bool at_boundary(const WaitBoundary& at) = 0;
  // Something not made of the port's calls happened (a debugger, a stop): no period to compare.
  virtual void interrupt() = 0;
  // The code in flash changed: what was proven of it no longer holds.
  virtual void forget() = 0;
};

using WaitSkipperFactory = std::function<std::unique_ptr<WaitSkipper>(const CoreAccess&)>;

// The tick wait (emu/fast/, the library tempnode_emu_fast), which CoreOptions installs by default: a
// program that builds a core with default options links that library.
std::unique_ptr<WaitSkipper> make_tick_wait(const CoreAccess& core);

}  // namespace emu
