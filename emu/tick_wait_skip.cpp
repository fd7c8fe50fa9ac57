// Skipping ticks on a proof: the board replayed call for call, the core's counters and clock advanced,
// and the last tick run on the interpreter.
#include "emu/period_memory.h"
#include "emu/period_record.h"
#include "emu/tick_wait.h"

namespace emu {

using namespace tick_period;

namespace {

// Long skips look at a halt request this often (ticks), and hand back to the core at least once per
// this much virtual time, as the core looks at the board when nothing is due.
constexpr std::uint64_t kHaltCheckInterval = 1024;
constexpr board::Ticks kLongestSkip = board::ms(1);

}  // namespace

bool TickWait::skip(const Boundary& at, const Proof& proof, std::size_t first) {
  board::Board& board = core_.board;
  const std::vector<Segment>& period = proof.segments;
  const std::size_t m = period.size();
  const int exception = at.exception;
  // The counted word after tick t (t counted from the period's first segment), less the count at
  // the boundary where the skip starts.
  const std::uint32_t total = period.back().count;
  auto after = [&](std::size_t t) {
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
    if (other_event <= now + tick.duration || board.next_event() - now != tick.update_in || now >= until)
      break;
    if (proof.counted && !goes_on(count + after(t))) break;
    if (!replay(tick.calls, exception)) {
      core_.diverged("the tick wait's replay met a board that answered otherwise");
      return true;
    }
    if (core_.observer != nullptr) [[unlikely]]
      tell_observer(tick, counted_cycles, now);
    counted_cycles += tick.counted_cycles;
    starts[t % m] = cycle;
    cycle += tick.cycles;
    ++replays[t % m];
  }
  const std::size_t ticks = t - first;
  if (ticks == 0) return false;
  std::array<std::uint64_t, kCounters> added{};
  for (std::size_t s = 0; s < m; ++s)
    for (const auto& [counter, amount] : period[s].added) added[counter] += replays[s] * amount;
  std::size_t counter = 0;
  each_counter(core_.stats, core_.stats, [&](std::uint64_t& a, std::uint64_t) { a += added[counter++]; });
  core_.stats.skipped_ticks += ticks;
  core_.cycle = cycle;

  // The registers and RAM the last tick leaves, from the boundary before it.
  const std::size_t last = t - 1;
  const std::uint32_t before_last = last == first ? 0 : after(last - 1);
  std::optional<Run> run = interpret(at, proof.counted, count + before_last, period, last % m, 1);
  if (!run) {
    core_.diverged("the tick wait could not follow the last tick it skipped");
    return true;
  }
  write_back(run->words, core_.ram);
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
