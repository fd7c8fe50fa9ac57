// Skipping ticks on a proof: the board replayed call for call, the core's counters and clock advanced,
// and the last tick run on the interpreter.
#include <algorithm>

#include "emu/fast/period_memory.h"
#include "emu/fast/period_record.h"
#include "emu/fast/tick_wait.h"

namespace emu {

using namespace tick_period;

namespace {

// Long skips look at a halt request this often (ticks), and hand back to the core at least once per
// this much virtual time, as the core looks at the board when nothing is due.
constexpr std::uint64_t kHaltCheckInterval = 1024;
constexpr board::Ticks kLongestSkip = board::ms(1);

}  // namespace

bool TickWait::skip(const Boundary& at, Proof& proof, std::size_t first) {
  board::Board& board = core_.board;
  const std::function<bool(std::uint32_t)> goes_on = loop_test(at, proof);
  // Ticks touch nothing on the board but the timer and the NVIC, and only the timer's own events come
  // before this one: it stays where it is while they are replayed.
  const Course course{proof.segments,
                      board.next_event_besides_timer(at.exception),
                      board.now() + kLongestSkip,
                      proof.counted.has_value(),
                      goes_on,
                      guards_};
  Tally tally{{}, {}, at.cycle, core_.stats.cycles};
  Tick tick{first, counted_value(proof), board.now()};
  const std::optional<std::size_t> ticks = pass_ticks(proof, first, at.exception, course, tick, tally);
  if (!ticks) {
    core_.diverged("the tick wait's replay met a board that answered otherwise");
    return true;
  }
  if (*ticks == 0) return false;
  if (!settle(at, proof, tick, tally, *ticks))
    core_.diverged("the tick wait could not follow the last tick it skipped");
  return true;
}

std::optional<std::size_t> TickWait::pass_ticks(Proof& proof, std::size_t first, int exception,
                                                const Course& course, Tick& tick, Tally& tally) {
  board::Board& board = core_.board;
  const std::vector<Segment>& period = proof.segments;
  const std::size_t m = period.size();
  std::size_t ticks = 0;
  // The board passes whole periods at once from a phase it was seen to come round from under this
  // proof; otherwise one period is replayed first, to see it come round.
  std::optional<Round>& round = proof.rounds[first];
  std::optional<board::TickPhase> period_start = board.tick_phase(exception);
  if (round && period_start->state != round->to.state) round.reset();
  for (;;) {
    if (period_start && (round || ticks == m)) {
      if (!round) round = Round{*period_start, *board.tick_phase(exception)};
      if (round->from.state == round->to.state) {
        ticks += pass_periods(*round, course, tick, tally);
      } else {
        round.reset();
      }
      period_start.reset();
    }
    if (ticks % kHaltCheckInterval == kHaltCheckInterval - 1 &&
        !fast::halt_lets_skip_go_on(core_.halt_requested.load(std::memory_order_relaxed), guards_)) {
      break;
    }
    tick.at = board.now();
    if (!course.alike(tick, update_in(exception))) break;
    if (!replay_tick(period[tick.segment], exception, tick, tally)) return std::nullopt;
    tick.pass(period);
    ++ticks;
  }
  return ticks;
}

// One tick on the board, call for call, and what it adds tallied.
bool TickWait::replay_tick(const Segment& segment, int exception, Tick& tick, Tally& tally) {
  if (!replay(segment.calls, exception)) return false;
  if (core_.observer != nullptr) [[unlikely]]
    tell_observer(segment, tally.counted_cycles, tick.at);
  tally.counted_cycles += segment.counted_cycles;
  tally.starts[tick.segment] = tally.cycle;
  tally.cycle += segment.cycles;
  ++tally.replays[tick.segment];
  return true;
}

bool TickWait::settle(const Boundary& at, Proof& proof, const Tick& tick, const Tally& tally,
                      std::size_t ticks) {
  const std::vector<Segment>& period = proof.segments;
  const std::size_t m = period.size();
  for (std::size_t s = 0; s < m; ++s)
    for (const auto& [counter, amount] : period[s].added)
      core_counter(core_.stats, counter) += tally.replays[s] * amount;
  core_.stats.skipped_ticks += ticks;
  core_.cycle = tally.cycle;

  // The registers and RAM the last tick leaves, from the boundary before it.
  const std::size_t last = (tick.segment + m - 1) % m;
  const std::optional<Run> run = last_tick(at, proof, tick.count - Tick::added(period, last), last);
  if (!run) return false;
  write_back(run->words, core_.ram);
  RegisterValues registers;
  for (std::size_t i = 0; i < 16; ++i) registers.r[i] = run->end.r[i].value;
  registers.xpsr = (at.registers.xpsr & ~kFlagBits) | run->end.nzcv();
  core_.write_registers(registers);
  // The flash interface as the last period's reads leave it.
  const std::size_t n = std::min(ticks, m);
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t s = (tick.segment + m - n + j) % m;
    for (const PeriodCall& call : period[s].calls) {
      if (call.kind == PeriodCall::Fetch) core_.flash.fetch(call.address, tally.starts[s] + call.value);
      if (call.kind == PeriodCall::Data) core_.flash.read_data(call.address);
    }
  }
  return true;
}

std::optional<TickWait::Run> TickWait::last_tick(const Boundary& at, Proof& proof, std::uint32_t count,
                                                 std::size_t segment) {
  constexpr std::size_t kKept = 4;
  const Machine& now = at.registers.machine;
  const std::span<const std::uint8_t> ram = at.ram();
  auto same = [&](const LastTick& kept) {
    if (kept.segment != segment || kept.count != count || kept.xpsr != at.registers.xpsr) return false;
    for (std::size_t i = 0; i < 16; ++i)
      if ((kept.key & from_register(i)) != 0 && kept.registers[i] != now.r[i].value) return false;
    for (const auto& [address, value] : kept.read)
      if (ram[address - kRamBase] != value) return false;
    return true;
  };
  std::vector<LastTick>& kept = proof.last_ticks;
  if (auto found = std::find_if(kept.begin(), kept.end(), same); found != kept.end()) {
    std::rotate(kept.begin(), found, found + 1);
    // Registers the tick only carried through are this boundary's.
    Run run = kept.front().run;
    for (Traced& r : run.end.r)
      if (r.origin >= 0) r.value = now.r[static_cast<std::size_t>(r.origin)].value;
    for (TracedWord& w : run.words)
      if (w.origin >= 0) w.value = now.r[static_cast<std::size_t>(w.origin)].value;
    return run;
  }
  std::optional<Run> run = interpret(at, proof.counted, count, proof.segments, segment, 1);
  if (!run) return std::nullopt;
  // What the tick decides from or computes with: registers only carried through are not part of it.
  LastTick tick{segment, count, run->depends | run->end.flags_from(), {}, at.registers.xpsr, {}, *run};
  for (std::size_t i = 0; i < 16; ++i) tick.registers[i] = now.r[i].value;
  for (const Traced& r : run->end.r)
    if (r.origin < 0) tick.key |= r.from;
  for (const TracedWord& w : run->words) {
    if (w.origin < 0) tick.key |= w.from;
    for (unsigned i = 0; i < 4; ++i) {
      if ((w.read_first & byte_bit(i)) != 0 && w.address != proof.counted)
        tick.read.emplace_back(w.address + i, ram[w.address + i - kRamBase]);
    }
  }
  if (kept.size() == kKept) kept.pop_back();
  kept.insert(kept.begin(), std::move(tick));
  return run;
}

std::size_t TickWait::pass_periods(const Round& round, const Course& course, Tick& tick, Tally& tally) {
  board::Board& board = core_.board;
  const std::vector<Segment>& period = course.period;
  const std::size_t m = period.size();
  board::Ticks period_ticks = 0;
  std::uint64_t period_cycles = 0, period_counted = 0;
  for (const Segment& s : period) {
    period_ticks += s.duration;
    period_cycles += s.cycles;
    period_counted += s.counted_cycles;
  }
  if (!fast::periods_pass_whole(round.to.now - round.from.now == period_ticks,
                                core_.halt_requested.load(std::memory_order_relaxed), guards_))
    return 0;
  // The whole periods from `tick` on whose every tick goes as the proof's.
  Tick next = tick;
  next.at = board.now();
  std::uint64_t periods = 0;
  std::uint32_t count_at_whole = tick.count;
  for (std::size_t k = 1; course.alike(next, period[next.segment].update_in); ++k) {
    next.pass(period);
    if (k % m == 0) {
      ++periods;
      count_at_whole = next.count;
    }
  }
  if (periods == 0 || !board.repeat_tick_period(round.from, round.to, periods)) return 0;
  // Each tick of the last period passed began this many cycles after that period's start.
  const std::uint64_t last_start = tally.cycle + (periods - 1) * period_cycles;
  std::uint64_t into = 0;
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t s = (tick.segment + j) % m;
    tally.replays[s] += periods;
    tally.starts[s] = last_start + into;
    into += period[s].cycles;
  }
  if (core_.observer != nullptr) [[unlikely]] {
    board::Ticks at = board.now() - periods * period_ticks;
    std::uint64_t counted = tally.counted_cycles;
    for (std::size_t k = 0, s = tick.segment; k < periods * m; ++k, s = s + 1 == m ? 0 : s + 1) {
      tell_observer(period[s], counted, at);
      at += period[s].duration;
      counted += period[s].counted_cycles;
    }
  }
  tally.cycle += periods * period_cycles;
  tally.counted_cycles += periods * period_counted;
  core_.stats.repeated_ticks += periods * m;
  tick.count = count_at_whole;
  return periods * m;
}

// The observer's events of `tick`, as they come when it starts at `counted_cycles` and `now`.
void TickWait::tell_observer(const Segment& tick, std::uint64_t counted_cycles, board::Ticks now) const {
  for (Observed event : tick.observed) {
    shift(event, static_cast<std::int64_t>(counted_cycles), static_cast<std::int64_t>(now));
    tell(*core_.observer, event);
  }
}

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
        if (board.pending_exception() != 0) return false;
        break;
      default: break;  // the flash interface's reads hit: nothing changes but the caches' order
    }
  }
  return true;
}

}  // namespace emu
