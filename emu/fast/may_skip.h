// Every guard of the tick wait in one list: the conditions under which ticks may be skipped rather than
// run, each a named predicate with the reason it is needed. They are asked at five moments: at a
// boundary, when a period is to be proven, when a proof is to apply at a boundary, before each tick a
// skip passes, and before the board passes whole periods at once. A new guard is one Guard and its line
// in kGuardInfo here, its predicate in the decision of its moment below, and one case in
// tests/image/test_tick_wait_guards.cpp.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "board/board.h"
#include "emu/wait_skipper.h"

namespace emu::fast {

enum class Guard : std::uint8_t {
  // at a boundary
  NoAccessObserver,
  NoHaltRequested,
  NotWatched,
  ThreadMode,
  NotTailChained,
  CaughtUp,
  InterruptsUnmasked,
  HandlerBound,
  LoopInFlash,
  Followable,
  BusesIdle,
  // proving a period from its first boundary to its last
  ReplayableCalls,
  NoLineTakenIn,
  TimeMoved,
  // a proof at a boundary
  SameInputs,
  LinesHeld,
  NothingElsePending,
  TimerSetAlike,
  // before each tick a skip passes
  OnTheTickEdge,
  NoOtherEventFirst,
  WithinLongestSkip,
  LoopGoesOn,
  NoHaltDuringSkip,
  // before the board passes whole periods
  PeriodComesRound,
  kCount
};

// Each guard's name and the reason it is needed, in the order of Guard (checked below).
struct GuardInfo {
  Guard guard;
  const char* name;
  const char* reason;
};
inline constexpr GuardInfo kGuardInfo[] = {
    {Guard::NoAccessObserver, "no access observer",
     "CoreOptions::on_board_access must be told of each access at its time"},
    {Guard::NoHaltRequested, "no halt requested", "a halt stops at the next block start, not a skip later"},
    {Guard::NotWatched, "not watched",
     "a debugger's step, breakpoint, watchpoint or run to a position sees each instruction and access"},
    {Guard::ThreadMode, "thread mode", "a proof enters the handler from thread mode, with none to return to"},
    {Guard::NotTailChained, "not tail-chained",
     "a tail-chained entry costs otherwise than one from the loop"},
    {Guard::CaughtUp, "caught up",
     "the board stands where the core does, no posted store ahead (a boundary follows a synchronisation, "
     "which brings it there: kept in case)"},
    {Guard::InterruptsUnmasked, "interrupts unmasked",
     "with PRIMASK set the tick is held off: the loop spins and no handler runs"},
    {Guard::HandlerBound, "handler bound",
     "the vector leads to a handler in flash, not to the default handler"},
    {Guard::LoopInFlash, "loop in flash", "the loop's code is the image's, which a proof read"},
    {Guard::Followable, "followable", "the interpreter could follow this loop and handler before"},
    {Guard::BusesIdle, "buses idle",
     "a transfer under way would delay the tick's first access otherwise (each access takes the board to "
     "its transfer's end, so a caught-up board finds them idle: kept in case)"},
    {Guard::ReplayableCalls, "replayable calls",
     "the period entered only the tick's handler, returned straight to the loop and touched only the "
     "timer's registers"},
    {Guard::NoLineTakenIn, "no line taken in",
     "the flash caches took no line in: each period's flash delays are the same"},
    {Guard::TimeMoved, "time moved", "the core ran: a period of no cycles would repeat for ever"},
    {Guard::SameInputs, "same inputs",
     "the registers, flags and RAM the ticks decide from are as at the proof"},
    {Guard::LinesHeld, "lines held", "the period's flash lines are in the caches: its reads hit as recorded"},
    {Guard::NothingElsePending, "nothing else pending",
     "another IRQ pending would be taken as the handler returns (SysTick, at priority 0 here, would be "
     "due before the tick)"},
    {Guard::TimerSetAlike, "timer set alike",
     "the timer's set-up, the bus clocks and FLASH_ACR are as at the proof"},
    {Guard::OnTheTickEdge, "on the tick edge",
     "the timer's next update is as far ahead as at the start of the tick copied"},
    {Guard::NoOtherEventFirst, "no other event first",
     "nothing else on the board is due before the tick's end (strictly)"},
    {Guard::WithinLongestSkip, "within longest skip",
     "the core looks at the board at least once every kLongestSkip"},
    {Guard::LoopGoesOn, "loop goes on", "after the tick the loop goes round again with the count it leaves"},
    {Guard::NoHaltDuringSkip, "no halt during skip", "a halt requested meanwhile stops the skip soon"},
    {Guard::PeriodComesRound, "period comes round",
     "the board's phase came round over one period of the proof's length (the board itself refuses what "
     "it cannot pass exactly: a clock of no whole ticks a cycle, another event before the end)"},
};
constexpr bool every_guard_in_order() {
  if (std::size(kGuardInfo) != static_cast<std::size_t>(Guard::kCount)) return false;
  for (std::size_t i = 0; i < std::size(kGuardInfo); ++i)
    if (static_cast<std::size_t>(kGuardInfo[i].guard) != i) return false;
  return true;
}
static_assert(every_guard_in_order());
constexpr const GuardInfo& guard_info(Guard guard) { return kGuardInfo[static_cast<std::size_t>(guard)]; }

// The guards in force: all of them, but for a test that switches one off to see its case go wrong.
class Guards {
 public:
  Guards() = default;
  static Guards without(Guard guard) {
    Guards g;
    g.off_.set(static_cast<std::size_t>(guard));
    return g;
  }
  // Whether `guard` lets the skip go on, with its predicate's value `holds`.
  bool pass(Guard guard, bool holds) const { return holds || off_.test(static_cast<std::size_t>(guard)); }

 private:
  std::bitset<static_cast<std::size_t>(Guard::kCount)> off_;
};

// ---- the decisions, one per moment ---------------------------------------------------------------

// At a boundary, from what the core knows there and the skipper's own state.
struct BoundaryFacts {
  const WaitBoundary& at;
  bool timer_tick;     // a basic timer raises the exception due
  bool followed;       // the interpreter did not fail on this loop and vector before
  bool buses_idle;     // at the boundary's cycle
  bool loop_in_flash;  // [loop, loop + size) lies in main flash
  bool vector_in_flash;
};
inline bool may_skip_from(const BoundaryFacts& f, const Guards& g) {
  const WaitBoundary& at = f.at;
  return g.pass(Guard::NotWatched, !at.debugger_watching) &&
         g.pass(Guard::NoAccessObserver, !at.board_accesses_observed) &&
         g.pass(Guard::NoHaltRequested, !at.halt_requested) && g.pass(Guard::ThreadMode, at.active == 0) &&
         g.pass(Guard::NotTailChained, !at.tail_chained) && g.pass(Guard::CaughtUp, at.caught_up) &&
         g.pass(Guard::InterruptsUnmasked, !at.interrupts_masked) &&
         at.vector.has_value() &&  // no skip without a handler to interpret, whatever the guards
         g.pass(Guard::HandlerBound, f.vector_in_flash && (*at.vector & ~1u) != at.default_handler) &&
         g.pass(Guard::LoopInFlash, f.loop_in_flash) && f.timer_tick &&  // nor without the timer
         g.pass(Guard::Followable, f.followed) && g.pass(Guard::BusesIdle, f.buses_idle);
}

// A period recorded from one boundary to the next where the timer is as far ahead.
struct PeriodFacts {
  bool replayable_calls;
  bool lines_taken_alike;  // the caches' count of lines taken in, at both ends
  bool time_moved;
};
inline bool may_prove(const PeriodFacts& f, const Guards& g) {
  return g.pass(Guard::ReplayableCalls, f.replayable_calls) &&
         g.pass(Guard::NoLineTakenIn, f.lines_taken_alike) && g.pass(Guard::TimeMoved, f.time_moved);
}

// A proof at a boundary where the timer's update is as far ahead as at one of the proof's ticks. Each
// fact is asked only when those before it hold (the later ones look at the board).
template <typename SameInputs, typename LinesHeld, typename OtherPending, typename SameSetting>
bool proof_holds(SameInputs same_inputs, LinesHeld lines_held, OtherPending other_pending,
                 SameSetting same_setting, const Guards& g) {
  return g.pass(Guard::SameInputs, same_inputs()) && g.pass(Guard::LinesHeld, lines_held()) &&
         g.pass(Guard::NothingElsePending, !other_pending()) && g.pass(Guard::TimerSetAlike, same_setting());
}

// A tick a skip is about to pass, at `at`, its copy lasting `duration`; goes_on() tells whether the
// loop goes round again after it (asked last: it may run the loop on the interpreter).
struct TickFacts {
  board::Ticks at, duration;
  board::Ticks update_in, copied_update_in;  // how far ahead the timer's update is, and was in the copy
  board::Ticks other_event, until;           // the board's next event besides the timer; the skip's end
};
template <typename GoesOn>
bool tick_goes_as_proven(const TickFacts& f, GoesOn goes_on, const Guards& g) {
  return g.pass(Guard::OnTheTickEdge, f.update_in == f.copied_update_in) &&
         g.pass(Guard::NoOtherEventFirst, f.other_event > f.at + f.duration) &&
         g.pass(Guard::WithinLongestSkip, f.at < f.until) && g.pass(Guard::LoopGoesOn, goes_on());
}
inline bool halt_lets_skip_go_on(bool halt_requested, const Guards& g) {
  return g.pass(Guard::NoHaltDuringSkip, !halt_requested);
}

// Whole periods from a phase: seen to come round over one period of the proof's length.
inline bool periods_pass_whole(bool came_round, bool halt_requested, const Guards& g) {
  return g.pass(Guard::PeriodComesRound, came_round) && halt_lets_skip_go_on(halt_requested, g);
}

}  // namespace emu::fast
