#include "emu/tick_wait.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "emu/memory_map.h"

namespace emu {

namespace {

constexpr std::uint32_t kReturnToThread = 0xFFFFFFF9;
constexpr std::uint32_t kFrameBytes = 32;
constexpr std::uint32_t kStackRealigned = 1u << 9;
constexpr std::uint32_t kIpsrMask = 0x1FF;
constexpr std::uint32_t kItBits = 0x0600FC00;
constexpr std::uint32_t kFlagBits = 0xF0000000;
constexpr unsigned kLongestHandler = 256;  // instructions
constexpr unsigned kLongestLoopPass = 32;
constexpr int kFirstIrqException = 16;
constexpr int kTim6Irq = 54, kTim7Irq = 55;
constexpr std::uint32_t kTim6Base = 0x40001000, kTim7Base = 0x40001400, kTimerSpan = 0x400;
constexpr std::uint32_t kGpioBase = 0x40020000, kGpioSpan = 0x2400;
constexpr std::uint32_t kSysTickFirst = 0xE000E010, kSysTickEnd = 0xE000E020;
constexpr std::uint32_t kClockControl = 0x40023800, kClockControlSpan = 0x800;  // RCC, flash interface
// Long skips look at a halt request this often (periods).
constexpr std::uint64_t kHaltCheckInterval = 1024;

// Every counter of the core's statistics, once: f(counter of a, counter of b).
template <typename F>
void each_counter(CoreStats& a, const CoreStats& b, F f) {
  f(a.instructions, b.instructions);
  f(a.cycles, b.cycles);
  f(a.blocks, b.blocks);
  f(a.skipped_cycles, b.skipped_cycles);
  f(a.flash_stall_cycles, b.flash_stall_cycles);
  f(a.bus_stall_cycles, b.bus_stall_cycles);
  f(a.unplaced_accesses, b.unplaced_accesses);
  for (std::size_t i = 0; i < a.exceptions.size(); ++i) {
    f(a.exceptions[i].taken, b.exceptions[i].taken);
    f(a.exceptions[i].cycles, b.exceptions[i].cycles);
  }
}

// Reads whose values stay put between the board's own events, so that a period that repeats finds
// them again: the timer's own registers (its counter runs with the period), the GPIO ports and the
// system control space but SysTick's free-running counter.
bool steady_read(std::uint32_t address, int exception) {
  const std::uint32_t timer = exception == kFirstIrqException + kTim6Irq   ? kTim6Base
                              : exception == kFirstIrqException + kTim7Irq ? kTim7Base
                                                                           : 0;
  if (timer != 0 && address - timer < kTimerSpan) return true;
  if (address - kGpioBase < kGpioSpan) return true;
  return address >= kSystemBase && address - kSystemBase < kSystemSize &&
         !(address >= kSysTickFirst && address < kSysTickEnd);
}

// The board calls of a period of `ticks` ticks: as many entries into `exception`, each returning
// straight back, reads that find steady values, and no store that changes the clocks or the flash
// interface.
bool replayable(const std::vector<BoardCall>& trace, int exception, unsigned ticks) {
  const auto ours = static_cast<std::uint32_t>(exception);
  unsigned entered = 0, returned = 0;
  for (const BoardCall& call : trace) {
    switch (call.kind) {
      case BoardCall::Entered:
        if (call.address != ours || entered != returned) return false;
        ++entered;
        break;
      case BoardCall::Returned:
        if (call.address != ours || call.size != 0 || entered != returned + 1) return false;
        ++returned;
        break;
      case BoardCall::Read:
        if (!steady_read(call.address, exception)) return false;
        break;
      case BoardCall::Write:
        if (call.address - kClockControl < kClockControlSpan) return false;
        break;
      case BoardCall::Run: break;
    }
  }
  return entered == ticks && returned == ticks && !trace.empty() && trace.front().kind == BoardCall::Entered;
}

// RAM as a period's interpretation sees it: the RAM in use as it stood at the period's start (the
// counted word, if any, replaced by the count and marked as counted), the bytes written since on
// top; the board's values from the period's recorded calls, in order.
class PeriodMemory {
 public:
  PeriodMemory(std::span<const std::uint8_t> ram, std::span<const std::uint8_t> code,
               std::optional<std::uint32_t> counted, std::uint32_t count, const std::vector<BoardCall>& trace)
      : ram_(ram), code_(code), counted_(counted), count_(count), trace_(trace) {}

  InterpreterMemory view() {
    return {[this](std::uint32_t a) { return fetch(a); },
            [this](std::uint32_t a, unsigned size, Traced& v) { return load(a, size, v); },
            [this](std::uint32_t a, unsigned size, Traced v) { return store(a, size, v); }};
  }

  bool all_calls_used() const {
    return std::none_of(trace_.begin() + static_cast<std::ptrdiff_t>(next_call_), trace_.end(),
                        [](const BoardCall& c) { return c.kind == BoardCall::Read || c.kind == BoardCall::Write; });
  }
  std::vector<std::pair<std::uint32_t, Traced>> written() const {
    std::vector<std::pair<std::uint32_t, Traced>> bytes;
    for (std::uint32_t address : order_) bytes.emplace_back(address, written_.at(address));
    return bytes;
  }
  const std::set<std::uint32_t>& read_first() const { return read_first_; }
  bool holds_affine(std::uint32_t word) const { return affine_words_.contains(word); }
  // RAM bytes loaded since the last call, other than the counted word's.
  bool loaded_written_byte() const { return loaded_written_; }
  void forget_loads() { loaded_written_ = false; }

 private:
  std::optional<std::uint16_t> fetch(std::uint32_t address) const {
    const std::uint32_t offset = address - kFlashBase;
    if (offset >= code_.size() || code_.size() - offset < 2) return std::nullopt;
    return static_cast<std::uint16_t>(code_[offset] | code_[offset + 1] << 8);
  }

  bool in_ram(std::uint32_t address, unsigned size) const {
    return address >= kRamBase && address - kRamBase <= ram_.size() && size <= ram_.size() - (address - kRamBase);
  }
  bool in_counted(std::uint32_t address) const { return counted_ && address - *counted_ < 4; }

  Traced byte(std::uint32_t address) {
    if (auto found = written_.find(address); found != written_.end()) {
      if (!in_counted(address)) loaded_written_ = true;
      return found->second;
    }
    read_first_.insert(address);
    if (in_counted(address)) return {(count_ >> (8 * (address - *counted_))) & 0xFF, true, false};
    return {ram_[address - kRamBase], false, false};
  }

  bool load(std::uint32_t address, unsigned size, Traced& value) {
    if (in_device_space(address)) return board_value(BoardCall::Read, address, size, value);
    if (address - kFlashBase < code_.size() && code_.size() - (address - kFlashBase) >= size) {
      value = {0, false, false};
      std::memcpy(&value.value, code_.data() + (address - kFlashBase), size);
      return true;
    }
    if (!in_ram(address, size)) return false;
    value = {0, false, false};
    for (unsigned i = 0; i < size; ++i) {
      const Traced b = byte(address + i);
      value.value |= b.value << (8 * i);
      value.counted = value.counted || b.counted;
    }
    // Whole words keep their relation to the count: the counted word itself, or a word stored whole.
    if (size == 4 && value.counted) {
      value.affine = address == counted_ || affine_words_.contains(address);
    }
    return true;
  }

  bool store(std::uint32_t address, unsigned size, Traced value) {
    if (in_device_space(address)) {
      if (value.counted) return false;
      Traced expected;
      return board_value(BoardCall::Write, address, size, expected) && expected.value == value.value;
    }
    if (!in_ram(address, size)) return false;
    for (unsigned i = 0; i < size; ++i) {
      affine_words_.erase((address + i) & ~3u);
      if (!written_.contains(address + i)) order_.push_back(address + i);
      written_[address + i] = {(value.value >> (8 * i)) & 0xFF, value.counted, false};
    }
    if (size == 4 && value.affine && address % 4 == 0) affine_words_.insert(address);
    return true;
  }

  // The next recorded load or store of the board, which must be this one.
  bool board_value(BoardCall::Kind kind, std::uint32_t address, unsigned size, Traced& value) {
    while (next_call_ < trace_.size() && trace_[next_call_].kind != BoardCall::Read &&
           trace_[next_call_].kind != BoardCall::Write) {
      ++next_call_;
    }
    if (next_call_ == trace_.size()) return false;
    const BoardCall& call = trace_[next_call_++];
    if (call.kind != kind || call.address != address || call.size != size) return false;
    value = {static_cast<std::uint32_t>(call.value), false, false};
    return true;
  }

  std::span<const std::uint8_t> ram_, code_;
  std::optional<std::uint32_t> counted_;
  std::uint32_t count_;
  const std::vector<BoardCall>& trace_;
  std::size_t next_call_ = 0;
  std::map<std::uint32_t, Traced> written_;
  std::vector<std::uint32_t> order_;
  std::set<std::uint32_t> affine_words_;
  std::set<std::uint32_t> read_first_;
  bool loaded_written_ = false;
};

enum class Pass { GoesOn, Leaves, Fails };

// One pass through the loop block from its start: back at the start (goes on), out of it, or not
// to be followed. Only its last branch may depend on the count.
Pass loop_pass(Machine& m, const InterpreterMemory& memory, std::uint32_t loop, std::uint32_t size) {
  for (unsigned n = 0; n < kLongestLoopPass; ++n) {
    const StepResult result = step(m, memory);
    if (result.end != StepEnd::Next) return Pass::Fails;
    const std::uint32_t pc = m.r[15].value;
    if (pc == loop) return Pass::GoesOn;
    if (pc - loop >= size) return Pass::Leaves;
    if (result.counted_decision) return Pass::Fails;
  }
  return Pass::Fails;
}

Machine untraced(const Machine& m) {
  Machine plain = m;
  for (Traced& r : plain.r) r.counted = r.affine = false;
  plain.count_flags(false);
  return plain;
}

bool same_values(const Machine& a, const Machine& b) {
  for (std::size_t i = 0; i < a.r.size(); ++i)
    if (a.r[i].value != b.r[i].value) return false;
  return a.nzcv() == b.nzcv();
}

// Each register and the flags either derives from the count at both ends of a period or at
// neither, and then holds the same value.
bool alike_registers(const Machine& start, const Machine& end) {
  for (std::size_t i = 0; i < start.r.size(); ++i) {
    if (start.r[i].counted != end.r[i].counted) return false;
    if (!start.r[i].counted && start.r[i].value != end.r[i].value) return false;
  }
  const bool flags[2][4] = {{start.n_counted, start.z_counted, start.c_counted, start.v_counted},
                            {end.n_counted, end.z_counted, end.c_counted, end.v_counted}};
  const std::uint32_t values[2] = {start.nzcv(), end.nzcv()};
  for (unsigned f = 0; f < 4; ++f) {
    const std::uint32_t bit = 1u << (31 - f);
    if (flags[0][f] != flags[1][f]) return false;
    if (!flags[0][f] && (values[0] & bit) != (values[1] & bit)) return false;
  }
  return true;
}

}  // namespace

TickWait::Boundary TickWait::capture(std::uint32_t loop, std::uint32_t loop_size, int exception,
                                     std::uint32_t vector) const {
  Boundary b;
  b.loop = loop;
  b.loop_size = loop_size;
  b.exception = exception;
  b.vector = vector;
  b.registers = core_.read_registers();
  b.ram.assign(core_.ram.begin(), core_.ram.begin() + core_.ram_in_use);
  b.stats = core_.stats;
  b.cycle = core_.cycle;
  b.now = core_.board.now();
  b.update_in = core_.board.next_event() - b.now;
  b.flash = core_.flash.position(core_.cycle);
  b.core_hz = core_.board.core_hz();
  return b;
}

bool TickWait::at_boundary(std::uint32_t loop, std::uint32_t loop_size, int exception, std::uint32_t vector) {
  if (unsupported_.contains({loop, vector}) || !core_.buses.idle_at(core_.cycle)) {
    open_.reset();
    return false;
  }
  bool skipped = false;
  if (open_ && open_->loop == loop && open_->exception == exception && open_->vector == vector) {
    ++ticks_;
    // The period ends where the timer's next update is as far ahead as at its start.
    if (core_.board.next_event() - core_.board.now() != open_->update_in) {
      if (ticks_ < kLongestPeriod) return false;
    } else {
      const Boundary now = capture(loop, loop_size, exception, vector);
      if (std::optional<Proof> proof = prove(*open_, now)) {
        skip(now, *proof);
        skipped = true;
      }
    }
  }
  open_ = capture(loop, loop_size, exception, vector);
  trace_.clear();
  ticks_ = 0;
  return skipped;
}

std::optional<TickWait::Period> TickWait::interpret(const Boundary& start, std::span<const std::uint8_t> ram,
                                                    std::optional<std::uint32_t> counted, std::uint32_t count,
                                                    const std::vector<BoardCall>& trace, unsigned ticks) const {
  PeriodMemory memory(ram, core_.code, counted, count, trace);
  const InterpreterMemory view = memory.view();
  Machine m = untraced(start.registers.machine);
  m.r[15] = {start.loop, false, false};
  // The registers the loop computes, and with them what derives from the count.
  if (loop_pass(m, view, start.loop, start.loop_size) != Pass::GoesOn) return std::nullopt;
  const Machine boundary = m;
  Period period;
  for (unsigned tick = 0; tick < ticks; ++tick) {
    if (!take_interrupt(m, view, start)) return std::nullopt;
    memory.forget_loads();
    const Pass pass = loop_pass(m, view, start.loop, start.loop_size);
    if (pass == Pass::Fails) return std::nullopt;
    period.loop_reads_written = period.loop_reads_written || memory.loaded_written_byte();
    if (counted) {
      Traced word;
      if (!view.load(*counted, 4, word)) return std::nullopt;
      period.counts.push_back(word.value - count);
    }
    if (pass == Pass::Leaves) return period;  // loop_goes_on stays false
  }
  if (!memory.all_calls_used()) return std::nullopt;
  period.loop_goes_on = alike_registers(boundary, m);
  period.end = m;
  period.written = memory.written();
  period.read_first = memory.read_first();
  period.counted_moves_by_constant = counted && memory.holds_affine(*counted);
  return period;
}

// Entry into the handler as the core makes it from thread mode, the handler, and the return.
bool TickWait::take_interrupt(Machine& m, const InterpreterMemory& view, const Boundary& start) const {
  const std::uint32_t sp = m.r[13].value;
  const std::uint32_t frame = (sp - kFrameBytes) & ~7u;
  const std::uint32_t xpsr = start.registers.xpsr;
  if ((xpsr & kItBits) != 0) return false;
  const Traced stacked_xpsr{(xpsr & ~(kIpsrMask | kStackRealigned | kFlagBits)) | m.nzcv() |
                                (sp % 8 != 0 ? kStackRealigned : 0),
                            m.any_flag_counted(), false};
  const Traced words[8] = {m.r[0], m.r[1], m.r[2], m.r[3], m.r[12], m.r[14], {start.loop, false, false}, stacked_xpsr};
  for (int i = 0; i < 8; ++i)
    if (!view.store(frame + 4 * i, 4, words[i])) return false;
  m.r[13] = {frame, false, false};
  m.r[14] = {kReturnToThread, false, false};
  m.r[15] = {start.vector & ~1u, false, false};

  StepResult result;
  unsigned steps = 0;
  while ((result = step(m, view)).end == StepEnd::Next && !result.counted_decision && ++steps < kLongestHandler) {
  }
  if (result.end != StepEnd::ExceptionReturn || result.counted_decision) return false;
  if (m.r[13].value != frame || m.r[14].value != kReturnToThread) return false;

  Traced back[8];
  for (int i = 0; i < 8; ++i)
    if (!view.load(frame + 4 * i, 4, back[i])) return false;
  if ((back[6].value & ~1u) != start.loop || back[6].counted || (back[7].value & kItBits) != 0) return false;
  for (int i : {0, 1, 2, 3}) m.r[i] = back[i];
  m.r[12] = back[4];
  m.r[14] = back[5];
  m.set_nzcv(back[7].value);
  m.count_flags(back[7].counted);
  m.r[13] = {frame + kFrameBytes + ((back[7].value & kStackRealigned) != 0 ? 4 : 0), false, false};
  m.r[15] = {start.loop, false, false};
  return m.r[13].value == sp;
}

std::optional<TickWait::Proof> TickWait::prove(const Boundary& start, const Boundary& end) {
  const int exception = start.exception;
  if (!replayable(trace_, exception, ticks_) || start.core_hz != end.core_hz || start.flash != end.flash ||
      end.cycle <= start.cycle) {
    return std::nullopt;
  }
  // First without a counted word, to find it: the word the loop reads and the period writes.
  std::optional<Period> plain = interpret(start, start.ram, std::nullopt, 0, trace_, ticks_);
  if (!plain) {
    unsupported_.insert({start.loop, start.vector});
    return std::nullopt;
  }
  std::optional<std::uint32_t> counted;
  for (const auto& [address, value] : plain->written) {
    const std::uint32_t word = address & ~3u;
    if (!plain->read_first.contains(word) || !plain->read_first.contains(word + 3)) continue;
    if (counted && *counted != word) return std::nullopt;  // two words change: not a count
    counted = word;
  }
  std::uint32_t count = 0;
  if (counted) std::memcpy(&count, start.ram.data() + (*counted - kRamBase), 4);
  std::optional<Period> period = interpret(start, start.ram, counted, count, trace_, ticks_);
  if (!period || !period->loop_goes_on || period->loop_reads_written) return std::nullopt;
  if (counted && !period->counted_moves_by_constant) return std::nullopt;

  // The interpreter left what the emulator left.
  std::vector<std::uint8_t> ram = start.ram;
  for (const auto& [address, value] : period->written) ram[address - kRamBase] = static_cast<std::uint8_t>(value.value);
  if (!same_values(period->end, end.registers.machine) || ram != end.ram) return std::nullopt;

  // Bytes the period reads before writing them keep their value, but the counted word's.
  for (const auto& [address, value] : period->written) {
    if (counted && address - *counted < 4) continue;
    if (period->read_first.contains(address) && (value.counted || value.value != start.ram[address - kRamBase]))
      return std::nullopt;
  }
  Proof proof;
  proof.trace = trace_;
  proof.ticks = ticks_;
  proof.per_period = end.stats;
  each_counter(proof.per_period, start.stats, [](std::uint64_t& a, std::uint64_t b) { a -= b; });
  proof.cycles = end.cycle - start.cycle;
  proof.duration = end.now - start.now;
  proof.counted = counted;
  proof.counts = period->counts;
  return proof;
}

bool TickWait::loop_goes_on(const Boundary& at, std::uint32_t counted, std::uint32_t count) const {
  const std::vector<BoardCall> none;
  PeriodMemory memory(at.ram, core_.code, counted, count, none);
  Machine m = untraced(at.registers.machine);
  m.r[15] = {at.loop, false, false};
  return loop_pass(m, memory.view(), at.loop, at.loop_size) == Pass::GoesOn;
}

// A period from `count` on is alike when the loop goes on after each of its ticks.
bool TickWait::alike_from(const Boundary& at, const Proof& proof, std::uint32_t count) const {
  if (!proof.counted) return true;
  return std::all_of(proof.counts.begin(), proof.counts.end(),
                     [&](std::uint32_t moved) { return loop_goes_on(at, *proof.counted, count + moved); });
}

void TickWait::skip(const Boundary& at, const Proof& proof) {
  board::Board& board = core_.board;
  const int exception = at.exception;
  const std::uint32_t step = proof.counts.empty() ? 0 : proof.counts.back();
  std::uint32_t count = 0;
  if (proof.counted) std::memcpy(&count, at.ram.data() + (*proof.counted - kRamBase), 4);
  const std::uint32_t first_count = count;
  std::uint64_t periods = 0;
  for (;; ++periods) {
    if (periods % kHaltCheckInterval == kHaltCheckInterval - 1 &&
        core_.halt_requested.load(std::memory_order_relaxed)) {
      break;
    }
    const board::Ticks now = board.now();
    if (board.next_event_besides_timer(exception) <= now + proof.duration ||
        board.next_event() - now != at.update_in || !alike_from(at, proof, count)) {
      break;
    }
    if (!replay(proof.trace, exception)) {
      core_.diverged("the tick wait's replay of a period met a board that answered otherwise");
      return;
    }
    count += step;
  }
  if (periods == 0) return;
  core_.stats.skipped_ticks += periods * proof.ticks;
  each_counter(core_.stats, proof.per_period, [periods](std::uint64_t& a, std::uint64_t b) { a += periods * b; });
  core_.cycle += periods * proof.cycles;
  core_.flash.skip(periods * proof.cycles);
  core_.buses.skip(periods * proof.cycles);

  // The registers and RAM the last period leaves.
  const std::uint32_t last = first_count + static_cast<std::uint32_t>(periods - 1) * step;
  std::optional<Period> period = interpret(at, at.ram, proof.counted, last, proof.trace, proof.ticks);
  if (!period) {
    core_.diverged("the tick wait could not follow the last period it skipped");
    return;
  }
  for (const auto& [address, value] : period->written)
    core_.ram[address - kRamBase] = static_cast<std::uint8_t>(value.value);
  core_.write_registers({period->end, (at.registers.xpsr & ~kFlagBits) | period->end.nzcv()});
}

bool TickWait::replay(const std::vector<BoardCall>& trace, int exception) {
  board::Board& board = core_.board;
  for (const BoardCall& call : trace) {
    switch (call.kind) {
      case BoardCall::Run: board.run_cycles(call.value); break;
      case BoardCall::Read:
        if (board.read(call.address, call.size) != call.value) return false;
        break;
      case BoardCall::Write: board.write(call.address, static_cast<std::uint32_t>(call.value), call.size); break;
      case BoardCall::Entered:
        if (board.pending_exception() != exception) return false;
        board.exception_entered(exception);
        break;
      case BoardCall::Returned:
        board.exception_returned(exception);
        if (board.pending_exception() != 0) return false;
        break;
    }
  }
  return true;
}

}  // namespace emu
