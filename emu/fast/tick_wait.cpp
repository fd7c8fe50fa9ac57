/*
 * Lets a core that spins in a wait loop pass timer ticks by a proven copy instead of running them.
 * At each boundary the guards are asked first, then the kept proofs are tried; if none applies,
 * calls, events and RAM are recorded until the timer's update is as far ahead as at the start. The
 * recording is then run again on the interpreter, compared with what the core left, and kept with
 * the inputs it relied on, which later boundaries must match. A recording is one unbroken run of
 * boundaries, so a refused boundary drops it.
 */
#include "emu/fast/tick_wait.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "board/chip/basic_timer.h"
#include "emu/fast/period_memory.h"
#include "emu/fast/period_record.h"
#include "emu/memory_map.h"

namespace emu {

using namespace tick_period;

namespace {

// The EXC_RETURN value for thread mode on the main stack with a basic frame, which holds no
// floating-point state. A handler must still have it in LR when it returns.
constexpr std::uint32_t kReturnToThread = 0xFFFFFFF9;
// Eight words: r0 to r3, r12, LR, the return address and xPSR.
constexpr std::uint32_t kFrameBytes = 32;
// Bit 9 of the stacked xPSR tells the return that four bytes of padding were put in to align the
// frame to eight.
constexpr std::uint32_t kStackRealigned = 1u << 9;
constexpr std::uint32_t kIpsrMask = 0x1FF;
// The state of an IT block or an interrupted load or store multiple, bits 26:25 and 15:10 of xPSR.
// An entry or a return with any of these bits set is not followed.
constexpr std::uint32_t kItBits = 0x0600FC00;
constexpr unsigned kLongestHandler = 256;  // instructions
// The timer's registers a proof's setting holds.
constexpr std::uint32_t kTimerSetup[] = {board::tim::kCr1, board::tim::kCr2, board::tim::kDier,
                                         board::tim::kPsc, board::tim::kArr};

// The calls of a period of `ticks` ticks: as many entries into `exception`, each returning straight
// back, and loads and stores of the timer's own registers only.
bool replayable(const std::vector<PeriodCall>& trace, int exception, std::size_t ticks) {
  const auto ours = static_cast<std::uint32_t>(exception);
  const board::MemoryBlock* timer = tick_timer(exception);
  std::size_t entered = 0, returned = 0;
  for (const PeriodCall& call : trace) {
    switch (call.kind) {
      case PeriodCall::Entered:
        // Entries and returns must alternate: a second entry before the return is nesting, and
        // another exception number is a foreign handler.
        if (call.address != ours || entered != returned) return false;
        ++entered;
        break;
      case PeriodCall::Returned:
        if (call.address != ours || call.size != 0 || entered != returned + 1) return false;
        ++returned;
        break;
      case PeriodCall::Read:
      case PeriodCall::Write:
        // One access outside the timer's block rejects the whole period, because nothing here
        // vouches for what another device would answer next time round.
        if (timer == nullptr || !timer->contains(call.address)) return false;
        break;
      case PeriodCall::Restart: return false;  // the core started again: no period goes round a reset
      default: break;
    }
  }
  // Equal counts also rule out a handler still open at the end. The trace must open with an entry,
  // since recording starts at a boundary where the tick is due.
  return entered == ticks && returned == ticks && !trace.empty() && trace.front().kind == PeriodCall::Entered;
}

}  // namespace

// With `kept` false this copies no RAM and no statistics, which is enough to test a proof. The two
// ends of a recording need `kept` true, because prove compares their RAM and segments subtracts
// their statistics.
TickWait::Boundary TickWait::capture(std::uint32_t loop, std::uint32_t loop_size, int exception,
                                     std::uint32_t vector, bool kept) const {
  Boundary b;
  b.loop = loop;
  b.loop_size = loop_size;
  b.exception = exception;
  b.vector = vector;
  const RegisterValues registers = core_.read_registers();
  for (std::size_t i = 0; i < 16; ++i) b.registers.machine.r[i] = {registers.r[i], false, false, 0, -1};
  b.registers.machine.r[15].value = loop;  // where the core stands (the engine's PC may lag at a block start)
  b.registers.machine.set_nzcv(registers.xpsr);
  b.registers.xpsr = registers.xpsr;
  // A view of the core's own RAM, so it follows later writes; the copy below stays as it was at
  // the boundary.
  b.live_ram = core_.ram.first(core_.ram_in_use);
  if (kept) {
    b.kept_ram.assign(b.live_ram.begin(), b.live_ram.end());
    b.stats = core_.stats;
  }
  b.cycle = core_.cycle;
  b.now = core_.board.now();
  b.update_in = update_in(exception);
  b.lines_taken = core_.flash.lines_taken();
  return b;
}

// The sizes of the trace and of the observed events serve as cut positions: what is recorded after
// this mark belongs to the tick that starts here.
TickWait::Mark TickWait::mark(int exception) const {
  return {trace_.size(), observed_.size(), core_.stats, core_.cycle, core_.board.now(), update_in(exception)};
}

// Measured against the timer's own update: another event due first (a sensor's edge, a serial byte, a
// host's pacing) says nothing about where the tick stands.
board::Ticks TickWait::update_in(int exception) const {
  return core_.board.next_timer_update(exception) - core_.board.now();
}

// Everything outside registers and RAM that the tick's timing rests on, compared as a whole in
// applies. The exception must have a basic timer, as the lookup below is dereferenced unchecked;
// at_boundary refuses exceptions without one.
TickWait::Setting TickWait::setting(std::uint32_t loop, int exception, std::uint32_t vector) const {
  Setting s{loop, vector, exception};
  const std::uint32_t timer = tick_timer(exception)->base;
  for (std::size_t i = 0; i < s.timer.size(); ++i) s.timer[i] = core_.board.peek(timer + kTimerSetup[i], 4);
  const board::ClockTree& clocks = core_.board.clocks();
  s.hclk = clocks.hclk_hz;
  s.pclk1 = clocks.pclk1_hz;
  s.pclk2 = clocks.pclk2_hz;
  s.flash_acr = core_.board.flash_acr();
  return s;
}

std::unique_ptr<WaitSkipper> make_tick_wait(const CoreAccess& core) {
  return std::make_unique<TickWait>(core);
}

// Returns true if ticks were skipped, false if the core has to run on from here. A missing vector
// becomes 0 only to fill the facts; may_skip_from refuses that case whatever guards are off.
bool TickWait::at_boundary(const WaitBoundary& at) {
  const std::uint32_t vector = at.vector.value_or(0);
  const fast::BoundaryFacts facts{at,
                                  tick_timer(at.exception) != nullptr,
                                  !unsupported_.contains({at.loop, vector}),
                                  core_.buses.idle_at(core_.cycle),
                                  at.loop - kFlashBase < kFlashSize,
                                  in_flash(vector)};
  // The core is about to run something that no recording may span, so an open one is given up
  // rather than continued at a later boundary.
  if (!fast::may_skip_from(facts, guards_)) {
    close();
    return false;
  }
  return boundary(at.loop, at.loop_size, at.exception, vector);
}

bool TickWait::boundary(std::uint32_t loop, std::uint32_t loop_size, int exception, std::uint32_t vector) {
  std::optional<Boundary> here;
  for (auto proof = proofs_.begin(); proof != proofs_.end(); ++proof) {
    if (proof->setting.loop != loop || proof->setting.vector != vector ||
        proof->setting.exception != exception)
      continue;
    // Captured at most once, and only when some proof is for this loop, vector and exception.
    if (!here) here = capture(loop, loop_size, exception, vector, false);
    // The index is that of the proof's tick with the same distance to the timer's update, so a
    // skip can begin in the middle of a period.
    if (const std::optional<std::size_t> first = applies(*proof, *here)) {
      if (skip(*here, *proof, *first)) {
        // With proofs A, B, C and C just used, the order becomes C, A, B. It is done after the
        // skip, since rotating changes which proof the iterator refers to.
        std::rotate(proofs_.begin(), proof, proof + 1);  // the latest used first, the least lately kept last
        close();
        return true;
      }
    }
  }
  if (open_ && open_->loop == loop && open_->exception == exception && open_->vector == vector) {
    // The period ends where the timer's next update is as far ahead as at its start.
    if (update_in(exception) != open_->update_in) {
      // Not round yet: this boundary starts a further tick of the same period. Once kLongestPeriod
      // marks are held, control falls through and a new recording starts here.
      if (marks_.size() < kLongestPeriod) {
        marks_.push_back(mark(exception));
        return false;
      }
    } else {
      const Boundary now = capture(loop, loop_size, exception, vector, true);
      if (std::optional<Proof> proof = prove(*open_, now)) {
        // The end of the period has the same phase as its start, so the new proof applies at once
        // from its tick 0. The recording can be closed first because `now` and the kept proof do
        // not belong to it.
        Proof& kept = keep(std::move(*proof));
        close();
        return skip(now, kept, 0);
      }
    }
  }
  // Also reached when a proof failed, so the next attempt starts from this boundary. The trace and
  // events are emptied before the first mark is taken, which makes its cut positions 0.
  open(capture(loop, loop_size, exception, vector, true));
  trace_.clear();
  observed_.clear();
  marks_.assign(1, mark(exception));
  return false;
}

// One proof per setting and key: a new one replaces the one least lately used once there are enough.
TickWait::Proof& TickWait::keep(Proof proof) {
  // New proofs go in at the front and used ones are rotated there, so the last is the one longest
  // unused. The returned reference holds only until the list is next changed.
  if (proofs_.size() == kProofsKept) proofs_.pop_back();
  return *proofs_.insert(proofs_.begin(), std::move(proof));
}

// Reads the count from the core's RAM as it is now, not as it was at the proof; without a counted
// word it gives 0.
std::uint32_t TickWait::counted_value(const Proof& proof) const {
  std::uint32_t count = 0;
  if (proof.counted) std::memcpy(&count, core_.ram.data() + (*proof.counted - kRamBase), 4);
  return count;
}

// Cuts the recording at its marks, the last tick ending at `end`. With marks at calls 0 and 7 and
// 15 calls in all, the ticks get calls 0 to 6 and 7 to 14. Times are made relative to each tick's
// start, so that a copy can be moved to any later time.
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
    // A fetch carries the core cycle it was made at, so it becomes an offset from the tick's first
    // cycle.
    for (PeriodCall& call : s.calls)
      if (call.kind == PeriodCall::Fetch) call.value -= from.cycle;
    s.observed.assign(observed_.begin() + static_cast<std::ptrdiff_t>(from.observed),
                      observed_.begin() + static_cast<std::ptrdiff_t>(to_observed));
    // Events are moved back by the counted cycles of the statistics, not by the core's cycle used
    // for fetches: the two are kept as separate counts.
    for (Observed& event : s.observed)
      shift(event, -static_cast<std::int64_t>(from.stats.cycles), -static_cast<std::int64_t>(from.now));
    s.counted_cycles = to_stats.cycles - from.stats.cycles;
    CoreStats added = to_stats;
    std::uint16_t counter = 0;
    // Only counters that changed are stored, each with its index in core_counter order. The
    // running index must therefore advance for unchanged counters too.
    each_counter(added, from.stats, [&](std::uint64_t& a, std::uint64_t b) {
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

// Runs `ticks` ticks from the RAM and registers of `start`, with the board's answers taken from
// the recorded calls beginning at tick `first`. Nothing comes back if the code cannot be followed
// or the calls differ from the recording. A run whose loop exits early does come back, with
// loop_goes_on false and without end registers or words.
std::optional<TickWait::Run> TickWait::interpret(const Boundary& start, std::optional<std::uint32_t> counted,
                                                 std::uint32_t count, const std::vector<Segment>& period,
                                                 std::size_t first, std::size_t ticks) const {
  // The memory below keeps only a view of the calls, so this vector has to outlive it. For a
  // single tick the segment's own calls are used without copying.
  std::vector<PeriodCall> joined;  // the calls of several ticks
  for (std::size_t i = 0; ticks > 1 && i < ticks; ++i) {
    const std::vector<PeriodCall>& tick = period[(first + i) % period.size()].calls;
    joined.insert(joined.end(), tick.begin(), tick.end());
  }
  PeriodMemory memory(start.ram(), core_.code, counted, count, ticks > 1 ? joined : period[first].calls);
  Run run;
  Machine m = as_inputs(start.registers.machine);
  m.r[15] = {start.loop, false, false, 0, -1};
  // The registers the loop computes, and with them what derives from the count.
  if (loop_pass(m, memory, start.loop, start.loop_size, run.depends) != Pass::GoesOn) return std::nullopt;
  // The comparison at the end starts from here, after one pass without an interrupt, so that
  // registers the loop loads from the count are already marked as derived from it.
  const Machine boundary = m;
  for (std::size_t tick = 0; tick < ticks; ++tick) {
    if (!take_interrupt(m, memory, start, run.depends)) return std::nullopt;
    // Forgetting the loads here leaves out those of the handler and of the return, so the flag
    // tells of the loop alone.
    memory.forget_loads();
    const Pass pass = loop_pass(m, memory, start.loop, start.loop_size, run.depends);
    if (pass == Pass::Fails) return std::nullopt;
    run.loop_reads_written = run.loop_reads_written || memory.loaded_written_byte();
    // Offsets are cumulative from the starting count: a handler that adds 1 gives 1, 2, 3 over
    // three ticks. A falling count gives wrapped unsigned offsets, which still add up correctly.
    if (counted) {
      Traced word;
      if (!memory.load(*counted, 4, word)) return std::nullopt;
      run.counts.push_back(word.value - count);
    }
    if (pass == Pass::Leaves) return run;  // loop_goes_on stays false
  }
  // A load or store left over means the interpreter took another path than the core did.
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
  // With SP at 0x20001004, less 32 is 0x20000FE4, aligned down to 0x20000FE0. Bit 9 is then set,
  // and the return computes 0x20000FE0 + 32 + 4, which is 0x20001004 again.
  const std::uint32_t frame = (sp.value - kFrameBytes) & ~7u;
  depends |= sp.from;
  const std::uint32_t xpsr = start.registers.xpsr;
  if ((xpsr & kItBits) != 0) return false;
  // The exception number is cleared because the interrupted code is in thread mode. The flags come
  // from the interpreter, since the loop pass may have changed them since `start`.
  const Traced stacked_xpsr{(xpsr & ~(kIpsrMask | kStackRealigned | kFlagBits)) | m.nzcv() |
                                (sp.value % 8 != 0 ? kStackRealigned : 0),
                            m.any_flag_counted(), false, m.flags_from(), -1};
  const Traced words[8] = {
      m.r[0], m.r[1], m.r[2], m.r[3], m.r[12], m.r[14], {start.loop, false, false, 0, -1}, stacked_xpsr};
  for (int i = 0; i < 8; ++i)
    if (!memory.store(frame + 4 * i, 4, words[i])) return false;
  // The other registers go into the handler with the loop's values, and r4 to r11 come out as the
  // handler leaves them.
  m.r[13] = {frame, false, false, sp.from, -1};
  m.r[14] = {kReturnToThread, false, false, 0, -1};
  m.r[15] = {start.vector & ~1u, false, false, 0, -1};

  StepResult result;
  for (unsigned steps = 0;; ++steps) {
    if (steps == kLongestHandler) return false;
    result = step(m, memory);
    depends |= result.depends;
    // A branch that depends on the count ends the run and is refused below: the handler's path
    // would hold for one count only, not for the later ticks.
    if (result.counted_decision || result.end != StepEnd::Next) break;
  }
  if (result.end != StepEnd::ExceptionReturn || result.counted_decision) return false;
  // The handler must have balanced its stack and kept its return value, or the frame read back
  // would not be the one written.
  if (m.r[13].value != frame || m.r[14].value != kReturnToThread) return false;

  Traced back[8];
  for (int i = 0; i < 8; ++i)
    if (!memory.load(frame + 4 * i, 4, back[i])) return false;
  // The handler can rewrite its stacked frame, so the return address is checked rather than
  // assumed to be the loop's start.
  if ((back[6].value & ~1u) != start.loop || back[6].counted || (back[7].value & kItBits) != 0) return false;
  for (int i : {0, 1, 2, 3}) m.r[i] = back[i];
  m.r[12] = back[4];
  m.r[14] = back[5];
  m.set_nzcv(back[7].value);
  m.count_flags(back[7].counted);
  m.flags_from_all(back[7].from);
  m.r[15] = {start.loop, false, false, 0, -1};
  const std::uint32_t restored = frame + kFrameBytes + ((back[7].value & kStackRealigned) != 0 ? 4 : 0);
  // The traced SP from before the entry is put back, keeping its origin, so a balanced handler
  // leaves SP counted as unchanged. The result below rejects the run if the frame does not lead to
  // the same value.
  m.r[13] = sp;
  return restored == sp.value;
}

std::optional<TickWait::Proof> TickWait::prove(const Boundary& start, const Boundary& end) const {
  const int exception = start.exception;
  const std::size_t ticks = marks_.size();
  if (!fast::may_prove({replayable(trace_, exception, ticks), start.lines_taken == end.lines_taken,
                        end.cycle > start.cycle},
                       guards_))
    return std::nullopt;
  Proof proof;
  proof.segments = segments(start, end);
  // First without a counted word, to find it: the word the loop reads and the ticks write.
  std::optional<Run> plain = interpret(start, std::nullopt, 0, proof.segments, 0, ticks);
  // Only this failure is remembered: the Followable guard then turns the loop and vector away at
  // later boundaries. The refusals further down leave it open to another attempt.
  if (!plain) {
    const_cast<TickWait*>(this)->unsupported_.insert({start.loop, start.vector});
    return std::nullopt;
  }
  for (const TracedWord& w : plain->words) {
    // A count is read whole before it is written, as in a load, add and store of one word. Words
    // of the exception frame are written first and so do not qualify.
    if (w.written == 0 || w.read_first != kWholeWord) continue;
    if (proof.counted) return std::nullopt;  // two words change: not a count
    proof.counted = w.address;
  }
  std::uint32_t count = 0;
  if (proof.counted) std::memcpy(&count, start.ram().data() + (*proof.counted - kRamBase), 4);
  // The second run marks the counted word, so that everything derived from it can be told from
  // what must stay the same.
  std::optional<Run> run = interpret(start, proof.counted, count, proof.segments, 0, ticks);
  // A loop that reads other bytes the ticks wrote is refused, because loop_goes_on later tests a
  // pass with the count as the only thing that changes.
  if (!run || !run->loop_goes_on || run->loop_reads_written) return std::nullopt;

  // The interpreter left what the emulator left.
  std::vector<std::uint8_t> ram = start.kept_ram;
  write_back(run->words, ram);
  // Both registers and the whole RAM in use must agree with the core, so a write the interpreter
  // missed fails the proof.
  if (!same_values(run->end, end.registers.machine) || ram != end.kept_ram) return std::nullopt;
  if (!keeps_what_it_reads(run->words, start.ram(), proof.counted)) return std::nullopt;

  // What the ticks decide from, and what must hold for the registers to come round as they were.
  proof.key = run->depends | kFromSp;
  for (std::size_t i = 0; i < 16; ++i) {
    const Traced& r = run->end.r[i];
    // A register that still has its own origin was carried through untouched and may hold anything
    // later. One that was computed anew must start from the same value, and so must its sources.
    if (!r.counted && r.origin != static_cast<std::int8_t>(i)) proof.key |= from_register(i) | r.from;
  }
  if (!run->end.any_flag_counted()) proof.key |= kFromFlags | run->end.flags_from();
  for (const TracedWord& w : run->words) {
    if (w.address == proof.counted) {
      // Without a constant step, the offsets stored per tick would not hold for another starting
      // count.
      if (!w.counted || !w.affine) return std::nullopt;  // the count must move by a constant
      proof.key |= w.from;
    } else if ((w.written & w.read_first) != 0) {
      proof.key |= w.from | kFromRam;
    }
    for (unsigned i = 0; i < 4; ++i) {
      // Bytes read before being written are kept with their values, and same_inputs asks for them
      // again. The count is left out, since it differs at each use.
      if ((w.read_first & byte_bit(i)) != 0 && w.address != proof.counted)
        proof.read_bytes.emplace_back(w.address + i, start.ram()[w.address + i - kRamBase]);
    }
  }
  // Every tick writes the same words, so that the last one run leaves all of them as they end.
  const std::set<std::uint32_t> written = written_words(run->words);
  for (std::size_t j = 0; j < ticks; ++j) {
    const std::uint32_t before = j == 0 ? 0 : run->counts[j - 1];
    // Each tick is run alone from the count it starts with: with offsets 1, 2, 3, the third tick
    // starts from the count plus 2.
    std::optional<Run> tick = interpret(start, proof.counted, count + before, proof.segments, j, 1);
    if (!tick || written_words(tick->words) != written) return std::nullopt;
  }
  for (std::size_t j = 0; j < ticks; ++j) proof.segments[j].count = proof.counted ? run->counts[j] : 0;
  // Where flash reads cost nothing, the caches cannot alter the timing and no lines need to be
  // held.
  if (!core_.flash.reads_cost_nothing()) proof.lines = lines_read(proof.segments);
  proof.setting = setting(start.loop, exception, start.vector);
  proof.compare = compare_loop(core_.code.subspan(start.loop - kFlashBase, start.loop_size));
  proof.registers = start.registers;
  proof.rounds.resize(ticks);
  return proof;
}

std::vector<std::uint32_t> TickWait::lines_read(const std::vector<Segment>& period) {
  std::vector<std::uint32_t> lines;
  for (const Segment& s : period) {
    for (const PeriodCall& call : s.calls) {
      if (call.kind != PeriodCall::Fetch && call.kind != PeriodCall::Data) continue;
      // Lines are 16 bytes, so bit 0 is free to tell data from code. A fetch at 0x08000124 gives
      // 0x08000120, and a data read there gives 0x08000121, a separate entry.
      const std::uint32_t line = (call.address & ~15u) | (call.kind == PeriodCall::Data ? 1 : 0);
      if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
    }
  }
  return lines;
}

// Gives the index of the tick to start the copy from. Only the first tick with the same distance
// to the update is considered.
std::optional<std::size_t> TickWait::applies(const Proof& proof, const Boundary& at) const {
  const std::vector<Segment>& period = proof.segments;
  std::size_t first = 0;
  while (first < period.size() && period[first].update_in != at.update_in) ++first;
  if (first == period.size()) return std::nullopt;
  // The facts are passed as functions so that the checks of caches, pending interrupts and timer
  // registers are made only after the cheaper ones hold.
  if (!fast::proof_holds([&] { return same_inputs(proof, at); }, [&] { return lines_held(proof); },
                         [&] { return core_.board.pending_besides(at.exception); },
                         [&] { return setting(at.loop, at.exception, at.vector) == proof.setting; }, guards_))
    return std::nullopt;
  return first;
}

// The registers, flags and RAM bytes the proof's ticks decide from hold as at the proof.
bool TickWait::same_inputs(const Proof& proof, const Boundary& at) const {
  const Machine& then = proof.registers.machine;
  const Machine& now = at.registers.machine;
  for (std::size_t i = 0; i < kRegisterInputs; ++i)
    if ((proof.key & from_register(i)) != 0 && now.r[i].value != then.r[i].value) return false;
  // The rest of xPSR is compared whatever the key says, because take_interrupt stacks it from the
  // recorded start.
  if ((at.registers.xpsr & ~kFlagBits) != (proof.registers.xpsr & ~kFlagBits)) return false;
  if ((proof.key & kFromFlags) != 0 && now.nzcv() != then.nzcv()) return false;
  const std::span<const std::uint8_t> ram = at.ram();
  for (const auto& [address, value] : proof.read_bytes)
    if (ram[address - kRamBase] != value) return false;
  return true;
}

// The flash lines the proof's period read are in the caches.
bool TickWait::lines_held(const Proof& proof) const {
  // Bit 0 is taken off to get the line's address back and passed on as the choice between data and
  // code.
  for (std::uint32_t line : proof.lines)
    if (!core_.flash.holds(line & ~1u, (line & 1) != 0)) return false;
  return true;
}

// Tries one pass of the loop with `count` in place of the counted word. A store, a partial read of
// the count or a pass that cannot be followed gives false, as leaving the loop does.
bool TickWait::loop_goes_on(const Boundary& at, std::uint32_t counted, std::uint32_t count) const {
  LoopMemory memory(at.ram(), core_.code, counted, count);
  Machine m = as_inputs(at.registers.machine);
  m.r[15] = {at.loop, false, false, 0, -1};
  std::uint32_t depends = 0;
  return loop_pass(m, memory, at.loop, at.loop_size, depends) == Pass::GoesOn;
}

// Gives a test of whether the loop goes round again for a given count, with a shortcut for loops
// that only load and compare it.
std::function<bool(std::uint32_t)> TickWait::loop_test(const Boundary& at, const Proof& proof) const {
  const std::uint32_t counted = proof.counted.value_or(0);
  const Machine& r = at.registers.machine;
  // The shortcut holds only if the loop's load address, from the registers at this boundary, is
  // the counted word itself.
  if (const std::optional<CompareLoop>& loop = proof.compare;
      loop && proof.counted && r.r[loop->base].value + loop->offset == counted) {
    const std::uint32_t bound = loop->bound_is_register ? r.r[loop->bound].value : loop->bound;
    // Bound and condition are copied, so a tick costs one comparison and no interpreter run.
    return [bound, condition = loop->condition](std::uint32_t count) {
      return compare_holds(count, bound, condition);
    };
  }
  // This test refers to `at` and to the object itself, so it must not be used after the boundary
  // is gone.
  return [this, &at, counted](std::uint32_t count) { return loop_goes_on(at, counted, count); };
}

}  // namespace emu
