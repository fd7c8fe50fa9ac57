// The firmware image on an emulated Cortex-M4 (Unicorn) driving the simulated board.
//
// Memory map: flash 1 MB at 0x08000000 (read + execute), and at 0 as well, as booting from main flash
// maps it; SRAM 128 KB at 0x20000000; the peripheral (0x40000000-0x5FFFFFFF) and system control
// (0xE000E000-0xE000EFFF) spaces, whose loads and stores go to the board. Anything else, and any store
// to flash, is a fault that ends the run.
//
// Time model: the core's clock is the board's HCLK, and each instruction costs what the Cortex-M4's
// timing table gives it (emu/isa/cycle_model.h), worked out once per translated block: loads 2 cycles and
// one less after an independent load, stores 1 and one more before another load or store,
// LDM/STM/PUSH/POP 1 + N, an address computed by the instruction just before one more, multiplies 1,
// IT folded onto a 16-bit instruction, branches 1 plus the pipeline refill when taken (settled at the
// next block: taken when it starts elsewhere than after the branch). On top, as the block runs: flash
// wait states from FLASH_ACR through the prefetch buffer and the instruction and data caches
// (emu/flash_accelerator.h), and the peripheral buses' cycles at the HCLK/PCLK ratios the RCC registers
// set (emu/peripheral_bus.h). Every peripheral access reaches the board at its own instruction's time,
// after the stalls before it and its bus transfer. Exception entry costs 12 cycles (plus a vector read
// that misses the flash cache), return 10, a return straight into the next handler 6 in all.
// Left out: SDIV/UDIV stopping early (a fixed figure), unaligned accesses, skipped instructions of an
// IT block (charged as if run), stores to SRAM waiting for the write buffer, flash constants not read
// through a literal or a register the block loads itself, late-arriving and pop-pre-empting
// interrupts. A posted store reaches its peripheral after the bus transfer, which may take the board up
// to a transfer's length past the core; an interrupt due in that stretch is taken at the next block
// boundary, that much early. The figures no source publishes are CoreOptions::timing.
// Interrupts are taken at block boundaries; the handler runs in thread mode as far as the CPU model is
// concerned (IPSR reads 0), the stacked xPSR holds the right exception number.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "board/board.h"
#include "emu/elf_image.h"
#include "emu/execution_observer.h"
#include "emu/isa/cycle_model.h"
#include "emu/memory_map.h"
#include "emu/registers.h"
#include "emu/wait_skipper.h"

namespace emu {

class Emulation;

// A load or store that reached the board, at the virtual time it happened.
struct BoardAccess {
  std::uint32_t address = 0;
  std::uint32_t value = 0;
  unsigned size = 0;
  bool write = false;
  board::Ticks at = 0;
};

// How the core runs the image. Both give the same run, cycle for cycle and byte for byte.
enum class Execution {
  // A block that loops to itself computing only from memory and settled registers (no store, no
  // peripheral) cannot change anything until an interrupt does: its iterations up to the board's
  // next event are counted without being run. A wait on a periodic timer's tick skips whole periods
  // once one has proved them alike, through the wait skipper the options install (emu/wait_skipper.h).
  // Stores to SRAM stay on the emulator's fast path (emu/ram_stores.h).
  Fast,
  // Every instruction through the emulator, none of the above: what the fast engine is checked against.
  Reference,
};

struct CoreOptions {
  Execution execution = Execution::Fast;
  // SRAM holds no defined value at power-up; a fixed pattern that is not zero shows code relying on it.
  std::uint8_t ram_fill = 0xA5;
  // Told of every peripheral access, for measurements (when the firmware samples or drives a pin).
  std::function<void(const BoardAccess&)> on_board_access;
  // The figures of the time model that no source publishes.
  TimingAssumptions timing = kAssumedTiming;
  // Told of the blocks it asks for and of every exception entry and return; it must outlive the core.
  ExecutionObserver* observer = nullptr;
  // Makes the fast engine's skipper of tick waits (emu/fast/'s tick wait, in tempnode_emu_fast, which a
  // program that builds a core links); none: they run on the emulator.
  WaitSkipperFactory wait_skipper = make_tick_wait;
};

enum class Stop {
  Board,       // the board asked to stop (time, line count, request_stop)
  Breakpoint,  // the core reached an address given to add_breakpoint
  Fault,       // a fault or an unbound interrupt: the chip would sit in Default_Handler
  Halted,      // request_halt(): the core stands at the start of a block
  Watchpoint,  // a watched RAM location was accessed (the core stands at the next block's start)
  Stepped,     // step() ran one instruction, or went into or out of a handler
};

// What kind of fault ended a run, for a debugger's signal.
enum class FaultKind { None, Memory, Alignment, Instruction, Trap };

enum class Access { Write, Read, Any };

struct RunResult {
  Stop stop = Stop::Board;
  std::string message;  // the board's stop reason or what went wrong
  int exception = 0;    // for a fault: the vector the chip would take
  std::uint32_t address =
      0;  // the faulting instruction or data address, the breakpoint or the watched access
  FaultKind fault = FaultKind::None;
  Access access = Access::Any;  // for a watchpoint: how the location was accessed
};

struct ExceptionStats {
  std::uint64_t taken = 0;
  std::uint64_t cycles = 0;  // entry, handler and return
};

struct CoreStats {
  std::uint64_t instructions = 0;  // counted as executed, skipped idle iterations included
  std::uint64_t cycles = 0;
  std::uint64_t blocks = 0;              // blocks actually run by the emulator
  std::uint64_t skipped_cycles = 0;      // cycles of idle iterations that were counted, not run
  std::uint64_t skipped_ticks = 0;       // ticks of tick waits replayed to the board, not run...
  std::uint64_t repeated_ticks = 0;      // ... of them passed by the board whole periods at a time
  std::uint64_t flash_stall_cycles = 0;  // waiting for flash: wait states the accelerator did not hide
  std::uint64_t bus_stall_cycles = 0;    // waiting for peripheral buses
  std::uint64_t unplaced_accesses = 0;   // peripheral accesses not told apart from the block's others
  std::array<ExceptionStats, 16 + 82> exceptions{};
};

// Every counter of CoreStats, declared once: the skipped ticks advance each one by what a tick adds, and
// the engines are compared on those both count alike (the others tell how the engine ran the image).
// A counter added to CoreStats or ExceptionStats and not here fails to compile (the sizes below).
struct CoreCounter {
  std::uint64_t CoreStats::*member;
  const char* name;
  bool same_on_both_engines;
};
inline constexpr CoreCounter kCoreCounters[] = {
    {&CoreStats::instructions, "instructions", true},
    {&CoreStats::cycles, "cycles", true},
    {&CoreStats::blocks, "blocks", false},
    {&CoreStats::skipped_cycles, "skipped cycles", false},
    {&CoreStats::skipped_ticks, "skipped ticks", false},
    {&CoreStats::repeated_ticks, "repeated ticks", false},
    {&CoreStats::flash_stall_cycles, "flash stall cycles", true},
    {&CoreStats::bus_stall_cycles, "bus stall cycles", true},
    {&CoreStats::unplaced_accesses, "unplaced accesses", true},
};
// Each exception's, counted alike by both engines.
inline constexpr std::uint64_t ExceptionStats::*kExceptionCounters[] = {&ExceptionStats::taken,
                                                                        &ExceptionStats::cycles};
static_assert(sizeof(ExceptionStats) == sizeof(kExceptionCounters) / sizeof(*kExceptionCounters) * 8);
static_assert(sizeof(CoreStats) ==
              sizeof(kCoreCounters) / sizeof(CoreCounter) * 8 + sizeof(CoreStats::exceptions));

// The counters of CoreStats numbered: kCoreCounters, then each exception's kExceptionCounters.
inline constexpr std::size_t kCoreCounterCount =
    std::size(kCoreCounters) +
    std::size(kExceptionCounters) * std::tuple_size_v<decltype(CoreStats::exceptions)>;
// The counter numbered `index` of `stats` (a CoreStats, const or not).
template <typename Stats>
auto& core_counter(Stats& stats, std::size_t index) {
  if (index < std::size(kCoreCounters)) return stats.*kCoreCounters[index].member;
  index -= std::size(kCoreCounters);
  return stats.exceptions[index / std::size(kExceptionCounters)].*
         kExceptionCounters[index % std::size(kExceptionCounters)];
}
// Whether both engines count the counter numbered `index` alike.
constexpr bool same_on_both_engines(std::size_t index) {
  return index >= std::size(kCoreCounters) || kCoreCounters[index].same_on_both_engines;
}
// The name of the counter numbered `index`, for messages.
std::string core_counter_name(std::size_t index);

class Core {
 public:
  // Maps the chip's memory, loads the image's segments (each must lie in flash or RAM: ImageError
  // otherwise) and resets the core from the vector table at the start of flash.
  Core(board::Board& board, const ElfImage& image, CoreOptions options = {});
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Runs until the board asks to stop, a breakpoint or a fault. After a breakpoint, run() continues.
  RunResult run();

  // The core's view of flash or RAM (std::out_of_range elsewhere).
  std::vector<std::uint8_t> read_memory(std::uint32_t address, std::uint32_t length) const;
  std::uint32_t read_word(std::uint32_t address) const;
  const CoreStats& stats() const;
  board::Board& board();

  // ---- debugging -----------------------------------------------------------------------------
  // A debugger works on the core between runs; the board sees only time standing still. After any
  // stop, run() and step() go on exactly as the run would have without it.
  // Runs one instruction; an interrupt due is taken first, and the step then ends at the handler's
  // first instruction (as does a return at the instruction returned to).
  RunResult step();
  // Steps since power-up where the core stands (instructions and exception entries: a step adds one);
  // the same run gives the same positions whatever stops it made.
  std::uint64_t position() const;
  // run(), halting (Stop::Halted) at the first block start at or past `position` if nothing stops it
  // before; the fast paths stay on, so it may halt well past it.
  RunResult run_past(std::uint64_t position);
  // On to `position` exactly (Stop::Stepped or Halted there), breakpoints and watchpoints passed; a
  // stop of the board or a fault before it ends it there. `stops_at`, if given, is asked at each
  // breakpoint or watchpoint stop on the way and at each Stop::Halted (the approach halts on its own
  // too, so a request_halt() is the caller's to tell): true ends the run there.
  RunResult run_to(std::uint64_t position, const std::function<bool(const RunResult&)>& stops_at = {});
  // From any thread, during run(): it stops with Stop::Halted soon after (within a millisecond of
  // virtual time).
  void request_halt();
  // Drops a request that came too late for the run that has just ended for another reason.
  void cancel_halt();
  // At any instruction; flash is not written.
  void add_breakpoint(std::uint32_t address);
  void remove_breakpoint(std::uint32_t address);
  // RAM only (false elsewhere); the stop names the address accessed.
  bool add_watchpoint(std::uint32_t address, std::uint32_t length, Access access);
  void remove_watchpoint(std::uint32_t address, std::uint32_t length, Access access);
  std::uint32_t read_register(Register r);
  void write_register(Register r, std::uint32_t value);
  // Flash and RAM as the core sees them, the peripherals through the board's side-effect-free
  // look (Board::peek), and the system memory page. False when a byte lies outside all of them.
  bool debug_read(std::uint32_t address, std::span<std::uint8_t> bytes);
  // RAM, and the peripherals as real stores; false for flash and outside memory.
  bool debug_write(std::uint32_t address, std::span<const std::uint8_t> bytes);
  // Writes flash as a debugger programs it (an erase writes 0xFF); false outside main flash. The code
  // there runs as written from then on, messages name no symbol of the image loaded at the start (it
  // no longer describes flash), and a reset starts from what flash holds.
  bool program_flash(std::uint32_t address, std::span<const std::uint8_t> bytes);
  // Why a reset could not start from what flash holds (no usable vector table), if it could not: a
  // debugger's reset asks before it resets.
  std::optional<std::string> restart_refusal() const;
  // A reset of the chip while the core stands between runs (a debugger's reset): the board's (see
  // Board::reset: the sensors keep their power but in a power cycle, time goes on), then, once its hold
  // is over, the core at the reset vector with RAM kept (after a power cycle, as the power leaves it),
  // breakpoints and watchpoints kept. False when the board stopped during the hold: the next run then
  // goes on through it and restarts the core.
  bool reset(board::ResetKind kind, board::Ticks power_off = board::kDefaultPowerOff);

 private:
  std::unique_ptr<Emulation> impl_;
};

}  // namespace emu
