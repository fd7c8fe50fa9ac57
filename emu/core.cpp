#include "emu/core.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>

#include "emu/exceptions.h"
#include "emu/flash_accelerator.h"
#include "emu/peripheral_bus.h"
#include "emu/thumb.h"

namespace emu {

namespace {

constexpr std::uint32_t kReturnToThread = 0xFFFFFFF9;   // thread mode, main stack, no FP state
constexpr std::uint32_t kReturnToHandler = 0xFFFFFFF1;  // back into the interrupted handler
constexpr std::uint32_t kExceptionReturnSpace = 0xF0000000;
constexpr std::uint32_t kStackRealigned = 1u << 9;  // stacked xPSR: 4 bytes were skipped to align
constexpr std::uint32_t kIpsrMask = 0x1FF;
constexpr std::uint32_t kItBits = 0x0600FC00;
constexpr std::uint32_t kNoAddress = 1;  // odd, so never the start of a block
constexpr std::uint8_t kErasedFlash = 0xFF;
constexpr std::uint32_t kFlashAcr = 0x40023C00;
// Upper bound of the virtual time run without looking at the board (which matters only when it has
// nothing scheduled at all while the firmware idles).
constexpr board::Ticks kLongestStretch = board::ms(1);

// Exception numbers of the emulator's CPU model as its interrupt hook reports them.
enum CpuException : std::uint32_t {
  kUndefined = 1,
  kSupervisorCall = 2,
  kPrefetchAbort = 3,
  kDataAbort = 4,
  kBreakpoint = 7,
  kNoCoprocessor = 17,
  kInvalidState = 18,
  kUnaligned = 22,
};

std::string hex(std::uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// Setting the emulator up.
void check(uc_err error, const char* what) {
  if (error != UC_ERR_OK)
    throw std::runtime_error(std::string("emulator: ") + what + ": " + uc_strerror(error));
}

// Inside the emulator's callbacks, where nothing may be thrown through its C code; these calls fail only
// on arguments that are wrong in this file.
void must(uc_err error, const char* what) {
  if (error == UC_ERR_OK) return;
  std::fprintf(stderr, "emulator: %s: %s\n", what, uc_strerror(error));
  std::abort();
}

struct EngineCloser {
  void operator()(uc_engine* engine) const { uc_close(engine); }
};

// Where the host keeps [address, address + length) of flash or RAM; null when it is neither.
template <typename Bytes>
auto memory_at(Bytes& flash, Bytes& ram, std::uint32_t address, std::uint32_t length)
    -> decltype(flash.data()) {
  auto inside = [&](std::uint32_t base, std::uint32_t size) {
    return address >= base && address - base <= size && length <= size - (address - base);
  };
  if (inside(kFlashBase, kFlashSize)) return flash.data() + (address - kFlashBase);
  if (inside(kBootAlias, kFlashSize)) return flash.data() + address;
  if (inside(kRamBase, kRamSize)) return ram.data() + (address - kRamBase);
  return nullptr;
}

struct CachedBlock {
  std::uint32_t size = 0;
  bool repeats_unchanged = false;
  // Most blocks read flash only for one instruction line: its address, else kNoAddress.
  std::uint32_t only_line = kNoAddress;
  BlockTiming timing;
};

// Unicorn's register ids of r0-r15.
constexpr int kCoreRegisters[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                    UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                    UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};

// An exception frame: r0-r3, r12, LR, the return address and xPSR, in this order.
constexpr int kFrameWords = 8;
constexpr std::uint32_t kFrameBytes = 4 * kFrameWords;
constexpr int kReturnAddressSlot = 6;
constexpr int kXpsrSlot = 7;
// Read on exception entry: the frame's registers but the PC (the return address is the block's start),
// then SP and PRIMASK.
constexpr int kEntryRegisterCount = 9;
int kEntryRegisters[kEntryRegisterCount] = {UC_ARM_REG_R0,   UC_ARM_REG_R1,  UC_ARM_REG_R2,
                                            UC_ARM_REG_R3,   UC_ARM_REG_R12, UC_ARM_REG_LR,
                                            UC_ARM_REG_XPSR, UC_ARM_REG_SP,  UC_ARM_REG_PRIMASK};

FaultKind cpu_fault_kind(std::uint32_t intno) {
  switch (intno) {
    case kPrefetchAbort:
    case kDataAbort: return FaultKind::Memory;
    case kUnaligned: return FaultKind::Alignment;
    case kBreakpoint: return FaultKind::Trap;
    default: return FaultKind::Instruction;
  }
}

std::string cpu_fault_cause(std::uint32_t intno) {
  switch (intno) {
    case kUndefined: return "undefined instruction";
    case kPrefetchAbort: return "instruction fetch fault";
    case kDataAbort: return "data access fault";
    case kBreakpoint: return "breakpoint instruction with no debugger attached";
    case kNoCoprocessor: return "coprocessor or floating-point instruction with the unit off";
    case kInvalidState: return "execution with the Thumb bit clear";
    case kUnaligned: return "unaligned access";
    default: return "CPU exception " + std::to_string(intno);
  }
}

}  // namespace

class Emulation {
 public:
  Emulation(board::Board& board, const ElfImage& image, CoreOptions options);

  // A peripheral space as the MMIO callbacks see it.
  struct MappedSpace {
    Emulation* core;
    std::uint32_t base;
  };

  // ---- unicorn callbacks ---------------------------------------------------------------------
  void on_block(std::uint32_t address, std::uint32_t size);
  void on_interrupt(std::uint32_t intno);
  void on_return_site();
  bool on_invalid_memory(uc_mem_type type, std::uint32_t address, int size);
  std::uint32_t board_read(std::uint32_t address, unsigned size);
  void board_write(std::uint32_t address, std::uint32_t value, unsigned size);

  // ---- time ----------------------------------------------------------------------------------
  void charge(std::uint64_t cycles);  // the block or exception step now running costs `cycles`
  void spend(std::uint64_t cycles);   // cycles the core ran before the block now starting
  void count(std::uint64_t cycles);   // in the statistics
  void run_board();
  void synchronise();
  void refresh();
  std::uint64_t cycles_until(board::Ticks when);
  void settle_branch(std::uint32_t address, const CachedBlock& block);
  std::uint64_t flash_delays(const CachedBlock& block);
  void start_block(std::uint32_t address, const CachedBlock& block);
  void skip_repeats(std::uint32_t address, const CachedBlock& block);
  void place_access(std::uint32_t address, bool write);
  const BusAccess* placed_access(std::uint32_t address, bool write, unsigned& element);
  std::uint32_t first_address(const BusAccess& access);
  void advance_board_to(std::uint64_t cycle);
  // Kept out of line, off the paths taken at every block.
  [[gnu::cold, gnu::noinline]] void reached_marker(std::uint32_t address);  // breakpoint or Default_Handler
  [[gnu::cold, gnu::noinline]] void board_stopped();

  // ---- exceptions ----------------------------------------------------------------------------
  bool enter_exception(std::uint32_t return_address);
  void exception_return(std::uint32_t exc_return, std::uint32_t sp);
  void watch_return_site();
  void reached_default_handler();
  void cpu_fault(std::uint32_t intno);
  void fault(int exception, std::uint32_t address, const std::string& what,
             FaultKind kind = FaultKind::Memory);
  void end(RunResult result);

  // ---- memory --------------------------------------------------------------------------------
  const CachedBlock& block_at(std::uint32_t address, std::uint32_t size);
  std::uint8_t* host_pointer(std::uint32_t address, std::uint32_t length) {
    return memory_at(flash_, ram_, address, length);
  }
  const std::uint8_t* host_pointer(std::uint32_t address, std::uint32_t length) const {
    return memory_at(flash_, ram_, address, length);
  }
  std::optional<std::uint32_t> word(std::uint32_t address) const;
  uc_engine* uc() const { return engine_.get(); }
  std::uint32_t reg(int id);
  std::string where(std::uint32_t address) const;
  std::optional<std::string> vector_table_fault() const;

  board::Board& board_;
  ElfImage image_;
  CoreOptions options_;
  std::unique_ptr<uc_engine, EngineCloser> engine_;
  MappedSpace peripherals_{this, kPeripheralBase};
  MappedSpace system_space_{this, kSystemBase};
  std::vector<std::uint8_t> flash_;
  std::vector<std::uint8_t> ram_;
  std::vector<CachedBlock*> flash_block_slots_;  // per flash halfword: its block in blocks_, or null
  std::deque<CachedBlock> blocks_;
  CachedBlock other_block_;
  std::uint32_t default_handler_ = kNoAddress;
  std::uint32_t breakpoint_ = kNoAddress;
  std::uint32_t resume_at_ = 0;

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
  bool tail_chained_ = false;  // a handler returned straight into the next: its entry is paid for
  FlashAccelerator flash_accelerator_;
  PeripheralBuses buses_;
  const board::ClockTree& clocks_;  // the board's, as the RCC registers set them
  bool exception_due_ = false;
  std::uint64_t core_hz_ = 0;         // the board's core clock when last asked...
  board::Ticks ticks_per_cycle_ = 0;  // ... and its whole ticks per cycle (0: not whole)
  // Where exception entry reads the registers to, and the pointers the emulator is given for them.
  std::array<std::uint32_t, kEntryRegisterCount> entry_values_{};
  std::array<void*, kEntryRegisterCount> entry_pointers_{};
  std::vector<int> active_;  // exceptions entered and not returned, innermost last

  std::uint32_t last_block_ = kNoAddress;
  std::uint32_t last_block_size_ = 0;
  std::vector<std::uint32_t> return_sites_;  // `bx lr` instructions a handler has returned by
  bool board_touched_ = false;               // by the block that ran last

  std::optional<RunResult> ending_;
  CoreStats stats_;

  // ---- debugging (the section at the end of this file) ---------------------------------------
  struct Watchpoint {
    std::uint32_t address, length;
    Access access;
  };
  // One engine hook covers every watchpoint, fitted to them as a run starts: setting and removing them
  // while halted touches no hook (the engine keeps a removed hook, slowing every access it could
  // see, until the end of the run after its removal).
  struct WatchHook {
    std::uint64_t first = ~0ull, last = 0;
    int types = 0;  // none: no hook
    uc_hook hook = 0;
    bool operator==(const WatchHook& other) const {
      return first == other.first && last == other.last && types == other.types;
    }
  };
  void fit_watch_hook();
  void hook_memory_for_good();
  bool memory_hooked_ = false;
  RunResult resume();
  void on_breakpoint(std::uint32_t address);
  void on_step(std::uint32_t address);
  void on_watch(bool write, std::uint32_t address, unsigned size);
  [[gnu::cold, gnu::noinline]] void halt_at_block_start();
  void stop_before(std::uint32_t address, RunResult result);
  void set_stepping(bool on);
  void step_into_block(std::uint32_t address);  // a step stops at any block but its first
  void retranslate(std::uint32_t address, std::uint32_t length);
  bool add_watchpoint(std::uint32_t address, std::uint32_t length, Access access);
  std::uint32_t peripheral_access(std::uint32_t address, std::uint32_t left, std::uint8_t* bytes, bool write);
  void program_flash(std::uint32_t offset, std::span<const std::uint8_t> bytes);

  bool flash_programmed_ = false;  // by a debugger: the image no longer describes flash

  std::atomic<bool> halt_requested_{false};  // by request_halt() or a watchpoint
  std::optional<RunResult> watch_hit_;
  // After a stop before an instruction whose block has been counted already, the hook that its
  // resumption brings is not a new block.
  std::uint32_t resume_marker_ = kNoAddress;
  std::uint32_t step_over_ = kNoAddress;  // the breakpoint the core resumes at is not hit again
  std::map<std::uint32_t, uc_hook> breakpoints_;
  std::vector<Watchpoint> watchpoints_;
  WatchHook watch_hook_;
  uc_hook step_hook_ = 0;
  bool stepping_ = false;
  static constexpr std::size_t kMostSteppedBlocks = 4096;
  std::vector<std::uint32_t> stepped_code_;  // blocks translated with the instruction hook
  std::uint32_t step_from_ = kNoAddress;
  bool step_started_ = false;
};

namespace {

void block_hook(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
  static_cast<Emulation*>(user)->on_block(static_cast<std::uint32_t>(address), size);
}

void interrupt_hook(uc_engine*, std::uint32_t intno, void* user) {
  static_cast<Emulation*>(user)->on_interrupt(intno);
}

void return_site_hook(uc_engine*, std::uint64_t, std::uint32_t, void* user) {
  static_cast<Emulation*>(user)->on_return_site();
}

bool invalid_memory_hook(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                         void* user) {
  return static_cast<Emulation*>(user)->on_invalid_memory(type, static_cast<std::uint32_t>(address), size);
}

std::uint64_t mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  auto* space = static_cast<Emulation::MappedSpace*>(user);
  return space->core->board_read(space->base + static_cast<std::uint32_t>(offset), size);
}

void mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  auto* space = static_cast<Emulation::MappedSpace*>(user);
  space->core->board_write(space->base + static_cast<std::uint32_t>(offset),
                           static_cast<std::uint32_t>(value), size);
}

void breakpoint_hook(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  static_cast<Emulation*>(user)->on_breakpoint(static_cast<std::uint32_t>(address));
}

void step_hook(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  static_cast<Emulation*>(user)->on_step(static_cast<std::uint32_t>(address));
}

void watch_hook(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
  static_cast<Emulation*>(user)->on_watch(type == UC_MEM_WRITE, static_cast<std::uint32_t>(address),
                                          static_cast<unsigned>(size));
}

}  // namespace

// ---- set-up --------------------------------------------------------------------------------------

Emulation::Emulation(board::Board& board, const ElfImage& image, CoreOptions options)
    : board_(board),
      image_(image),
      options_(options),
      flash_(kFlashSize, kErasedFlash),
      ram_(kRamSize, options.ram_fill),
      flash_block_slots_(kFlashSize / 2, nullptr),
      flash_delay_(8, 0),
      flash_accelerator_(options.timing.flash_miss_extra),
      buses_(options.timing),
      clocks_(board.clocks()) {
  flash_accelerator_.configure(board.flash_acr());
  for (int i = 0; i < kEntryRegisterCount; ++i) entry_pointers_[i] = &entry_values_[i];
  for (const Segment& segment : image.segments()) {
    std::uint8_t* target = host_pointer(segment.address, segment.memory_size);
    if (target == nullptr) {
      throw ImageError("segment of " + std::to_string(segment.memory_size) + " bytes at " +
                       hex(segment.address) + " lies outside flash and RAM");
    }
    std::fill_n(target, segment.memory_size, 0);
    std::copy(segment.bytes.begin(), segment.bytes.end(), target);
  }
  if (std::optional<std::string> why = vector_table_fault()) throw ImageError(*why);
  std::uint32_t initial_sp = *word(kFlashBase);
  resume_at_ = *word(kFlashBase + 4) & ~1u;
  // Without the symbol, the NMI vector is taken to lead to the default handler.
  auto handler = image.symbol("Default_Handler");
  default_handler_ = handler ? handler->address : *word(kFlashBase + 8) & ~1u;

  uc_engine* opened = nullptr;
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &opened), "open");
  engine_.reset(opened);
  check(uc_ctl_set_cpu_model(uc(), UC_CPU_ARM_CORTEX_M4), "select the Cortex-M4");
  check(uc_mem_map_ptr(uc(), kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
        "map flash");
  check(uc_mem_map_ptr(uc(), kBootAlias, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
        "map flash at its boot alias");
  check(uc_mem_map_ptr(uc(), kRamBase, kRamSize, UC_PROT_ALL, ram_.data()), "map RAM");
  check(uc_mmio_map(uc(), kPeripheralBase, kPeripheralSize, mmio_read, &peripherals_, mmio_write,
                    &peripherals_),
        "map the peripherals");
  check(uc_mmio_map(uc(), kSystemBase, kSystemSize, mmio_read, &system_space_, mmio_write, &system_space_),
        "map the system control space");
  uc_hook hook;
  check(uc_hook_add(uc(), &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_hook), this, 1, 0),
        "hook blocks");
  check(uc_hook_add(uc(), &hook, UC_HOOK_INTR, reinterpret_cast<void*>(interrupt_hook), this, 1, 0),
        "hook exceptions");
  check(
      uc_hook_add(uc(), &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(invalid_memory_hook), this, 1, 0),
      "hook invalid accesses");
  check(uc_ctl_exits_enable(uc()), "disable the end address");
  check(uc_reg_write(uc(), UC_ARM_REG_SP, &initial_sp), "set SP");
}

// Why the core could not start from the vector table at the start of flash, if it could not.
std::optional<std::string> Emulation::vector_table_fault() const {
  std::uint32_t initial_sp = *word(kFlashBase);
  std::uint32_t reset = *word(kFlashBase + 4);
  if (initial_sp % 4 != 0 || initial_sp <= kRamBase || initial_sp > kRamBase + kRamSize) {
    return "vector table: initial stack pointer " + hex(initial_sp) + " is not in RAM";
  }
  if ((reset & 1) == 0 || host_pointer(reset & ~1u, 2) == nullptr) {
    return "vector table: reset vector " + hex(reset) + " is not Thumb code in flash or RAM";
  }
  return std::nullopt;
}

// ---- blocks and time -----------------------------------------------------------------------------

void Emulation::on_block(std::uint32_t address, std::uint32_t size) {
  if (address == resume_marker_) [[unlikely]] {
    resume_marker_ = kNoAddress;
    return;
  }
  pending_ += static_cast<std::int64_t>(running_cycles_);
  block_start_ += running_cycles_;
  running_cycles_ = 0;
  if (address == breakpoint_ || address == default_handler_) return reached_marker(address);
  const CachedBlock& block = block_at(address, size);
  settle_branch(address, block);
  if (address == last_block_ && block.repeats_unchanged && !board_touched_ && options_.skip_idle_loops) {
    skip_repeats(address, block);
  }
  last_block_ = address;
  last_block_size_ = size;
  board_touched_ = false;
  if (stepping_) [[unlikely]]
    step_into_block(address);
  if (pending_ >= budget_) synchronise();
  if (ending_) return;
  if (exception_due_ && enter_exception(address)) return;
  if (tail_chained_) {  // the next handler went away after all: an ordinary return
    tail_chained_ = false;
    spend(kExceptionReturnCycles - kTailChainCycles);
  }
  start_block(address, block);
}

// The branch that ended the last block costs its pipeline refill when it was taken.
void Emulation::settle_branch(std::uint32_t address, const CachedBlock& block) {
  if (last_end_ == BlockEnd::Straight) return;
  if (last_end_ == BlockEnd::Branch || address != fall_through_) {
    spend(last_refill_.to(address, block.timing.starts_wide));
  }
  last_end_ = BlockEnd::Straight;
}

// The flash delays of the block's instruction lines and literals if it starts now, in the order it
// reads them; flash_delay_[k] holds the sum of those before read k.
std::uint64_t Emulation::flash_delays(const CachedBlock& cached) {
  std::uint64_t delay = 0;
  if (cached.only_line != kNoAddress) {  // flash_delay_[0] is always 0
    delay = flash_accelerator_.fetch(cached.only_line, block_start_);
    flash_delay_[1] = delay;
  } else {
    const std::vector<FlashRead>& reads = cached.timing.flash_reads;
    if (flash_delay_.size() <= reads.size()) flash_delay_.resize(reads.size() + 1);
    std::uint64_t* before = flash_delay_.data();
    for (const FlashRead& read : reads) {
      *before++ = delay;
      delay += read.data ? flash_accelerator_.read_data(read.address)
                         : flash_accelerator_.fetch(read.address, block_start_ + read.at + delay);
    }
    *before = delay;
  }
  stats_.flash_stall_cycles += delay;
  return delay;
}

void Emulation::start_block(std::uint32_t address, const CachedBlock& block) {
  running_ = &block;
  bus_stalls_ = 0;
  next_access_ = 0;
  charge(block.timing.cycles + flash_delays(block));
  last_end_ = block.timing.end;
  fall_through_ = address + block.size;
  last_refill_ = block.timing.refill;
  stats_.instructions += block.timing.instructions;
  stats_.blocks += 1;
}

void Emulation::reached_marker(std::uint32_t address) {
  if (address != breakpoint_) {
    reached_default_handler();
    resume_at_ = address;
    return;
  }
  breakpoint_ = kNoAddress;
  resume_at_ = address;
  end({Stop::Breakpoint, "breakpoint at " + where(address), 0, address});
}

void Emulation::charge(std::uint64_t cycles) {
  running_cycles_ += cycles;
  count(cycles);
}

void Emulation::spend(std::uint64_t cycles) {
  pending_ += static_cast<std::int64_t>(cycles);
  block_start_ += cycles;
  count(cycles);
}

void Emulation::count(std::uint64_t cycles) {
  stats_.cycles += cycles;
  if (!active_.empty()) stats_.exceptions[active_.back()].cycles += cycles;
}

// The block just ran through and loops back to itself having touched no peripheral, so it will find
// memory as it left it and do exactly the same again, until an interrupt changes memory; and an
// interrupt can only come with a board event. So the iterations up to the next look at the board are
// counted here without being run: exactly as many as would have run. Each costs what the one just run
// would cost again: its instructions, the branch back, and the flash reads, which after one pass find
// the accelerator as they leave it.
void Emulation::skip_repeats(std::uint32_t address, const CachedBlock& block) {
  if (pending_ >= budget_) return;
  const std::uint64_t iteration =
      block.timing.cycles + flash_delays(block) + block.timing.refill.to(address, block.timing.starts_wide);
  const std::uint64_t repeats = (static_cast<std::uint64_t>(budget_ - pending_) + iteration - 1) / iteration;
  const std::uint64_t cycles = repeats * iteration;
  stats_.flash_stall_cycles += (repeats - 1) * flash_delay_[block.timing.flash_reads.size()];
  spend(cycles);
  stats_.skipped_cycles += cycles;
  stats_.instructions += repeats * block.timing.instructions;
}

// The board catches up with the cycles the core has run (none when a posted store put it ahead).
void Emulation::run_board() {
  if (pending_ > 0) {
    board_.run_cycles(static_cast<std::uint64_t>(pending_));
    pending_ = 0;
  }
}

void Emulation::synchronise() {
  run_board();
  refresh();
  if (halt_requested_.load(std::memory_order_relaxed)) halt_at_block_start();
}

void Emulation::refresh() {
  exception_due_ = board_.pending_exception() != 0;
  if (board_.stop_requested()) return board_stopped();
  board::Ticks now = board_.now();
  budget_ = static_cast<std::int64_t>(cycles_until(std::min(board_.next_event(), now + kLongestStretch)));
  if (halt_requested_.load(std::memory_order_relaxed)) budget_ = 0;  // to the next block start
}

void Emulation::board_stopped() {
  end({board_.stopped_by_fault() ? Stop::Fault : Stop::Board, board_.stop_reason()});
}

std::uint64_t Emulation::cycles_until(board::Ticks when) {
  board::Ticks now = board_.now();
  if (when <= now) return 1;
  board::Ticks wait = when - now;
  std::uint64_t hz = board_.core_hz();
  if (hz != core_hz_) {
    core_hz_ = hz;
    ticks_per_cycle_ = board::kTicksPerSecond % hz == 0 ? board::kTicksPerSecond / hz : 0;
  }
  if (ticks_per_cycle_ != 0) {  // every clock the firmware sets up
    return std::max<std::uint64_t>((wait + ticks_per_cycle_ - 1) / ticks_per_cycle_, 1);
  }
  unsigned __int128 scaled = static_cast<unsigned __int128>(wait) * hz;
  return std::max<std::uint64_t>(
      static_cast<std::uint64_t>((scaled + board::kTicksPerSecond - 1) / board::kTicksPerSecond), 1);
}

// The board sees an access at the time it reaches the peripheral: its instruction's place in the block,
// after the flash delays and bus stalls before it, plus the bus's own transfer.
void Emulation::place_access(std::uint32_t address, bool write) {
  unsigned element = 0;
  std::uint64_t at = block_start_ + bus_stalls_ + 1;  // the data phase
  if (const BusAccess* access = placed_access(address, write, element)) {
    at += access->start + flash_delay_[access->flash_reads] + element;
  }
  const PeripheralBuses::Transfer transfer = buses_.access(address, write, at, clocks_);
  bus_stalls_ += transfer.stall;
  stats_.bus_stall_cycles += transfer.stall;
  charge(transfer.stall);
  advance_board_to(transfer.done);
}

// Which of the running block's loads and stores made the access: the first one not yet made whose
// address, worked out from the registers as they stand (the emulator keeps them current at every
// access), is this one.
const BusAccess* Emulation::placed_access(std::uint32_t address, bool write, unsigned& element) {
  if (running_ == nullptr) return nullptr;
  const std::vector<BusAccess>& accesses = running_->timing.accesses;
  for (std::size_t k = next_access_; k < accesses.size(); ++k) {
    const BusAccess& access = accesses[k];
    if (access.write != write) continue;
    // The last one, of a single element, needs no look at the registers.
    const bool last = !access.known && access.elements == 1 && k + 1 == accesses.size();
    const std::uint32_t offset = last ? 0 : address - first_address(access);
    if (offset % 4 != 0 || offset / 4 >= access.elements) continue;
    element = offset / 4;
    next_access_ = element + 1u < access.elements ? k : k + 1;
    return &access;
  }
  ++stats_.unplaced_accesses;
  return next_access_ < accesses.size() ? &accesses[next_access_] : nullptr;
}

std::uint32_t Emulation::first_address(const BusAccess& access) {
  if (access.known) return access.address;
  std::uint32_t address = reg(kCoreRegisters[access.base]) + static_cast<std::uint32_t>(access.offset);
  if (access.index >= 0) address += reg(kCoreRegisters[access.index]) << access.shift;
  return address;
}

// To the core cycle `cycle`, unless the board is there already.
void Emulation::advance_board_to(std::uint64_t cycle) {
  const std::int64_t behind = static_cast<std::int64_t>(cycle - block_start_) + pending_;
  if (behind <= 0) return;
  board_.run_cycles(static_cast<std::uint64_t>(behind));
  pending_ -= behind;
}

std::uint32_t Emulation::board_read(std::uint32_t address, unsigned size) {
  board_touched_ = true;
  place_access(address, false);
  std::uint32_t value = board_.read(address, size);
  if (options_.on_board_access) options_.on_board_access({address, value, size, false, board_.now()});
  refresh();
  return value;
}

void Emulation::board_write(std::uint32_t address, std::uint32_t value, unsigned size) {
  board_touched_ = true;
  place_access(address, true);
  board_.write(address, value, size);
  if ((address & ~3u) == kFlashAcr) flash_accelerator_.configure(board_.flash_acr());
  if (options_.on_board_access) options_.on_board_access({address, value, size, true, board_.now()});
  refresh();
}

// ---- exceptions ----------------------------------------------------------------------------------

bool Emulation::enter_exception(std::uint32_t return_address) {
  int exception = board_.pending_exception();
  exception_due_ = exception != 0;
  if (exception == 0) return false;
  std::array<std::uint32_t, kEntryRegisterCount>& now = entry_values_;
  must(uc_reg_read_batch(uc(), kEntryRegisters, entry_pointers_.data(), kEntryRegisterCount),
       "read registers");
  const std::uint32_t xpsr = now[6], sp = now[7], primask = now[8];
  if ((primask & 1) != 0) return false;  // taken once the firmware unmasks

  auto refuse = [&](std::uint32_t address, const std::string& why) {
    fault(kHardFault, address, "HardFault: " + exception_name(exception) + why);
    resume_at_ = return_address;
    return true;
  };
  std::uint32_t vector_address = board_.vector_table() + 4 * exception;
  std::optional<std::uint32_t> vector = word(vector_address);
  if (!vector)
    return refuse(vector_address, ": its vector at " + hex(vector_address) + " is outside flash and RAM");
  if ((*vector & 1) == 0)
    return refuse(*vector, ": its vector holds " + hex(*vector) + ", not a Thumb address");
  std::uint32_t frame_address = (sp - kFrameBytes) & ~7u;
  std::uint8_t* stack = host_pointer(frame_address, kFrameBytes);
  if (stack == nullptr) return refuse(frame_address, ": stacking at SP " + hex(sp) + " leaves RAM");

  std::array<std::uint32_t, kFrameWords> frame{now[0], now[1], now[2], now[3], now[4], now[5]};
  frame[kReturnAddressSlot] = return_address;
  frame[kXpsrSlot] = (xpsr & ~(kIpsrMask | kStackRealigned)) | (sp % 8 != 0 ? kStackRealigned : 0) |
                     (active_.empty() ? 0 : static_cast<std::uint32_t>(active_.back()));
  std::memcpy(stack, frame.data(), kFrameBytes);
  std::uint32_t lr = active_.empty() ? kReturnToThread : kReturnToHandler;
  std::uint32_t pc = *vector;
  int ids[] = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};
  void* const writes[] = {&frame_address, &lr, &pc};
  must(uc_reg_write_batch(uc(), ids, writes, 3), "enter the handler");
  if ((xpsr & kItBits) != 0) {
    std::uint32_t none = 0;
    must(uc_reg_write(uc(), UC_ARM_REG_ITSTATE, &none), "clear the IT state");
  }

  board_.exception_entered(exception);
  active_.push_back(exception);
  stats_.exceptions[exception].taken += 1;
  // The push and the vector read run side by side; a vector that misses the flash cache delays the
  // handler. A tail-chained entry was paid for at the return.
  const unsigned vector_read = in_flash(vector_address) ? flash_accelerator_.read_data(vector_address) : 0;
  charge((tail_chained_ ? 0 : kExceptionEntryCycles) + vector_read);
  tail_chained_ = false;
  last_end_ = BlockEnd::Straight;
  last_block_ = kNoAddress;
  exception_due_ = board_.pending_exception() != 0;
  return true;
}

// A handler returns by loading EXC_RETURN into the PC: the CPU model cannot fetch there and reports it
// (on_interrupt), or a hooked `bx lr` is about to (on_return_site).
void Emulation::exception_return(std::uint32_t exc_return, std::uint32_t sp) {
  int exception = active_.back();
  std::uint32_t expected = active_.size() > 1 ? kReturnToHandler : kReturnToThread;
  if (exc_return != expected) {
    return fault(kHardFault, exc_return,
                 "HardFault: " + exception_name(exception) + " returned with EXC_RETURN " + hex(exc_return) +
                     ", expected " + hex(expected));
  }
  const std::uint8_t* stack = host_pointer(sp, kFrameBytes);
  if (stack == nullptr)
    return fault(kHardFault, sp, "HardFault: unstacking at SP " + hex(sp) + " leaves RAM");
  std::array<std::uint32_t, kFrameWords> frame{};
  std::memcpy(frame.data(), stack, kFrameBytes);
  const std::uint32_t xpsr = frame[kXpsrSlot];
  std::uint32_t restored_sp = sp + kFrameBytes + ((xpsr & kStackRealigned) != 0 ? 4 : 0);
  std::uint32_t it = ((xpsr >> 8) & 0xFC) | ((xpsr >> 25) & 3);
  frame[kReturnAddressSlot] |= 1;
  int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,          UC_ARM_REG_R3, UC_ARM_REG_R12,
               UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_APSR_NZCVQG, UC_ARM_REG_SP, UC_ARM_REG_ITSTATE};
  void* const writes[] = {&frame[0], &frame[1], &frame[2], &frame[3],    &frame[4],
                          &frame[5], &frame[6], &frame[7], &restored_sp, &it};
  // The IT state is written only when there is one: a return into an IT block is rare.
  must(uc_reg_write_batch(uc(), ids, writes, it != 0 ? 10 : 9), "leave the handler");

  // An exception due as the handler returns is tail-chained: no unstacking and stacking again. (Here
  // the frame is unstacked all the same and stacked again at the next block; the time is the chain's.)
  if (pending_ + static_cast<std::int64_t>(running_cycles_) >= budget_) {
    advance_board_to(block_start_ + running_cycles_);
    refresh();
  }
  board_.exception_returned(exception);
  tail_chained_ = board_.pending_exception() != 0 && (reg(UC_ARM_REG_PRIMASK) & 1) == 0;
  charge(tail_chained_ ? kTailChainCycles : kExceptionReturnCycles);
  active_.pop_back();
  last_end_ = BlockEnd::Straight;
  last_block_ = kNoAddress;
  exception_due_ = board_.pending_exception() != 0;
}

void Emulation::on_interrupt(std::uint32_t intno) {
  std::uint32_t pc = 0, sp = 0;
  int ids[] = {UC_ARM_REG_PC, UC_ARM_REG_SP};
  void* values[] = {&pc, &sp};
  must(uc_reg_read_batch(uc(), ids, values, 2), "read PC and SP");
  if (intno == kPrefetchAbort && pc >= kExceptionReturnSpace && !active_.empty()) {
    watch_return_site();
    return exception_return(pc | 1, sp);
  }
  cpu_fault(intno);
}

// Returning through the failed fetch at EXC_RETURN costs the CPU model a fault and a TLB miss each
// time; a code hook on the handler's `bx lr` returns before the branch instead. The hooked
// instruction is the last of the block that just branched to EXC_RETURN, in flash (so it stays what
// it is).
void Emulation::watch_return_site() {
  constexpr std::uint16_t kBranchToLr = 0x4770;
  const std::uint8_t* code = host_pointer(last_block_, last_block_size_);
  if (code == nullptr || last_block_ - kFlashBase >= kFlashSize) return;
  std::uint32_t offset = 0, length = 0;
  std::uint16_t first = 0;
  for (; offset < last_block_size_; offset += length) {
    std::memcpy(&first, code + offset, 2);
    length = instruction_length(first);
  }
  const std::uint32_t site = last_block_ + offset - length;
  if (offset != last_block_size_ || first != kBranchToLr ||
      std::find(return_sites_.begin(), return_sites_.end(), site) != return_sites_.end()) {
    return;
  }
  return_sites_.push_back(site);
  uc_hook hook;
  must(uc_hook_add(uc(), &hook, UC_HOOK_CODE, reinterpret_cast<void*>(return_site_hook), this, site, site),
       "hook a return site");
  must(uc_ctl_remove_cache(uc(), site, site + 2), "retranslate a return site");
}

// Before a hooked `bx lr`: when it is about to leave a handler, the return happens here and the
// branch is not run. Inside an IT block the branch may not be taken: it is left to run.
void Emulation::on_return_site() {
  std::uint32_t lr = 0, sp = 0, xpsr = 0;
  int ids[] = {UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_XPSR};
  void* values[] = {&lr, &sp, &xpsr};
  must(uc_reg_read_batch(uc(), ids, values, 3), "read LR, SP and xPSR");
  if (lr < kExceptionReturnSpace || (lr & 1) == 0 || active_.empty() || (xpsr & kItBits) != 0) return;
  exception_return(lr, sp);
}

void Emulation::cpu_fault(std::uint32_t intno) {
  std::uint32_t pc = reg(UC_ARM_REG_PC);
  if (intno == kSupervisorCall) {
    return fault(kSvCall, pc, exception_name(kSvCall) + ": supervisor call at " + where(pc), FaultKind::Trap);
  }
  fault(kHardFault, pc, exception_name(kHardFault) + ": " + cpu_fault_cause(intno) + " at " + where(pc),
        cpu_fault_kind(intno));
}

bool Emulation::on_invalid_memory(uc_mem_type type, std::uint32_t address, int size) {
  std::string near = " (by the code near " + where(reg(UC_ARM_REG_PC)) + ")";
  std::string access = std::to_string(size) + "-byte " + (type == UC_MEM_READ_UNMAPPED ? "load" : "store");
  if (type == UC_MEM_WRITE_PROT) {
    fault(kHardFault, address,
          exception_name(kHardFault) + ": " + access + " to flash at " + hex(address) + near);
  } else if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
    fault(kHardFault, address,
          exception_name(kHardFault) + ": instruction fetch at " + hex(address) + ", outside the memory map");
  } else {
    fault(kHardFault, address,
          exception_name(kHardFault) + ": " + access + " at " + hex(address) + ", outside the memory map" +
              near);
  }
  return false;
}

void Emulation::reached_default_handler() {
  if (active_.empty()) {
    std::uint32_t lr = reg(UC_ARM_REG_LR);
    return fault(0, lr & ~1u,
                 "Default_Handler reached outside any exception, return address " + where(lr & ~1u),
                 FaultKind::Trap);
  }
  int exception = active_.back();
  std::optional<std::uint32_t> interrupted = word(reg(UC_ARM_REG_SP) + 4 * kReturnAddressSlot);
  std::uint32_t address = interrupted.value_or(0);
  fault(exception, address,
        exception_name(exception) + " has no handler: Default_Handler entered from " + where(address),
        FaultKind::Trap);
}

void Emulation::fault(int exception, std::uint32_t address, const std::string& what, FaultKind kind) {
  if (!ending_) resume_at_ = reg(UC_ARM_REG_PC);
  end({Stop::Fault, what, exception, address, kind});
}

void Emulation::end(RunResult result) {
  if (!ending_) ending_ = std::move(result);
  uc_emu_stop(uc());
}

// ---- memory --------------------------------------------------------------------------------------

// Analysed once per address in flash (again only if the emulator translates it anew with another
// size); code elsewhere each time it runs.
const CachedBlock& Emulation::block_at(std::uint32_t address, std::uint32_t size) {
  CachedBlock* block = &other_block_;
  if (address - kFlashBase < kFlashSize) {
    CachedBlock*& slot = flash_block_slots_[(address - kFlashBase) / 2];
    if (slot != nullptr && slot->size == size) return *slot;
    if (slot == nullptr) slot = &blocks_.emplace_back();
    block = slot;
  }
  const std::uint8_t* code = host_pointer(address, size);
  const std::span<const std::uint8_t> bytes =
      code != nullptr ? std::span(code, size) : std::span<const std::uint8_t>();
  const FlashWord flash_word = [this](std::uint32_t at) { return in_flash(at) ? word(at) : std::nullopt; };
  block->size = size;
  block->repeats_unchanged = analyse_block(bytes).repeats_unchanged;
  block->timing = block_timing(bytes, address, options_.timing, flash_word);
  const std::vector<FlashRead>& reads = block->timing.flash_reads;
  block->only_line = reads.size() == 1 && !reads[0].data ? reads[0].address : kNoAddress;
  return *block;
}

std::optional<std::uint32_t> Emulation::word(std::uint32_t address) const {
  const std::uint8_t* bytes = host_pointer(address, 4);
  if (bytes == nullptr) return std::nullopt;
  std::uint32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}

std::uint32_t Emulation::reg(int id) {
  std::uint32_t value = 0;
  must(uc_reg_read(uc(), id, &value), "read a register");
  return value;
}

std::string Emulation::where(std::uint32_t address) const {
  std::string text = hex(address);
  if (auto symbol = image_.symbol_at(address)) {
    text += " (";
    text += readable_name(*symbol);
    if (address != symbol->address) {
      text += '+';
      text += std::to_string(address - symbol->address);
    }
    text += ')';
  }
  return text;
}

// ---- Core ----------------------------------------------------------------------------------------

Core::Core(board::Board& board, const ElfImage& image, CoreOptions options)
    : impl_(std::make_unique<Emulation>(board, image, options)) {}

Core::~Core() = default;

RunResult Core::run() {
  impl_->set_stepping(false);
  return impl_->resume();
}

void Core::set_breakpoint(std::uint32_t address) { impl_->breakpoint_ = address & ~1u; }

std::vector<std::uint8_t> Core::read_memory(std::uint32_t address, std::uint32_t length) const {
  const std::uint8_t* bytes = impl_->host_pointer(address, length);
  if (bytes == nullptr)
    throw std::out_of_range(hex(address) + " + " + std::to_string(length) + " is not memory");
  return {bytes, bytes + length};
}

std::uint32_t Core::read_word(std::uint32_t address) const {
  std::vector<std::uint8_t> bytes = read_memory(address, 4);
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

const CoreStats& Core::stats() const { return impl_->stats_; }
board::Board& Core::board() { return impl_->board_; }

// ---- debugging -----------------------------------------------------------------------------------
//
// Breakpoints and the single step are code hooks, which stop before their instruction with the PC
// exact; that instruction's block has been counted already, so the block hook that resuming there
// brings is passed over (resume_marker_). A halt request or a watchpoint hit lowers the budget, so
// that the next block start synchronises with the board and stops there, before the block is
// counted; the hook that resuming brings then counts it as it would have.

namespace {

constexpr int kUnicornRegisters[kRegisterCount] = {
    UC_ARM_REG_R0,      UC_ARM_REG_R1,        UC_ARM_REG_R2,     UC_ARM_REG_R3,  UC_ARM_REG_R4,
    UC_ARM_REG_R5,      UC_ARM_REG_R6,        UC_ARM_REG_R7,     UC_ARM_REG_R8,  UC_ARM_REG_R9,
    UC_ARM_REG_R10,     UC_ARM_REG_R11,       UC_ARM_REG_R12,    UC_ARM_REG_SP,  UC_ARM_REG_LR,
    UC_ARM_REG_PC,      UC_ARM_REG_XPSR,      UC_ARM_REG_MSP,    UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK,
    UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
constexpr std::uint32_t kThumbState = 1u << 24;

// Bytes from `address` to the end of the region [base, base + size), 0 outside it.
std::uint32_t left_in(std::uint32_t base, std::uint32_t size, std::uint32_t address) {
  return address - base < size ? size - (address - base) : 0;
}

bool in_peripheral_space(std::uint32_t address) {
  return left_in(kPeripheralBase, kPeripheralSize, address) != 0 ||
         left_in(kSystemBase, kSystemSize, address) != 0;
}

}  // namespace

RunResult Emulation::resume() {
  ending_.reset();
  step_over_ = breakpoints_.contains(resume_at_) ? resume_at_ : kNoAddress;
  step_from_ = resume_at_;
  step_started_ = false;
  if (stepping_) {
    retranslate(resume_at_, 2);
    step_into_block(resume_at_);
  }
  fit_watch_hook();
  refresh();
  if (ending_) return *ending_;
  uc_err error = uc_emu_start(uc(), resume_at_ | 1, 0, 0, 0);
  if (!ending_) {
    std::uint32_t pc = reg(UC_ARM_REG_PC);
    if (error == UC_ERR_INSN_INVALID) {
      fault(kHardFault, pc, exception_name(kHardFault) + ": undefined instruction at " + where(pc),
            FaultKind::Instruction);
    } else {
      fault(0, pc, std::string("emulation ended at ") + where(pc) + ": " + uc_strerror(error));
    }
  }
  return *ending_;
}

void Emulation::on_breakpoint(std::uint32_t address) {
  if (address == step_over_) {
    step_over_ = kNoAddress;
    return;
  }
  stop_before(address, {Stop::Breakpoint, "breakpoint at " + where(address), 0, address});
}

void Emulation::on_step(std::uint32_t address) {
  if (!step_started_ && address == step_from_) {
    step_started_ = true;
    return;
  }
  stop_before(address, {Stop::Stepped, "stepped to " + where(address), 0, address});
}

void Emulation::stop_before(std::uint32_t address, RunResult result) {
  if (ending_) return;
  resume_at_ = address;
  resume_marker_ = address;
  if (watch_hit_) {
    result = *watch_hit_;
    watch_hit_.reset();
    halt_requested_ = false;
  }
  end(std::move(result));
}

void Emulation::on_watch(bool write, std::uint32_t address, unsigned size) {
  for (const Watchpoint& w : watchpoints_) {
    bool kind = w.access == Access::Any || (w.access == Access::Write) == write;
    if (!kind || address >= w.address + w.length || address + size <= w.address) continue;
    if (!watch_hit_) {
      std::uint32_t at = std::max(address, w.address);
      watch_hit_ = RunResult{Stop::Watchpoint, (write ? "store to " : "load from ") + hex(at),  0, at,
                             FaultKind::None,  w.access == Access::Any ? Access::Any : w.access};
    }
    halt_requested_ = true;
    budget_ = 0;
    return;
  }
}

void Emulation::halt_at_block_start() {
  halt_requested_ = false;
  resume_at_ = last_block_;
  last_block_ = kNoAddress;  // the resumed hook must not take the block for a repeat of itself
  RunResult result{stepping_ ? Stop::Stepped : Stop::Halted,
                   (stepping_ ? "stepped to " : "halted at ") + where(resume_at_), 0, resume_at_};
  if (watch_hit_) {
    result = *watch_hit_;
    watch_hit_.reset();
  }
  end(std::move(result));
}

// The instruction hook reaches only code translated anew: the block a step starts in (resume()
// drops it), and any block it leads to, where the step stops at the block hook before the block runs.
// So no block is retranslated but those, and those again once stepping ends.
void Emulation::set_stepping(bool on) {
  if (on == stepping_) return;
  if (on) {
    must(uc_hook_add(uc(), &step_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(step_hook), this, 1, 0),
         "hook every instruction");
  } else {
    must(uc_hook_del(uc(), step_hook_), "unhook every instruction");
    for (std::uint32_t address : stepped_code_) retranslate(address, 2);
    stepped_code_.clear();
  }
  stepping_ = on;
}

void Emulation::step_into_block(std::uint32_t address) {
  if (address != step_from_ || step_started_) {
    halt_requested_ = true;
    budget_ = 0;
  }
  if (stepped_code_.size() < kMostSteppedBlocks) stepped_code_.push_back(address);
}

void Emulation::retranslate(std::uint32_t address, std::uint32_t length) {
  must(uc_ctl_remove_cache(uc(), address, address + length), "retranslate");
}

bool Emulation::add_watchpoint(std::uint32_t address, std::uint32_t length, Access access) {
  if (length == 0 || length > left_in(kRamBase, kRamSize, address)) return false;
  watchpoints_.push_back({address, length, access});
  return true;
}

// The engine looks for memory hooks only in code translated while one exists. The first watchpoint
// leaves one for good, which matches no address (a run is some 7% slower with it), and has all code
// translated anew; the fitted hook is then seen wherever it is put.
void Emulation::hook_memory_for_good() {
  constexpr std::uint64_t kNowhere = 0xFFFFFFFF;
  uc_hook hook;
  must(uc_hook_add(uc(), &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(watch_hook),
                   this, kNowhere, kNowhere),
       "keep memory hooked");
  retranslate(kFlashBase, kFlashSize);
  retranslate(kBootAlias, kFlashSize);
  retranslate(kRamBase, kRamSize);
  memory_hooked_ = true;
}

void Emulation::fit_watch_hook() {
  WatchHook wanted;
  for (const Watchpoint& w : watchpoints_) {
    // An access that begins up to 3 bytes before the location reaches it too.
    wanted.first = std::min<std::uint64_t>(wanted.first, std::max(kRamBase, w.address - 3));
    wanted.last = std::max<std::uint64_t>(wanted.last, w.address + w.length - 1);
    wanted.types |= w.access == Access::Write  ? UC_HOOK_MEM_WRITE
                    : w.access == Access::Read ? UC_HOOK_MEM_READ
                                               : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
  }
  if (wanted == watch_hook_) return;
  if (wanted.types != 0 && !memory_hooked_) hook_memory_for_good();
  if (watch_hook_.types != 0) must(uc_hook_del(uc(), watch_hook_.hook), "stop watching memory");
  if (wanted.types != 0) {
    must(uc_hook_add(uc(), &wanted.hook, wanted.types, reinterpret_cast<void*>(watch_hook), this,
                     wanted.first, wanted.last),
         "watch memory");
  }
  watch_hook_ = wanted;
}

// One piece of a debugger's access to the peripherals: the widest aligned load or store that fits.
std::uint32_t Emulation::peripheral_access(std::uint32_t address, std::uint32_t left, std::uint8_t* bytes,
                                           bool write) {
  unsigned size = address % 4 == 0 && left >= 4 ? 4 : address % 2 == 0 && left >= 2 ? 2 : 1;
  if (write) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes, size);
    board_touched_ = true;
    run_board();
    board_.write(address, value, size);
    refresh();
  } else {
    std::uint32_t value = board_.peek(address, size);
    std::memcpy(bytes, &value, size);
  }
  return size;
}

RunResult Core::step() {
  impl_->set_stepping(true);
  return impl_->resume();
}

void Core::request_halt() { impl_->halt_requested_.store(true, std::memory_order_relaxed); }
void Core::cancel_halt() { impl_->halt_requested_.store(false, std::memory_order_relaxed); }

void Core::add_breakpoint(std::uint32_t address) {
  Emulation& core = *impl_;
  address &= ~1u;
  if (core.breakpoints_.contains(address)) return;
  uc_hook hook;
  must(uc_hook_add(core.uc(), &hook, UC_HOOK_CODE, reinterpret_cast<void*>(breakpoint_hook), &core, address,
                   address),
       "set a breakpoint");
  core.breakpoints_[address] = hook;
  core.retranslate(address, 2);
}

void Core::remove_breakpoint(std::uint32_t address) {
  Emulation& core = *impl_;
  auto found = core.breakpoints_.find(address & ~1u);
  if (found == core.breakpoints_.end()) return;
  must(uc_hook_del(core.uc(), found->second), "remove a breakpoint");
  core.retranslate(found->first, 2);
  core.breakpoints_.erase(found);
}

bool Core::add_watchpoint(std::uint32_t address, std::uint32_t length, Access access) {
  return impl_->add_watchpoint(address, length, access);
}

void Core::remove_watchpoint(std::uint32_t address, std::uint32_t length, Access access) {
  Emulation& core = *impl_;
  auto found = std::find_if(core.watchpoints_.begin(), core.watchpoints_.end(), [&](const auto& w) {
    return w.address == address && w.length == length && w.access == access;
  });
  if (found != core.watchpoints_.end()) core.watchpoints_.erase(found);
}

std::uint32_t Core::read_register(Register r) {
  Emulation& core = *impl_;
  if (r == Register::Pc) return core.resume_at_;
  std::uint32_t value = core.reg(kUnicornRegisters[static_cast<int>(r)]);
  // The CPU model runs handlers in thread mode: IPSR comes from the exceptions entered.
  if (r == Register::Xpsr) {
    value = (value & ~kIpsrMask) | kThumbState |
            (core.active_.empty() ? 0 : static_cast<std::uint32_t>(core.active_.back()));
  }
  return value;
}

void Core::write_register(Register r, std::uint32_t value) {
  Emulation& core = *impl_;
  if (r == Register::Pc) {
    core.resume_at_ = value & ~1u;
    core.resume_marker_ = kNoAddress;
    return;
  }
  int id = r == Register::Xpsr ? UC_ARM_REG_APSR_NZCVQG : kUnicornRegisters[static_cast<int>(r)];
  must(uc_reg_write(core.uc(), id, &value), "write a register");
}

bool Core::debug_read(std::uint32_t address, std::span<std::uint8_t> bytes) {
  Emulation& core = *impl_;
  for (std::uint32_t done = 0; done < bytes.size();) {
    std::uint32_t at = address + done, left = static_cast<std::uint32_t>(bytes.size()) - done;
    std::uint32_t run = std::max({left_in(kFlashBase, kFlashSize, at), left_in(kBootAlias, kFlashSize, at),
                                  left_in(kRamBase, kRamSize, at)});
    if (run != 0) {
      run = std::min(run, left);
      std::memcpy(bytes.data() + done, core.host_pointer(at, run), run);
      done += run;
    } else if (in_peripheral_space(at)) {
      done += core.peripheral_access(at, left, bytes.data() + done, false);
    } else {
      return false;
    }
  }
  return true;
}

bool Core::debug_write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  Emulation& core = *impl_;
  for (std::uint32_t done = 0; done < bytes.size();) {
    std::uint32_t at = address + done, left = static_cast<std::uint32_t>(bytes.size()) - done;
    if (std::uint32_t run = std::min(left_in(kRamBase, kRamSize, at), left); run != 0) {
      std::memcpy(core.host_pointer(at, run), bytes.data() + done, run);
      core.retranslate(at, run);
      done += run;
    } else if (in_peripheral_space(at)) {
      std::uint8_t piece[4];
      std::memcpy(piece, bytes.data() + done, std::min<std::uint32_t>(left, 4));
      done += core.peripheral_access(at, left, piece, true);
    } else {
      return false;
    }
  }
  return true;
}

// The code in flash changed under the emulator: its translations, block analyses and hooked return
// sites there are dropped (from a page before, where a block that reaches in may begin).
void Emulation::program_flash(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), flash_.begin() + offset);
  constexpr std::uint32_t kPage = 1024;
  const std::uint32_t first = offset < kPage ? 0 : offset - kPage;
  const std::uint32_t end = offset + static_cast<std::uint32_t>(bytes.size());
  for (std::uint32_t at = first; at < end; at += 2) {
    if (CachedBlock* block = flash_block_slots_[at / 2]) block->size = 0;  // analysed anew when run
  }
  retranslate(kFlashBase + first, end - first);
  retranslate(kBootAlias + first, end - first);
  std::erase_if(return_sites_, [&](std::uint32_t site) {
    const std::uint32_t at = site - kFlashBase;
    return at >= first && at < end;
  });
  flash_programmed_ = true;
  image_ = ElfImage::of_memory({});  // its symbols would name the wrong code
  default_handler_ = kNoAddress;
}

bool Core::program_flash(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  const std::uint32_t offset = address - kFlashBase;
  if (offset > kFlashSize || bytes.size() > kFlashSize - offset) return false;
  impl_->program_flash(offset, bytes);
  return true;
}

std::optional<std::string> Core::restart_refusal() const { return impl_->vector_table_fault(); }

void Core::restart(board::Board& board) {
  if (impl_->flash_programmed_) {
    impl_->image_ = ElfImage::of_memory({{kFlashBase, kFlashSize, impl_->flash_}});
  }
  auto fresh = std::make_unique<Emulation>(board, impl_->image_, impl_->options_);
  std::swap(impl_, fresh);
  for (const auto& [address, hook] : fresh->breakpoints_) add_breakpoint(address);
  for (const auto& w : fresh->watchpoints_) impl_->add_watchpoint(w.address, w.length, w.access);
}

}  // namespace emu
