/*
 * Skips whole ticks of a basic timer while the firmware sits in a loop waiting for its interrupt
 * handler to change something. at_boundary() is the way in, called with the loop at its start: a
 * stored proof that applies() there is handed to skip(), otherwise a recording is opened and
 * closed again when the timer's next update is as far ahead as it was at the opening. prove()
 * interprets the recorded period with values tagged by their sources, and accepts it when the
 * interpreter ends with the registers and RAM the emulator left. skip() then replays the recorded
 * board calls tick by tick, sums the statistics, and interprets one last tick for the final
 * registers and RAM.
 */
#include "emu/tick_wait.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "emu/memory_map.h"

namespace emu {

namespace {

// The LR value on exception entry that means a return to thread mode on the main stack with a
// basic frame, without floating-point state.
constexpr std::uint32_t kReturnToThread = 0xFFFFFFF9;
// Eight words: r0 to r3, r12, lr, the return address and xPSR, in the order take_interrupt()
// stores them.
constexpr std::uint32_t kFrameBytes = 32;
// Set in the stacked xPSR when entry moved SP down four more bytes to reach an 8-byte boundary;
// the return adds them back.
constexpr std::uint32_t kStackRealigned = 1u << 9;
constexpr std::uint32_t kIpsrMask = 0x1FF;
// The IT state's bits in xPSR, 26:25 and 15:10. An interrupt taken or returned from with any of
// them set is refused, as the interpreted loop starts outside an IT block.
constexpr std::uint32_t kItBits = 0x0600FC00;
constexpr std::uint32_t kFlagBits = 0xF0000000;
constexpr unsigned kLongestHandler = 256;  // instructions
constexpr unsigned kLongestLoopPass = 32;
constexpr int kFirstIrqException = 16;
constexpr int kTim6Irq = 54, kTim7Irq = 55;
constexpr std::uint32_t kTim6Base = 0x40001000, kTim7Base = 0x40001400, kTimerSpan = 0x400;
// The timer's registers a proof's setting holds: CR1, CR2, DIER, PSC, ARR.
constexpr std::uint32_t kTimerSetup[5] = {0x00, 0x04, 0x0C, 0x28, 0x2C};
constexpr std::uint32_t kSetPending = 0xE000E200;  // NVIC_ISPR0..2
constexpr std::uint32_t kIcsr = 0xE000ED04, kSysTickPending = 1u << 26;
// Long skips look at a halt request this often (ticks), and hand back to the core at least once per
// this much virtual time, as the core looks at the board when nothing is due.
constexpr std::uint64_t kHaltCheckInterval = 1024;
constexpr board::Ticks kLongestSkip = board::ms(1);

// Every counter of the core's statistics, once: f(counter of a, counter of b).
constexpr std::size_t kCounters = 7 + 2 * std::tuple_size_v<decltype(CoreStats::exceptions)>;
// The order of the calls matters: segments() and skip() identify a counter by its position here,
// so both must go through this function, and kCounters must equal the number of calls to f.
// skipped_ticks is left out because skip() adds to it directly.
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

// The basic timer whose interrupt `exception` is, or 0.
std::uint32_t timer_of(int exception) {
  // Exception numbers are interrupt numbers plus 16, so 70 gives the TIM6 base and 71 the TIM7
  // base. The 0 for anything else makes at_boundary() turn the exception away.
  return exception == kFirstIrqException + kTim6Irq   ? kTim6Base
         : exception == kFirstIrqException + kTim7Irq ? kTim7Base
                                                      : 0;
}

// The calls of a period of `ticks` ticks: as many entries into `exception`, each returning straight
// back, and loads and stores of the timer's own registers only.
bool replayable(const std::vector<PeriodCall>& trace, int exception, std::size_t ticks) {
  const auto ours = static_cast<std::uint32_t>(exception);
  const std::uint32_t timer = timer_of(exception);
  std::size_t entered = 0, returned = 0;
  // Entries and returns must alternate, which rules out nesting: an entry needs equal counts, a
  // return needs exactly one entry open. The trace must also start with an entry, so that each
  // tick begins where the interrupt is taken.
  for (const PeriodCall& call : trace) {
    switch (call.kind) {
      case PeriodCall::Entered:
        if (call.address != ours || entered != returned) return false;
        ++entered;
        break;
      case PeriodCall::Returned:
        if (call.address != ours || call.size != 0 || entered != returned + 1) return false;
        ++returned;
        break;
      case PeriodCall::Read:
      case PeriodCall::Write:
        // The unsigned subtraction checks both ends at once: an address below the timer's base
        // wraps to a huge offset and is refused like one past the span.
        if (timer == 0 || call.address - timer >= kTimerSpan) return false;
        break;
      default: break;
    }
  }
  return entered == ticks && returned == ticks && !trace.empty() && trace.front().kind == PeriodCall::Entered;
}

// An observer's event moved by `cycles` counted and `ticks` of time.
void shift(Observed& event, std::int64_t cycles, std::int64_t ticks) {
  // Negative amounts work because the casts wrap modulo 2^64. segments() uses this to make events
  // relative to their tick's start, and tell_observer() to place them at the start of a replayed
  // tick.
  auto move = [&](Moment& m) {
    m.cycle += static_cast<std::uint64_t>(cycles);
    m.at += static_cast<board::Ticks>(ticks);
  };
  move(event.block.start);
  move(event.entry.handler_start);
  event.entry.requested += static_cast<board::Ticks>(ticks);
  move(event.moment);
}

// A halfword of code in flash, or none outside it.
std::optional<std::uint16_t> halfword_of(std::span<const std::uint8_t> code, std::uint32_t address) {
  // An address below flash wraps to a large offset and fails the size test, so one comparison
  // covers both sides. The second test keeps the high byte inside the code.
  const std::uint32_t offset = address - kFlashBase;
  if (offset >= code.size() || code.size() - offset < 2) return std::nullopt;
  return static_cast<std::uint16_t>(code[offset] | code[offset + 1] << 8);
}

// RAM as the interpreter sees it: the RAM in use as it stood at the first boundary (the counted
// word, if any, replaced by the count and marked as counted), the words written since on top; the
// board's values from the recorded calls, in order.
class PeriodMemory final : public InterpreterMemory {
 public:
  PeriodMemory(std::span<const std::uint8_t> ram, std::span<const std::uint8_t> code,
               std::optional<std::uint32_t> counted, std::uint32_t count, std::span<const PeriodCall> calls)
      : ram_(ram), code_(code), counted_(counted), count_(count), calls_(calls) {}

  std::optional<std::uint16_t> fetch(std::uint32_t address) override { return halfword_of(code_, address); }

  // Builds the value byte by byte, because an access may mix bytes the ticks wrote with bytes
  // still as they were at the boundary. Beside the value it gathers the tags prove() needs:
  // whether it derives from the count, whether it is the count plus a constant, and which inputs
  // it came from.
  bool load(std::uint32_t address, unsigned size, Traced& value) override {
    value = {};
    if (in_device_space(address)) return board_value(PeriodCall::Read, address, size, value);
    if (address - kFlashBase < code_.size() && code_.size() - (address - kFlashBase) >= size) {
      std::memcpy(&value.value, code_.data() + (address - kFlashBase), size);
      return true;
    }
    if (!in_ram(address, size) || !room_for(address, size)) return false;
    const bool whole = size == 4 && address % 4 == 0;
    bool affine = whole;
    TracedWord* held = nullptr;
    for (unsigned i = 0; i < size; ++i) {
      const std::uint32_t at = address + i;
      if (held == nullptr || held->address != (at & ~3u)) held = &entry(at & ~3u);
      TracedWord& word = *held;
      const auto bit = static_cast<std::uint8_t>(1u << (at & 3));
      std::uint32_t byte;
      // A byte written earlier in the run hides the one in ram_, and brings along the tags of the
      // word it lies in.
      if ((word.written & bit) != 0) {
        byte = (word.value >> (8 * (at & 3))) & 0xFF;
        value.counted = value.counted || word.counted;
        value.from |= word.from;
        if (word.address != counted_) loaded_written_ = true;
        affine = affine && word.affine;
      } else {
        // Marks the byte as an input of the ticks: it was read before anything here wrote it.
        // prove() turns these marks into the RAM bytes that must match before a proof is used
        // again.
        word.read_first |= bit;
        const bool in_count = word.address == counted_;
        // The count stands in for what ram_ holds, so the same boundary can be interpreted with
        // different counts. Byte 2 of a count 0x00012345 is 0x01.
        byte = in_count ? (count_ >> (8 * (at & 3))) & 0xFF : ram_[at - kRamBase];
        value.counted = value.counted || in_count;
        if (!in_count) value.from |= kFromRam;
        affine = affine && in_count;
      }
      value.value |= byte << (8 * i);
    }
    value.affine = affine && value.counted;
    // A register saved to the stack whole and loaded back whole keeps its origin, which lets
    // prove() see that it came round unchanged. A word written in part has lost it.
    if (whole && held->written == 0xF) value.origin = held->origin;
    return true;
  }

  bool store(std::uint32_t address, unsigned size, Traced value) override {
    if (in_device_space(address)) {
      depends_ |= value.from;
      Traced expected;
      // A value derived from the count must not reach the board: a replay writes the recorded
      // value again, which would be wrong as soon as the count has moved. Other values must equal
      // the recorded one, and their sources go into the proof's key.
      return !value.counted && board_value(PeriodCall::Write, address, size, expected) &&
             expected.value == value.value;
    }
    if (!in_ram(address, size) || !room_for(address, size)) return false;
    const bool whole = size == 4 && address % 4 == 0;
    TracedWord* held = nullptr;
    for (unsigned i = 0; i < size; ++i) {
      const std::uint32_t at = address + i;
      if (held == nullptr || held->address != (at & ~3u)) held = &entry(at & ~3u);
      TracedWord& word = *held;
      const unsigned shift = 8 * (at & 3);
      word.value = (word.value & ~(0xFFu << shift)) | ((value.value >> (8 * i)) & 0xFF) << shift;
      word.written |= static_cast<std::uint8_t>(1u << (at & 3));
      // A whole-word store replaces the word's tags, while a partial one adds to them, since the
      // remaining bytes keep their sources. The result of a partial store no longer counts as
      // affine.
      word.counted = whole ? value.counted : word.counted || value.counted;
      word.affine = whole && value.affine;
      word.from = whole ? value.from : word.from | value.from;
      word.origin = whole ? value.origin : std::int8_t{-1};
    }
    return true;
  }

  bool all_calls_used() const {
    // Reads or writes left over mean that the interpreted path made fewer board accesses than the
    // recorded one, so the two did not follow the same code.
    return std::none_of(
        calls_.begin() + static_cast<std::ptrdiff_t>(next_call_), calls_.end(),
        [](const PeriodCall& c) { return c.kind == PeriodCall::Read || c.kind == PeriodCall::Write; });
  }
  std::span<const TracedWord> words() const { return std::span(words_).first(words_used_); }
  std::uint32_t depends() const { return depends_; }
  // Whether a load since forget_loads() found a byte written here, other than the counted word's.
  bool loaded_written_byte() const { return loaded_written_; }
  void forget_loads() { loaded_written_ = false; }

 private:
  bool in_ram(std::uint32_t address, unsigned size) const {
    // Compares by subtraction, so that an address near the top of the range cannot wrap past the
    // end. The middle test must come before the last, which would otherwise underflow.
    return address >= kRamBase && address - kRamBase <= ram_.size() &&
           size <= ram_.size() - (address - kRamBase);
  }

  TracedWord* find(std::uint32_t word) {
    for (std::size_t i = 0; i < words_used_; ++i)
      if (words_[i].address == word) return &words_[i];
    return nullptr;
  }
  // Whether the words of an access are held or can be.
  bool room_for(std::uint32_t address, unsigned size) {
    // Must be asked before entry(), which appends without looking at the limit. An unaligned
    // access can need two new words: four bytes at offset 6 touch the words at 4 and 8.
    unsigned missing = 0;
    for (std::uint32_t word = address & ~3u; word < address + size; word += 4)
      missing += find(word) == nullptr ? 1 : 0;
    return words_used_ + missing <= words_.size();
  }
  TracedWord& entry(std::uint32_t word) {
    if (TracedWord* held = find(word)) return *held;
    words_[words_used_] = TracedWord{word};
    return words_[words_used_++];
  }

  // The next recorded load or store of the board, which must be this one.
  bool board_value(PeriodCall::Kind kind, std::uint32_t address, unsigned size, Traced& value) {
    // Entries other than reads and writes are passed over, as the interpreter does not produce
    // them. The rest must agree in kind, address, size and order. The value carries no source
    // tags, because replay() compares each read with the live board anyway.
    while (next_call_ < calls_.size() && calls_[next_call_].kind != PeriodCall::Read &&
           calls_[next_call_].kind != PeriodCall::Write) {
      ++next_call_;
    }
    if (next_call_ == calls_.size()) return false;
    const PeriodCall& call = calls_[next_call_++];
    if (call.kind != kind || call.address != address || call.size != size) return false;
    value = {static_cast<std::uint32_t>(call.value), false, false, 0, -1};
    return true;
  }

  std::span<const std::uint8_t> ram_, code_;
  std::optional<std::uint32_t> counted_;
  std::uint32_t count_;
  std::span<const PeriodCall> calls_;
  std::size_t next_call_ = 0;
  std::array<TracedWord, 48> words_;  // in the order first touched
  std::size_t words_used_ = 0;
  std::uint32_t depends_ = 0;  // of the values stored to the board
  bool loaded_written_ = false;
};

// Memory as a pass through the loop alone sees it: RAM as it stands, the counted word holding a
// given count; the loop stores nothing and does not touch the board.
class LoopMemory final : public InterpreterMemory {
 public:
  LoopMemory(std::span<const std::uint8_t> ram, std::span<const std::uint8_t> code, std::uint32_t counted,
             std::uint32_t count)
      : ram_(ram), code_(code), counted_(counted), count_(count) {}

  std::optional<std::uint16_t> fetch(std::uint32_t address) override { return halfword_of(code_, address); }
  bool load(std::uint32_t address, unsigned size, Traced& value) override {
    value = {};
    // A load of the whole counted word gives the count under test, not what RAM holds.
    if (address == counted_ && size == 4) {
      value = {count_, true, true, 0, -1};
      return true;
    }
    if (address + size > counted_ && address < counted_ + 4) return false;  // part of the count
    const std::span<const std::uint8_t> memory = address >= kRamBase ? ram_ : code_;
    // Addresses below flash wrap to a large offset, and addresses past the RAM in use lie beyond
    // the span, so both fail the test that follows.
    const std::uint32_t offset = address - (address >= kRamBase ? kRamBase : kFlashBase);
    if (offset >= memory.size() || memory.size() - offset < size) return false;
    std::memcpy(&value.value, memory.data() + offset, size);
    return true;
  }
  bool store(std::uint32_t, unsigned, Traced) override { return false; }

 private:
  std::span<const std::uint8_t> ram_, code_;
  std::uint32_t counted_, count_;
};

// interpret() tells the last two apart: leaving the loop after a tick is a valid end of a run,
// while a failure gives no run at all.
enum class Pass { GoesOn, Leaves, Fails };

// One pass through the loop block from its start: back at the start (goes on), out of it, or not
// to be followed. Only its last branch may depend on the count.
Pass loop_pass(Machine& m, InterpreterMemory& memory, std::uint32_t loop, std::uint32_t size,
               std::uint32_t& depends) {
  for (unsigned n = 0; n < kLongestLoopPass; ++n) {
    const StepResult result = step(m, memory);
    if (result.end != StepEnd::Next) return Pass::Fails;
    depends |= result.depends;
    const std::uint32_t pc = m.r[15].value;
    // These tests come before the one on the count, so a branch decided by the count is accepted
    // when it goes to the start or out of the block, and refused when it goes to another place
    // inside. With a loop of 8 bytes at 0x08000100, a pc of 0x080000FE wraps in the subtraction
    // and counts as having left.
    if (pc == loop) return Pass::GoesOn;
    if (pc - loop >= size) return Pass::Leaves;
    if (result.counted_decision) return Pass::Fails;
  }
  return Pass::Fails;
}

// The registers as the inputs of a run: each register its own, the flags theirs.
Machine as_inputs(const Machine& m) {
  // Register i is given source bit i and origin i. After interpretation, `from` tells which inputs
  // a value was computed from, and `origin` whether it is still the untouched input of one
  // register.
  Machine inputs = m;
  for (std::size_t i = 0; i < inputs.r.size(); ++i) {
    inputs.r[i] = {m.r[i].value, false, false, 1u << i, static_cast<std::int8_t>(i)};
  }
  inputs.count_flags(false);
  inputs.flags_from_all(kFromFlags);
  return inputs;
}

// Compares the sixteen registers and the flags by value; the tags are ignored, since the
// emulator's side has none to match.
bool same_values(const Machine& a, const Machine& b) {
  for (std::size_t i = 0; i < a.r.size(); ++i)
    if (a.r[i].value != b.r[i].value) return false;
  return a.nzcv() == b.nzcv();
}

// Each register and flag either derives from the count at both ends or at neither, and then holds
// the same value.
bool alike_registers(const Machine& start, const Machine& end) {
  for (std::size_t i = 0; i < start.r.size(); ++i) {
    if (start.r[i].counted != end.r[i].counted) return false;
    if (!start.r[i].counted && start.r[i].value != end.r[i].value) return false;
  }
  const bool counted[2][4] = {{start.n_counted, start.z_counted, start.c_counted, start.v_counted},
                              {end.n_counted, end.z_counted, end.c_counted, end.v_counted}};
  // Bits 31 down to 28 hold N, Z, C and V, so f = 2 tests bit 29, the carry.
  for (unsigned f = 0; f < 4; ++f) {
    const std::uint32_t bit = 1u << (31 - f);
    if (counted[0][f] != counted[1][f]) return false;
    if (!counted[0][f] && (start.nzcv() & bit) != (end.nzcv() & bit)) return false;
  }
  return true;
}

// The bytes the ticks read before writing them are as they found them, but the counted word's.
bool keeps_what_it_reads(const std::vector<TracedWord>& words, std::span<const std::uint8_t> ram,
                         std::optional<std::uint32_t> counted) {
  for (const TracedWord& w : words) {
    // Bytes that are written but were not read first may change from tick to tick, because no tick
    // depends on them. A byte both read first and written must end as it began, or the next period
    // would start from other input; one derived from the count cannot promise that.
    const unsigned both = w.written & w.read_first;
    if (both == 0 || w.address == counted) continue;
    if (w.counted) return false;
    for (unsigned i = 0; i < 4; ++i) {
      if ((both & (1u << i)) != 0 && ((w.value >> (8 * i)) & 0xFF) != ram[w.address + i - kRamBase])
        return false;
    }
  }
  return true;
}

std::set<std::uint32_t> written_words(const std::vector<TracedWord>& words) {
  std::set<std::uint32_t> written;
  for (const TracedWord& w : words)
    if (w.written != 0) written.insert(w.address);
  return written;
}

// Copies written bytes and no others: a load marks a word as read without filling in its value, so
// the remaining bytes of `value` are not RAM's contents.
void write_back(const std::vector<TracedWord>& words, std::span<std::uint8_t> ram) {
  for (const TracedWord& w : words) {
    for (unsigned i = 0; i < 4; ++i)
      if ((w.written & (1u << i)) != 0)
        ram[w.address + i - kRamBase] = static_cast<std::uint8_t>(w.value >> (8 * i));
  }
}

}  // namespace

TickWait::Boundary TickWait::capture(std::uint32_t loop, std::uint32_t loop_size, int exception,
                                     std::uint32_t vector, bool kept) const {
  Boundary b;
  b.loop = loop;
  b.loop_size = loop_size;
  b.exception = exception;
  b.vector = vector;
  b.registers = core_.read_registers();
  // A view of the running core's RAM, which changes as the core goes on. A boundary that has to
  // outlast execution asks for `kept`, which also copies the bytes and the statistics; checking
  // stored proofs needs just the view and avoids the copy.
  b.live_ram = core_.ram.first(core_.ram_in_use);
  if (kept) {
    b.kept_ram.assign(b.live_ram.begin(), b.live_ram.end());
    b.stats = core_.stats;
  }
  b.cycle = core_.cycle;
  b.now = core_.board.now();
  // The phase of the timer against the loop: at_boundary() ends a period when this value comes
  // back, and applies() uses it to find the matching tick.
  b.update_in = core_.board.next_event() - b.now;
  b.lines_taken = core_.flash.lines_taken();
  return b;
}

// The sizes of trace_ and observed_ serve as the indices at which the next tick's entries begin,
// so marks stay meaningful until those vectors are cleared.
TickWait::Mark TickWait::mark() const {
  return {trace_.size(), observed_.size(),  core_.stats,
          core_.cycle,   core_.board.now(), core_.board.next_event() - core_.board.now()};
}

// Gathers what fixes the timing of a recorded tick: the timer's setup, the clocks and the flash
// access control. applies() requires all of it to be equal, so a changed prescaler or clock makes
// the proof unusable until the old setting returns. The exception must be one that timer_of()
// knows.
TickWait::Setting TickWait::setting(std::uint32_t loop, int exception, std::uint32_t vector) const {
  Setting s{loop, vector, exception};
  const std::uint32_t timer = timer_of(exception);
  for (std::size_t i = 0; i < s.timer.size(); ++i) s.timer[i] = core_.board.peek(timer + kTimerSetup[i], 4);
  const board::ClockTree& clocks = core_.board.clocks();
  s.hclk = clocks.hclk_hz;
  s.pclk1 = clocks.pclk1_hz;
  s.pclk2 = clocks.pclk2_hz;
  s.flash_acr = core_.board.flash_acr();
  return s;
}

// Returns true when ticks were skipped or the core was told of a divergence; false leaves the core
// to take the interrupt itself. An unsuitable boundary also drops the open recording, because a
// period must consist of suitable boundaries from end to end.
bool TickWait::at_boundary(std::uint32_t loop, std::uint32_t loop_size, int exception, std::uint32_t vector) {
  if (timer_of(exception) == 0 || unsupported_.contains({loop, vector}) ||
      !core_.buses.idle_at(core_.cycle)) {
    open_.reset();
    return false;
  }
  const board::Ticks update_in = core_.board.next_event() - core_.board.now();
  std::optional<Boundary> here;
  for (const Proof& proof : proofs_) {
    if (proof.setting.loop != loop || proof.setting.vector != vector || proof.setting.exception != exception)
      continue;
    if (!here) here = capture(loop, loop_size, exception, vector, false);
    if (const std::optional<std::size_t> first = applies(proof, *here)) {
      // skip() may still refuse, for instance when the very next tick would end the wait. Nothing
      // has changed then, so the other proofs and the recording below get their turn.
      if (skip(*here, proof, *first)) {
        open_.reset();
        return true;
      }
    }
  }
  if (open_ && open_->loop == loop && open_->exception == exception && open_->vector == vector) {
    // The period ends where the timer's next update is as far ahead as at its start.
    if (update_in != open_->update_in) {
      // With phases 7, 3, 7 the opening left one mark, the 3 adds a second, and the returning 7
      // closes a period of two ticks. When the marks reach the limit without a match, control
      // falls through and a new recording opens here.
      if (marks_.size() < kLongestPeriod) {
        marks_.push_back(mark());
        return false;
      }
    } else {
      const Boundary now = capture(loop, loop_size, exception, vector, true);
      if (std::optional<Proof> proof = prove(*open_, now)) {
        // The period's end has the phase of its start, so the new proof can be used at once from
        // its first segment. If proving failed, this boundary becomes the start of the next
        // recording.
        const Proof& kept = keep(std::move(*proof));
        open_.reset();
        return skip(now, kept, 0);
      }
    }
  }
  // The trace and events must be cleared before mark() is taken, so that the first mark points at
  // index 0 of both.
  open_ = capture(loop, loop_size, exception, vector, true);
  trace_.clear();
  observed_.clear();
  marks_.assign(1, mark());
  return false;
}

// One proof per setting and key: a new one replaces the oldest once there are enough.
const TickWait::Proof& TickWait::keep(Proof proof) {
  // The reference returned refers into proofs_ and holds until that vector next changes, so a
  // caller must finish with it before keeping another proof.
  if (proofs_.size() == kProofsKept) proofs_.erase(proofs_.begin());
  return proofs_.emplace_back(std::move(proof));
}

std::uint32_t TickWait::counted_value(const Proof& proof) const {
  std::uint32_t count = 0;
  if (proof.counted) std::memcpy(&count, core_.ram.data() + (*proof.counted - kRamBase), 4);
  return count;
}

// Cuts the recording into one segment per mark, the last running to `end`. Marks at calls 0 and 12
// in a trace of 25 give the calls [0, 12) and [12, 25). Times and cycles become relative to each
// segment's start, so that a segment can be replayed at another moment.
std::vector<TickWait::Segment> TickWait::segments(const Boundary& start, const Boundary& end) const {
  std::vector<Segment> period(marks_.size());
  for (std::size_t i = 0; i < marks_.size(); ++i) {
    const Mark& from = marks_[i];
    const std::size_t to_call = i + 1 < marks_.size() ? marks_[i + 1].call : trace_.size();
    const std::size_t to_observed = i + 1 < marks_.size() ? marks_[i + 1].observed : observed_.size();
    const CoreStats& to_stats = i + 1 < marks_.size() ? marks_[i + 1].stats : end.stats;
    const std::uint64_t to_cycle = i + 1 < marks_.size() ? marks_[i + 1].cycle : end.cycle;
    const board::Ticks to_now = i + 1 < marks_.size() ? marks_[i + 1].now : end.now;
    Segment& s = period[i];
    s.calls.assign(trace_.begin() + static_cast<std::ptrdiff_t>(from.call),
                   trace_.begin() + static_cast<std::ptrdiff_t>(to_call));
    for (PeriodCall& call : s.calls)
      if (call.kind == PeriodCall::Fetch) call.value -= from.cycle;
    s.observed.assign(observed_.begin() + static_cast<std::ptrdiff_t>(from.observed),
                      observed_.begin() + static_cast<std::ptrdiff_t>(to_observed));
    for (Observed& event : s.observed)
      shift(event, -static_cast<std::int64_t>(from.stats.cycles), -static_cast<std::int64_t>(from.now));
    s.counted_cycles = to_stats.cycles - from.stats.cycles;
    CoreStats added = to_stats;
    std::uint16_t counter = 0;
    each_counter(added, from.stats, [&](std::uint64_t& a, std::uint64_t b) {
      // Just the counters that moved are kept, each with its position in each_counter()'s order.
      if (a != b) s.added.emplace_back(counter, a - b);
      ++counter;
    });
    s.cycles = to_cycle - from.cycle;
    s.duration = to_now - from.now;
    s.update_in = from.update_in;
  }
  (void)start;
  return period;
}

// Follows `ticks` ticks from the boundary `start`, with the board's answers taken from the
// segments beginning at `first`. One pass through the loop comes first, then each tick is an
// interrupt and another pass. Gives nothing when the code cannot be followed or strays from the
// recorded calls.
std::optional<TickWait::Run> TickWait::interpret(const Boundary& start, std::optional<std::uint32_t> counted,
                                                 std::uint32_t count, const std::vector<Segment>& period,
                                                 std::size_t first, std::size_t ticks) const {
  std::vector<PeriodCall> joined;  // the calls of several ticks
  for (std::size_t i = 0; ticks > 1 && i < ticks; ++i) {
    const std::vector<PeriodCall>& tick = period[(first + i) % period.size()].calls;
    joined.insert(joined.end(), tick.begin(), tick.end());
  }
  // The memory holds a span over these calls, so `joined` has to live as long as it does. A single
  // tick uses its segment directly and saves the copy.
  PeriodMemory memory(start.ram(), core_.code, counted, count, ticks > 1 ? joined : period[first].calls);
  Run run;
  Machine m = as_inputs(start.registers.machine);
  m.r[15] = {start.loop, false, false, 0, -1};
  // The registers the loop computes, and with them what derives from the count.
  if (loop_pass(m, memory, start.loop, start.loop_size, run.depends) != Pass::GoesOn) return std::nullopt;
  const Machine boundary = m;
  for (std::size_t tick = 0; tick < ticks; ++tick) {
    if (!take_interrupt(m, memory, start, run.depends)) return std::nullopt;
    // Clears the note of earlier loads, so that loaded_written_byte() below speaks of the loop's
    // own loads and not of the handler reading back what it wrote.
    memory.forget_loads();
    const Pass pass = loop_pass(m, memory, start.loop, start.loop_size, run.depends);
    if (pass == Pass::Fails) return std::nullopt;
    run.loop_reads_written = run.loop_reads_written || memory.loaded_written_byte();
    if (counted) {
      Traced word;
      if (!memory.load(*counted, 4, word)) return std::nullopt;
      // How far the count has moved since the run began, modulo 2^32. A handler adding 1 per tick
      // gives 1, 2, 3 over three ticks.
      run.counts.push_back(word.value - count);
    }
    if (pass == Pass::Leaves) return run;  // loop_goes_on stays false
  }
  if (!memory.all_calls_used()) return std::nullopt;
  run.loop_goes_on = alike_registers(boundary, m);
  run.end = m;
  run.words.assign(memory.words().begin(), memory.words().end());
  run.depends |= memory.depends();
  return run;
}

// Entry into the handler as the core makes it from thread mode, the handler, and the return.
bool TickWait::take_interrupt(Machine& m, InterpreterMemory& memory, const Boundary& start,
                              std::uint32_t& depends) const {
  const Traced sp = m.r[13];
  // Leaves room for the frame and rounds down to 8 bytes. An SP of 0x20001004 gives 0x20000FE4,
  // rounded to 0x20000FE0; the bit in the stacked xPSR records the extra 4, and the return
  // computes 0x20000FE0 + 32 + 4 = 0x20001004 again.
  const std::uint32_t frame = (sp.value - kFrameBytes) & ~7u;
  // The frame's address is a concrete number in this run, so everything after this point holds
  // just for the same SP.
  depends |= sp.from;
  const std::uint32_t xpsr = start.registers.xpsr;
  if ((xpsr & kItBits) != 0) return false;
  // The flags come from the interpreted machine, not from the boundary's xPSR, because the loop
  // pass before the interrupt may have changed them.
  const Traced stacked_xpsr{(xpsr & ~(kIpsrMask | kStackRealigned | kFlagBits)) | m.nzcv() |
                                (sp.value % 8 != 0 ? kStackRealigned : 0),
                            m.any_flag_counted(), false, m.flags_from(), -1};
  const Traced words[8] = {
      m.r[0], m.r[1], m.r[2], m.r[3], m.r[12], m.r[14], {start.loop, false, false, 0, -1}, stacked_xpsr};
  for (int i = 0; i < 8; ++i)
    if (!memory.store(frame + 4 * i, 4, words[i])) return false;
  m.r[13] = {frame, false, false, sp.from, -1};
  m.r[14] = {kReturnToThread, false, false, 0, -1};
  // A vector has bit 0 set for Thumb state; the address of the first instruction is without it.
  m.r[15] = {start.vector & ~1u, false, false, 0, -1};

  StepResult result;
  for (unsigned steps = 0;; ++steps) {
    if (steps == kLongestHandler) return false;
    result = step(m, memory);
    depends |= result.depends;
    // A handler that branches on the count stops here and is refused: one proof serves many
    // counts, so the handler's path must be the same for all of them.
    if (result.counted_decision || result.end != StepEnd::Next) break;
  }
  if (result.end != StepEnd::ExceptionReturn || result.counted_decision) return false;
  if (m.r[13].value != frame || m.r[14].value != kReturnToThread) return false;

  Traced back[8];
  for (int i = 0; i < 8; ++i)
    if (!memory.load(frame + 4 * i, 4, back[i])) return false;
  // The frame is read back from memory, as the handler could have altered it. The return must
  // still lead to the loop's start, and to an address that does not come from the count.
  if ((back[6].value & ~1u) != start.loop || back[6].counted || (back[7].value & kItBits) != 0) return false;
  for (int i : {0, 1, 2, 3}) m.r[i] = back[i];
  m.r[12] = back[4];
  m.r[14] = back[5];
  m.set_nzcv(back[7].value);
  m.count_flags(back[7].counted);
  m.flags_from_all(back[7].from);
  m.r[15] = {start.loop, false, false, 0, -1};
  const std::uint32_t restored = frame + kFrameBytes + ((back[7].value & kStackRealigned) != 0 ? 4 : 0);
  // Puts the original value back with its tags, which the recomputed number has lost; the
  // comparison below makes sure the two are equal.
  m.r[13] = sp;
  return restored == sp.value;
}

// Decides whether the recorded period may stand for later ones. It returns nothing at the first
// condition that fails, and a successful proof carries its segments along with the conditions
// applies() has to check.
std::optional<TickWait::Proof> TickWait::prove(const Boundary& start, const Boundary& end) const {
  const int exception = start.exception;
  const std::size_t ticks = marks_.size();
  // An unchanged number of lines taken means that the flash interface brought in nothing new
  // during the period, so its timing can repeat as long as the same lines are held.
  if (!replayable(trace_, exception, ticks) || start.lines_taken != end.lines_taken ||
      end.cycle <= start.cycle)
    return std::nullopt;
  Proof proof;
  proof.segments = segments(start, end);
  // First without a counted word, to find it: the word the loop reads and the ticks write.
  std::optional<Run> plain = interpret(start, std::nullopt, 0, proof.segments, 0, ticks);
  if (!plain) {
    // Code the interpreter cannot follow will not become followable, so this loop and vector are
    // not recorded again. The rejections further down leave the pair open to another attempt.
    const_cast<TickWait*>(this)->unsupported_.insert({start.loop, start.vector});
    return std::nullopt;
  }
  for (const TracedWord& w : plain->words) {
    // A candidate has all four bytes read before being written, and at least one byte written.
    if (w.written == 0 || w.read_first != 0xF) continue;
    if (proof.counted) return std::nullopt;  // two words change: not a count
    proof.counted = w.address;
  }
  std::uint32_t count = 0;
  if (proof.counted) std::memcpy(&count, start.ram().data() + (*proof.counted - kRamBase), 4);
  std::optional<Run> run = interpret(start, proof.counted, count, proof.segments, 0, ticks);
  // If the loop reads any other word the ticks wrote, its decision rests on more than the count,
  // and testing the count alone in skip() would not be enough.
  if (!run || !run->loop_goes_on || run->loop_reads_written) return std::nullopt;

  // The interpreter left what the emulator left.
  std::vector<std::uint8_t> ram = start.kept_ram;
  write_back(run->words, ram);
  if (!same_values(run->end, end.registers.machine) || ram != end.kept_ram) return std::nullopt;
  if (!keeps_what_it_reads(run->words, start.ram(), proof.counted)) return std::nullopt;

  // What the ticks decide from, and what must hold for the registers to come round as they were.
  proof.key = run->depends | (1u << 13);
  for (std::size_t i = 0; i < 16; ++i) {
    const Traced& r = run->end.r[i];
    // A register needs no check if it derives from the count or still holds its own input. An r4
    // saved and restored by the handler has origin 4 and adds nothing; an r0 that ends as a value
    // computed from r5 adds bits 0 and 5.
    if (!r.counted && r.origin != static_cast<std::int8_t>(i)) proof.key |= (1u << i) | r.from;
  }
  if (!run->end.any_flag_counted()) proof.key |= kFromFlags | run->end.flags_from();
  for (const TracedWord& w : run->words) {
    if (w.address == proof.counted) {
      // skip() works out later counts by adding a fixed amount per period, which is right for a
      // count plus a constant and for no other function of it.
      if (!w.counted || !w.affine) return std::nullopt;  // the count must move by a constant
      proof.key |= w.from;
    } else if ((w.written & w.read_first) != 0) {
      proof.key |= w.from | kFromRam;
    }
    for (unsigned i = 0; i < 4; ++i) {
      // Keeps the address and value of each byte used as input, so applies() can compare them with
      // RAM as it stands then. The counted word is exempt, because it is expected to differ.
      if ((w.read_first & (1u << i)) != 0 && w.address != proof.counted)
        proof.read_bytes.emplace_back(w.address + i, start.ram()[w.address + i - kRamBase]);
    }
  }
  // Every tick writes the same words, so that the last one run leaves all of them as they end.
  const std::set<std::uint32_t> written = written_words(run->words);
  for (std::size_t j = 0; j < ticks; ++j) {
    const std::uint32_t before = j == 0 ? 0 : run->counts[j - 1];
    // Runs tick j by itself from the start boundary, with the count the ticks before it left.
    // skip() does just this for its last tick, so it is tried here for each position in the
    // period.
    std::optional<Run> tick = interpret(start, proof.counted, count + before, proof.segments, j, 1);
    if (!tick || written_words(tick->words) != written) return std::nullopt;
  }
  for (std::size_t j = 0; j < ticks; ++j) proof.segments[j].count = proof.counted ? run->counts[j] : 0;
  for (const Segment& s : proof.segments) {
    for (const PeriodCall& call : s.calls) {
      if (call.kind != PeriodCall::Fetch && call.kind != PeriodCall::Data) continue;
      // Lines are 16 bytes, which leaves bit 0 free to tell data reads from fetches: a data read
      // at 0x08000124 becomes 0x08000121. applies() takes the bit apart again.
      const std::uint32_t line = (call.address & ~15u) | (call.kind == PeriodCall::Data ? 1 : 0);
      if (std::find(proof.lines.begin(), proof.lines.end(), line) == proof.lines.end())
        proof.lines.push_back(line);
    }
  }
  proof.setting = setting(start.loop, exception, start.vector);
  proof.compare = compare_loop(core_.code.subspan(start.loop - kFlashBase, start.loop_size));
  proof.registers = start.registers;
  return proof;
}

// Returns the index of the period's segment to start from, so a proof can be taken up in the
// middle of its period and not just at its beginning.
std::optional<std::size_t> TickWait::applies(const Proof& proof, const Boundary& at) const {
  const std::vector<Segment>& period = proof.segments;
  std::size_t first = 0;
  while (first < period.size() && period[first].update_in != at.update_in) ++first;
  if (first == period.size()) return std::nullopt;
  const Machine& then = proof.registers.machine;
  const Machine& now = at.registers.machine;
  // Just the registers in the key are compared; the others may hold anything, since the proof
  // showed that the ticks neither depend on them nor leave them altered in a way that matters.
  for (std::size_t i = 0; i < 16; ++i)
    if ((proof.key & (1u << i)) != 0 && now.r[i].value != then.r[i].value) return std::nullopt;
  if ((at.registers.xpsr & ~kFlagBits) != (proof.registers.xpsr & ~kFlagBits)) return std::nullopt;
  if ((proof.key & kFromFlags) != 0 && now.nzcv() != then.nzcv()) return std::nullopt;
  const std::span<const std::uint8_t> ram = at.ram();
  for (const auto& [address, value] : proof.read_bytes)
    if (ram[address - kRamBase] != value) return std::nullopt;
  // A missing line would have to be read from flash and would take longer than the recorded tick
  // did.
  for (std::uint32_t line : proof.lines)
    if (!core_.flash.holds(line & ~1u, (line & 1) != 0)) return std::nullopt;
  // No interrupt pending but the tick's.
  const std::uint32_t irq = static_cast<std::uint32_t>(at.exception - kFirstIrqException);
  for (std::uint32_t word = 0; word < 3; ++word) {
    // Exactly the tick's own interrupt may be pending. Interrupt 54 lies in word 1 at bit 54 - 32
    // = 22, so that word must read 0x00400000 and the other two 0.
    const std::uint32_t ours = word == irq / 32 ? 1u << (irq % 32) : 0;
    if (core_.board.peek(kSetPending + 4 * word, 4) != ours) return std::nullopt;
  }
  // SysTick is a system exception and does not appear in the NVIC's pending words, so it is asked
  // for separately.
  if ((core_.board.peek(kIcsr, 4) & kSysTickPending) != 0) return std::nullopt;
  if (setting(at.loop, at.exception, at.vector) != proof.setting) return std::nullopt;
  return first;
}

bool TickWait::loop_goes_on(const Boundary& at, std::uint32_t counted, std::uint32_t count) const {
  LoopMemory memory(at.ram(), core_.code, counted, count);
  Machine m = as_inputs(at.registers.machine);
  m.r[15] = {at.loop, false, false, 0, -1};
  std::uint32_t depends = 0;
  // A pass that leaves and one that cannot be followed both give false, and skip() then hands the
  // tick to the core.
  return loop_pass(m, memory, at.loop, at.loop_size, depends) == Pass::GoesOn;
}

std::function<bool(std::uint32_t)> TickWait::loop_test(const Boundary& at, const Proof& proof) const {
  const std::uint32_t counted = proof.counted.value_or(0);
  const Machine& r = at.registers.machine;
  // The shortcut is valid when the address the loop compares is the counted word itself. The bound
  // can be read once here, as it does not change while the loop waits; otherwise a pass is
  // interpreted for each count.
  if (const std::optional<CompareLoop>& loop = proof.compare;
      loop && proof.counted && r.r[loop->base].value + loop->offset == counted) {
    const std::uint32_t bound = loop->bound_is_register ? r.r[loop->bound].value : loop->bound;
    return [bound, condition = loop->condition](std::uint32_t count) {
      return compare_holds(count, bound, condition);
    };
  }
  // Captures `at` by reference, so the function must not outlive the boundary it was made for;
  // skip() keeps it in a local variable.
  return [this, &at, counted](std::uint32_t count) { return loop_goes_on(at, counted, count); };
}

// Replays ticks from segment `first` for as long as the loop would go on and nothing else is due.
// False means that no tick was replayed and nothing was changed. True means that the core's state
// has moved on, or that diverged() was called.
bool TickWait::skip(const Boundary& at, const Proof& proof, std::size_t first) {
  board::Board& board = core_.board;
  const std::vector<Segment>& period = proof.segments;
  const std::size_t m = period.size();
  const int exception = at.exception;
  // The counted word after tick t (t counted from the period's first segment), less the count at
  // the boundary where the skip starts.
  const std::uint32_t total = period.back().count;
  auto after = [&](std::size_t t) {
    // With counts 1, 2, 3 in a period of three and first = 1, tick 1 gives 0 + 2 - 1 = 1 and tick
    // 4 gives 3 + 2 - 1 = 4, the fourth tick skipped. The unsigned arithmetic wraps as the counted
    // word does.
    return static_cast<std::uint32_t>(t / m) * total + period[t % m].count -
           (first == 0 ? 0 : period[first - 1].count);
  };
  const std::uint32_t count = counted_value(proof);
  const std::function<bool(std::uint32_t)> goes_on = loop_test(at, proof);
  std::vector<std::uint64_t> replays(m, 0);
  std::vector<std::uint64_t> starts(m, 0);  // the core cycle each of the last m ticks began at
  std::uint64_t cycle = at.cycle;
  std::uint64_t counted_cycles = core_.stats.cycles;
  std::size_t t = first;
  const board::Ticks until = board.now() + kLongestSkip;
  // Ticks touch nothing on the board but the timer and the NVIC, and only the timer's own events come
  // before this one: it stays where it is while they are replayed.
  const board::Ticks other_event = board.next_event_besides_timer(exception);
  for (;; ++t) {
    const Segment& tick = period[t % m];
    if ((t - first) % kHaltCheckInterval == kHaltCheckInterval - 1 &&
        core_.halt_requested.load(std::memory_order_relaxed)) {
      break;
    }
    const board::Ticks now = board.now();
    // Stops before a tick during which another event of the board would fall, when the timer's
    // phase no longer matches the segment, or when the skip has lasted long enough.
    if (other_event <= now + tick.duration || board.next_event() - now != tick.update_in || now >= until)
      break;
    // Asks about the count this tick would leave, before replaying it. The tick that ends the wait
    // is therefore left to the core, which runs it in full.
    if (proof.counted && !goes_on(count + after(t))) break;
    if (!replay(tick.calls, exception)) {
      core_.diverged("the tick wait's replay met a board that answered otherwise");
      // The board has already taken part of the tick, so there is no way back to ordinary
      // execution from the boundary; true keeps at_boundary() from recording on.
      return true;
    }
    if (core_.observer != nullptr) [[unlikely]]
      tell_observer(tick, counted_cycles, now);
    counted_cycles += tick.counted_cycles;
    // Overwritten once per period, so after the loop it holds the start cycles of the last m
    // ticks, which the flash replay at the end needs.
    starts[t % m] = cycle;
    cycle += tick.cycles;
    ++replays[t % m];
  }
  const std::size_t ticks = t - first;
  if (ticks == 0) return false;
  std::array<std::uint64_t, kCounters> added{};
  // The counters are added up per segment and not per tick: each amount is multiplied by how often
  // its segment was replayed.
  for (std::size_t s = 0; s < m; ++s)
    for (const auto& [counter, amount] : period[s].added) added[counter] += replays[s] * amount;
  std::size_t counter = 0;
  each_counter(core_.stats, core_.stats, [&](std::uint64_t& a, std::uint64_t) { a += added[counter++]; });
  core_.stats.skipped_ticks += ticks;
  core_.cycle = cycle;

  // The registers and RAM the last tick leaves, from the boundary before it.
  const std::size_t last = t - 1;
  // The count at the boundary before the last tick, relative to where the skip began; with a
  // single tick nothing has been added yet.
  const std::uint32_t before_last = last == first ? 0 : after(last - 1);
  // One tick is enough: the proof showed that each tick writes the same words, so the last one
  // overwrites what the skipped ones would have left. RAM still stands as at the boundary here,
  // because the replay touched the board alone.
  std::optional<Run> run = interpret(at, proof.counted, count + before_last, period, last % m, 1);
  if (!run) {
    core_.diverged("the tick wait could not follow the last tick it skipped");
    return true;
  }
  write_back(run->words, core_.ram);
  // The xPSR bits other than the flags are those of the boundary, where the core is back after the
  // return.
  core_.write_registers({run->end, (at.registers.xpsr & ~kFlagBits) | run->end.nzcv()});
  // The flash interface as the last period's reads leave it.
  for (std::size_t k = ticks > m ? t - m : first; k < t; ++k) {
    for (const PeriodCall& call : period[k % m].calls) {
      if (call.kind == PeriodCall::Fetch) core_.flash.fetch(call.address, starts[k % m] + call.value);
      if (call.kind == PeriodCall::Data) core_.flash.read_data(call.address);
    }
  }
  return true;
}

// The observer's events of `tick`, as they come when it starts at `counted_cycles` and `now`.
void TickWait::tell_observer(const Segment& tick, std::uint64_t counted_cycles, board::Ticks now) const {
  // Takes each event by value, because the segment's copy must stay relative to the tick's start
  // for the next replay.
  for (Observed event : tick.observed) {
    shift(event, static_cast<std::int64_t>(counted_cycles), static_cast<std::int64_t>(now));
    switch (event.kind) {
      case Observed::Block: core_.observer->block(event.block); break;
      case Observed::Repeated: core_.observer->repeated(event.first, event.second); break;
      case Observed::Stalled:
        core_.observer->stalled(event.first, static_cast<std::uint32_t>(event.second));
        break;
      case Observed::Entered: core_.observer->exception_entered(event.entry); break;
      case Observed::Returned:
        core_.observer->exception_returned(static_cast<int>(event.first), event.second, event.moment);
        break;
    }
  }
}

// Repeats one tick's calls on the live board, so the timer and the NVIC go through their real
// state changes. False means that the board answered differently from the recording, with the
// calls before that point already carried out.
bool TickWait::replay(const std::vector<PeriodCall>& calls, int exception) {
  board::Board& board = core_.board;
  for (const PeriodCall& call : calls) {
    switch (call.kind) {
      case PeriodCall::Run: board.run_cycles(call.value); break;
      case PeriodCall::Read:
        if (board.read(call.address, call.size) != call.value) return false;
        break;
      case PeriodCall::Write:
        board.write(call.address, static_cast<std::uint32_t>(call.value), call.size);
        break;
      case PeriodCall::Entered:
        if (board.pending_exception() != exception) return false;
        board.exception_entered(exception);
        break;
      case PeriodCall::Returned:
        board.exception_returned(exception);
        // Another exception pending after the return would be taken before the loop runs again,
        // which the recorded tick did not include.
        if (board.pending_exception() != 0) return false;
        break;
      default: break;  // the flash interface's reads hit: nothing changes but the caches' order
    }
  }
  return true;
}

}  // namespace emu
