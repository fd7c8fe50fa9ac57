#include "emu/core.h"

#include <algorithm>
#include <stdexcept>

#include "emu/block_cache.h"
#include "emu/debug_control.h"
#include "emu/engine.h"
#include "emu/exceptions.h"
#include "emu/memory.h"
#include "emu/run_control.h"
#include "emu/time_keeper.h"
#include "emu/wait_skipper.h"

namespace emu {

namespace {

// Flash and RAM with the image's segments in (each must lie in one of them).
Memory loaded(const ElfImage& image, std::uint8_t ram_fill) {
  Memory memory(ram_fill);
  for (const Segment& segment : image.segments()) {
    std::uint8_t* target = memory.at(segment.address, segment.memory_size);
    if (target == nullptr) {
      throw ImageError("segment of " + std::to_string(segment.memory_size) + " bytes at " +
                       hex(segment.address) + " lies outside flash and RAM");
    }
    std::fill_n(target, segment.memory_size, 0);
    std::copy(segment.bytes.begin(), segment.bytes.end(), target);
  }
  return memory;
}

// The initial stack pointer and the reset vector, at the start of flash.
std::uint32_t initial_sp(const Memory& memory) {
  std::uint32_t sp = *memory.word(kFlashBase);
  if (sp % 4 != 0 || sp <= kRamBase || sp > kRamBase + kRamSize) {
    throw ImageError("vector table: initial stack pointer " + hex(sp) + " is not in RAM");
  }
  return sp;
}

std::uint32_t reset_address(const Memory& memory) {
  std::uint32_t reset = *memory.word(kFlashBase + 4);
  if ((reset & 1) == 0 || memory.at(reset & ~1u, 2) == nullptr) {
    throw ImageError("vector table: reset vector " + hex(reset) + " is not Thumb code in flash or RAM");
  }
  return reset & ~1u;
}

// The end of the RAM the image uses: its segments there and the stack below the initial SP.
std::uint32_t image_ram_end(const ElfImage& image, std::uint32_t initial_sp) {
  std::uint32_t end = initial_sp;
  for (const Segment& segment : image.segments()) {
    if (segment.address - kRamBase < kRamSize) end = std::max(end, segment.address + segment.memory_size);
  }
  return end;
}

// Board synchronisations between two sweeps of the RAM pages onto the engine's store fast path.
constexpr unsigned kStoreSweepInterval = 256;

}  // namespace

// The core's parts, and what happens at each block start between them; Core's private state.
class Emulation {
 public:
  Emulation(board::Board& board, const ElfImage& image, CoreOptions options);

 private:
  friend class Core;
  RunResult resume();
  void on_block(std::uint32_t address, std::uint32_t size);
  [[gnu::cold, gnu::noinline]] void reached_default_handler(std::uint32_t address);
  void synchronise();
  [[gnu::cold, gnu::noinline]] bool restart();
  void start_from_vector_table();
  void write_reset_registers(std::uint32_t sp, std::uint32_t pc);
  bool skip_ticks(std::uint32_t address, std::uint32_t size);
  CoreAccess skipper_access();
  RegisterValues read_core_registers();
  void write_core_registers(const RegisterValues& registers);
  void program_flash(std::uint32_t offset, std::span<const std::uint8_t> bytes);

  board::Board& board_;
  const ElfImage image_;
  const CoreOptions options_;
  Memory memory_;
  Engine engine_;
  RunControl run_;
  BlockCache blocks_;
  TimeKeeper time_;  // and through its port the board, for the parts below
  ExceptionModel exceptions_;
  DebugControl debug_;
  std::unique_ptr<WaitSkipper> skipper_;  // with the fast execution, when the options install one
  std::uint32_t ram_in_use_ = 0;          // bytes of RAM from kRamBase the image uses
  unsigned synchronised_ = 0;             // since the RAM pages were last swept onto the store fast path
};

Emulation::Emulation(board::Board& board, const ElfImage& image, CoreOptions options)
    : board_(board),
      image_(image),
      options_(std::move(options)),
      memory_(loaded(image_, options_.ram_fill)),
      engine_(memory_),
      run_(engine_, image_),
      blocks_(memory_, options_.timing, options_.observer),
      time_(board, engine_, run_, options_),
      exceptions_(time_.port(), engine_, memory_, time_, run_),
      debug_(time_.port(), engine_, memory_, time_, exceptions_, run_) {
  const std::uint32_t sp = initial_sp(memory_);
  write_reset_registers(sp, reset_address(memory_));
  // Without the symbol, the NMI vector is taken to lead to the default handler.
  auto handler = image_.symbol("Default_Handler");
  exceptions_.default_handler = handler ? handler->address : *memory_.word(kFlashBase + 8) & ~1u;

  for (const DeviceWindow& window : kDeviceWindows) {
    engine_.map_device<&TimeKeeper::device_read, &TimeKeeper::device_write>(window.base, window.size, time_,
                                                                            "map a device window");
  }
  engine_.hook_blocks<&Emulation::on_block>(*this);
  engine_.hook_cpu_exceptions<&ExceptionModel::on_cpu_exception>(exceptions_);
  engine_.hook_bad_accesses<&ExceptionModel::on_bad_access>(exceptions_);
  if (options_.execution == Execution::Fast) {
    ram_in_use_ = image_ram_end(image_, sp) - kRamBase;
    engine_.speed_up_ram_stores(kRamBase, kRamBase + ram_in_use_);
    if (options_.wait_skipper) skipper_ = options_.wait_skipper(skipper_access());
    time_.port().record_to(skipper_.get());
  }
}

void Emulation::on_block(std::uint32_t address, std::uint32_t size) {
  if (debug_.passes_over(address)) [[unlikely]]
    return;
  time_.close_block();
  if (address == exceptions_.default_handler) [[unlikely]]
    return reached_default_handler(address);
  engine_.running_from(address);
  const CachedBlock& block = blocks_.at(address, size);
  time_.open_block(address, size, block);
  if (debug_.stepping()) [[unlikely]]
    debug_.enter_block(address);
  if (debug_.limited()) [[unlikely]]
    debug_.check_limit(block);
  if (debug_.past_halt()) [[unlikely]]
    time_.halt_at_next_block();
  const bool synchronised = time_.board_due();
  if (synchronised) synchronise();
  // The engine drops a stop asked for before a register write (a handler's return) makes it leave its
  // translated code: asked again here, it stops before this block.
  if (run_.ending()) [[unlikely]]
    return engine_.stop();
  if (synchronised && board_.pending_restart()) [[unlikely]] {
    if (!restart()) run_.resume_at = address;  // held still: the next run goes on with the hold from here
    return;
  }
  if (synchronised && skipper_ && time_.waiting() && time_.exception_due() && skip_ticks(address, size)) {
    time_.refresh();
    if (run_.ending()) return;
  }
  if (time_.exception_due() && exceptions_.enter(address)) return;
  if (debug_.has_breakpoints() && debug_.breaks_at_block_start(address)) [[unlikely]]
    return;
  exceptions_.settle_tail_chain();
  time_.start_block(address, block);
}

void Emulation::reached_default_handler(std::uint32_t address) {
  exceptions_.reached_default_handler();
  run_.resume_at = address;
}

void Emulation::synchronise() {
  if (++synchronised_ % kStoreSweepInterval == 0) engine_.sweep_ram_stores();
  time_.run_board();
  time_.refresh();
  if (time_.halt_requested()) debug_.halt_at_block_start();
}

RunResult Emulation::resume() {
  run_.begin();
  if (skipper_) skipper_->interrupt();
  debug_.prepare_resume();
  time_.refresh();
  if (run_.ending()) return run_.result();
  uc_err error = engine_.start(run_.resume_at);
  // An undefined instruction stops the engine; a HardFault handler that takes it runs on.
  while (!run_.ending() && error == UC_ERR_INSN_INVALID &&
         exceptions_.take_usage_fault(engine_.read(Register::Pc))) {
    error = engine_.start(engine_.read(Register::Pc) & ~1u);
  }
  // A debugger's stop has the board where the core stands, so that a stop at a position shows the
  // same board however the core came to stop there.
  const Stop stop = run_.ending() ? run_.result().stop : Stop::Fault;
  if (stop != Stop::Board && stop != Stop::Fault) time_.run_board();
  if (!run_.ending()) {
    std::uint32_t pc = engine_.read(Register::Pc);
    if (error == UC_ERR_INSN_INVALID) {
      run_.fault(kHardFault, pc, exception_name(kHardFault) + ": undefined instruction at " + run_.where(pc),
                 FaultKind::Instruction);
    } else {
      run_.fault(0, pc, std::string("emulation ended at ") + run_.where(pc) + ": " + uc_strerror(error));
    }
  }
  return run_.result();
}

// A reset of the chip is taken at the first block start after it (as an interrupt is), the block not
// run: once the board lets the chip go, the core starts again from the vector table with RAM as it was,
// or, after a power cycle, as the power leaves it. The chip's models are the board's to reset; the tick
// wait forgets the period it was recording. False when the board stopped during the hold.
bool Emulation::restart() {
  const board::ResetKind kind = *board_.pending_restart();
  if (!time_.restart_core()) return false;
  if (skipper_) skipper_->interrupt();
  if (kind == board::ResetKind::PowerOn) std::fill_n(memory_.ram(), kRamSize, options_.ram_fill);
  exceptions_.restart();
  debug_.restarted();
  start_from_vector_table();
  return true;
}

// The registers as the core's reset leaves them: SP and PC from the vector table at the start of flash
// (where a reset finds it, VTOR being 0), LR 0xFFFFFFFF, thread mode on the main stack, the flags and
// the interrupt masks clear. r0-r12 hold what they held, which the architecture leaves unknown.
void Emulation::start_from_vector_table() {
  std::uint32_t sp = 0, pc = 0;
  try {
    sp = initial_sp(memory_);
    pc = reset_address(memory_);
  } catch (const ImageError& e) {
    return run_.fault(0, engine_.read(Register::Pc), std::string("reset: ") + e.what());
  }
  write_reset_registers(sp, pc);
}

// As the chip comes out of reset: xPSR holds only the Thumb bit, LR reads all ones.
void Emulation::write_reset_registers(std::uint32_t sp, std::uint32_t pc) {
  RegisterSet<9> reset({Register::Control, Register::Primask, Register::Basepri, Register::Faultmask,
                        Register::Flags, Register::ItState, Register::Sp, Register::Lr, Register::Pc});
  for (std::size_t i = 0; i < 6; ++i) reset[i] = 0;
  reset[6] = sp;
  reset[7] = 0xFFFFFFFF;
  reset[8] = pc | 1;
  engine_.write(reset, 9, "set the reset registers");
  run_.resume_at = pc;  // where a run goes on when the reset came between runs
}

// The core waits in `address`'s loop with an interrupt due: a boundary of a tick wait, and what the
// skipper's guards need to know of the core there.
bool Emulation::skip_ticks(std::uint32_t address, std::uint32_t size) {
  WaitBoundary at;
  at.loop = address;
  at.loop_size = size;
  at.exception = board_.pending_exception();
  at.vector = memory_.word(board_.vector_table() + 4 * static_cast<std::uint32_t>(at.exception));
  at.default_handler = exceptions_.default_handler;
  at.active = exceptions_.active();
  at.tail_chained = exceptions_.tail_chained();
  at.caught_up = time_.caught_up();
  at.interrupts_masked = (engine_.read(Register::Primask) & 1) != 0;
  at.halt_requested = time_.halt_requested();
  at.debugger_watching = time_.debugger_watching();
  at.board_accesses_observed = static_cast<bool>(options_.on_board_access);
  return skipper_->at_boundary(at);
}

CoreAccess Emulation::skipper_access() {
  const TimeKeeper::Skippable skippable = time_.skippable();
  const BoardPort::Replay replay = time_.port().replay_access();
  return {replay.board,
          skippable.stats,
          skippable.cycle,
          replay.flash,
          skippable.buses,
          std::span(memory_.ram(), kRamSize),
          ram_in_use_,
          std::span<const std::uint8_t>(memory_.flash(), kFlashSize),
          skippable.halt_requested,
          options_.observer,
          [this] { return read_core_registers(); },
          [this](const RegisterValues& registers) { write_core_registers(registers); },
          [this](const std::string& what) { run_.fault(0, run_.resume_at, "emulator: " + what); }};
}

RegisterValues Emulation::read_core_registers() {
  RegisterSet<17> set({Register::R0, Register::R1, Register::R2, Register::R3, Register::R4, Register::R5,
                       Register::R6, Register::R7, Register::R8, Register::R9, Register::R10, Register::R11,
                       Register::R12, Register::Sp, Register::Lr, Register::Pc, Register::Xpsr});
  engine_.read(set, "read the registers");
  RegisterValues registers;
  for (std::size_t i = 0; i < 16; ++i) registers.r[i] = set[i];
  registers.xpsr = set[16];
  return registers;
}

void Emulation::write_core_registers(const RegisterValues& registers) {
  RegisterSet<15> set({Register::R0, Register::R1, Register::R2, Register::R3, Register::R4, Register::R5,
                       Register::R6, Register::R7, Register::R8, Register::R9, Register::R10, Register::R11,
                       Register::R12, Register::Lr, Register::Flags});
  for (std::size_t i = 0; i < 13; ++i) set[i] = registers.r[i];
  set[13] = registers.r[14];
  set[14] = registers.xpsr;
  engine_.write(set, 15, "write the registers");
}

// The code in flash changed under the emulator: its translations, block analyses and hooked return
// sites there are dropped, from a page before (where a block that reaches in may begin); the image's
// symbols and its Default_Handler no longer apply.
void Emulation::program_flash(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), memory_.flash() + offset);
  constexpr std::uint32_t kPage = 1024;
  const std::uint32_t first = offset < kPage ? 0 : offset - kPage;
  const std::uint32_t length = offset + static_cast<std::uint32_t>(bytes.size()) - first;
  blocks_.forget(kFlashBase + first, length);
  engine_.retranslate(kFlashBase + first, length, "retranslate programmed flash");
  engine_.retranslate(kBootAlias + first, length, "retranslate programmed flash");
  exceptions_.forget_return_sites(kFlashBase + offset, static_cast<std::uint32_t>(bytes.size()));
  run_.forget_symbols();
  exceptions_.default_handler = kNoAddress;
  if (skipper_) skipper_->forget();
}

std::string core_counter_name(std::size_t index) {
  if (index < std::size(kCoreCounters)) return kCoreCounters[index].name;
  index -= std::size(kCoreCounters);
  const char* const what[] = {"taken", "cycles"};
  static_assert(std::size(what) == std::size(kExceptionCounters));
  return "exception " + std::to_string(index / std::size(what)) + " " + what[index % std::size(what)];
}

// ---- Core ----------------------------------------------------------------------------------------

Core::Core(board::Board& board, const ElfImage& image, CoreOptions options)
    : impl_(std::make_unique<Emulation>(board, image, std::move(options))) {}

Core::~Core() = default;

RunResult Core::run() {
  impl_->debug_.set_stepping(false);
  return impl_->resume();
}

RunResult Core::step() {
  impl_->debug_.set_stepping(true);
  return impl_->resume();
}

std::vector<std::uint8_t> Core::read_memory(std::uint32_t address, std::uint32_t length) const {
  const std::uint8_t* bytes = std::as_const(impl_->memory_).at(address, length);
  if (bytes == nullptr)
    throw std::out_of_range(hex(address) + " + " + std::to_string(length) + " is not memory");
  return {bytes, bytes + length};
}

std::uint32_t Core::read_word(std::uint32_t address) const {
  std::vector<std::uint8_t> bytes = read_memory(address, 4);
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

const CoreStats& Core::stats() const { return impl_->time_.stats(); }
board::Board& Core::board() { return impl_->board_; }

std::uint64_t Core::position() const { return impl_->debug_.position(); }

RunResult Core::run_past(std::uint64_t position) {
  impl_->debug_.set_stepping(false);
  impl_->debug_.halt_past(position);
  RunResult result = impl_->resume();
  impl_->debug_.halt_past(DebugControl::kNoLimit);
  return result;
}

// Up to the last block start before `target`, then step by step; also through the rest of a block
// the core stands inside, which a run would go through unchecked. Points met on the way are passed
// unless `stops_at` says otherwise.
RunResult Core::run_to(std::uint64_t target, const std::function<bool(const RunResult&)>& stops_at) {
  DebugControl& debug = impl_->debug_;
  RunResult result{Stop::Halted, "at " + hex(read_register(Register::Pc)), 0, 0};
  bool near = debug.inside_block();
  while (debug.position() < target) {
    debug.set_stepping(near);
    debug.limit_to(near ? DebugControl::kNoLimit : target);
    result = impl_->resume();
    debug.limit_to(DebugControl::kNoLimit);
    if (result.stop == Stop::Board || result.stop == Stop::Fault) return result;
    const bool asked =
        result.stop == Stop::Breakpoint || result.stop == Stop::Watchpoint || result.stop == Stop::Halted;
    if (asked && stops_at && stops_at(result)) return result;
    // Step while inside a block, or when the next one would pass the target (the limit halted there).
    near = debug.inside_block() || result.stop == Stop::Halted;
  }
  return result;
}

void Core::request_halt() { impl_->time_.request_halt(); }
void Core::cancel_halt() { impl_->time_.cancel_halt(); }
void Core::add_breakpoint(std::uint32_t address) { impl_->debug_.add_breakpoint(address); }
void Core::remove_breakpoint(std::uint32_t address) { impl_->debug_.remove_breakpoint(address); }
bool Core::add_watchpoint(std::uint32_t address, std::uint32_t length, Access access) {
  return impl_->debug_.add_watchpoint(address, length, access);
}
void Core::remove_watchpoint(std::uint32_t address, std::uint32_t length, Access access) {
  impl_->debug_.remove_watchpoint(address, length, access);
}
std::uint32_t Core::read_register(Register r) { return impl_->debug_.read_register(r); }
void Core::write_register(Register r, std::uint32_t value) { impl_->debug_.write_register(r, value); }
bool Core::debug_read(std::uint32_t address, std::span<std::uint8_t> bytes) {
  return impl_->debug_.debug_read(address, bytes);
}
bool Core::debug_write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  return impl_->debug_.debug_write(address, bytes);
}

bool Core::program_flash(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  const std::uint32_t offset = address - kFlashBase;
  if (offset > kFlashSize || bytes.size() > kFlashSize - offset) return false;
  impl_->program_flash(offset, bytes);
  return true;
}

std::optional<std::string> Core::restart_refusal() const {
  try {
    initial_sp(impl_->memory_);
    reset_address(impl_->memory_);
  } catch (const ImageError& e) {
    return e.what();
  }
  return std::nullopt;
}

bool Core::reset(board::ResetKind kind, board::Ticks power_off) {
  impl_->board_.reset(kind, power_off);
  return impl_->restart();
}

}  // namespace emu
