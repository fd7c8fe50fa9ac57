// Each guard of the tick wait (emu/fast/may_skip.h) against a case of the ticks fixture in which it
// decides: the fast run is the reference run, and the same run with only that guard switched off is not
// (the case shows the guard is needed, not merely there). The cases skip ticks elsewhere, so that the tick
// wait is at work in them, but for those of a guard that keeps a whole run from skipping.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "board/chip/basic_timer.h"
#include "board/memory_map.h"
#include "emu/fast/tick_wait.h"
#include "tests/image/tick_wait_rig.h"

namespace {

using namespace tick_wait_rig;
using emu::fast::Guard;

constexpr std::uint32_t kCaches = 1u << 9 | 1u << 10;  // FLASH_ACR: ICEN, DCEN

// Two waits of 400 ticks of TIM7 at 16 MHz, every 200 cycles, the firmware's handler; the flash caches on,
// so that proofs are kept and used again.
Case plain() {
  Case c;
  c.params[kFlashAcr] = kCaches;
  c.params[kArr] = 199;
  c.params[kHandler] = Checked;
  c.params[kFirstBound] = 400;
  c.params[kWaits] = 2;
  return c;
}

// Core cycles from the first wait's start of TIM6 to its start of TIM7 (one store after the other).
std::uint64_t timer_start_gap() {
  Case c = plain();
  c.params[kTim6Arr] = 1000;
  emu::CoreOptions options;
  options.execution = emu::Execution::Reference;
  board::Ticks tim6 = 0, tim7 = 0;
  options.on_board_access = [&](const emu::BoardAccess& access) {
    if (!access.write || access.value == 0) return;
    if (access.address == board::memory_map::kTim6.base + board::tim::kCr1 && tim6 == 0) tim6 = access.at;
    if (access.address == board::memory_map::kTim7.base + board::tim::kCr1 && tim7 == 0) tim7 = access.at;
  };
  run(c, options);
  return (tim7 - tim6) / (board::kTicksPerSecond / 16'000'000);
}

struct GuardCase {
  const char* name;
  Guard guard;
  std::function<Case()> make;
  bool skips_elsewhere = true;  // false: the guard keeps the whole run from skipping
};
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

// TIM6's only update comes with TIM7's 20th, at a lower priority: pending as TIM7 is taken.
Case tim6_with_tim7s_20th_tick() {
  Case c = plain();
  c.params[kTim6Arr] = static_cast<std::uint32_t>(20 * 200 + timer_start_gap() - 1);
  return c;
}

const GuardCase kCases[] = {
    {"tim6_pending_as_tim7_is_due", Guard::NothingElsePending, tim6_with_tim7s_20th_tick},
    {"tim6_due_at_the_end_of_a_tick", Guard::NoOtherEventFirst, tim6_with_tim7s_20th_tick},
    {"primask_set_for_the_second_wait", Guard::InterruptsUnmasked,
     [] {
       Case c = plain();
       c.params[kMaskedWait] = 2;
       return c;
     }},
    {"flash_lines_taken_in_by_the_first_ticks", Guard::NoLineTakenIn,
     [] {
       Case c = plain();
       c.params[kFlashAcr] = 1 | kCaches;  // a wait state
       return c;
     }},
    {"tim7_set_otherwise_for_the_second_wait", Guard::TimerSetAlike,
     [] {
       // The same period from another prescaler: the counter the handler keeps runs otherwise.
       Case c = plain();
       c.params[kHandler] = KeepCounter;
       c.params[kLaterArr] = 99;
       c.params[kLaterPsc] = 1;
       return c;
     }},
    {"the_loop_leaving_at_its_bound", Guard::LoopGoesOn, plain},
    {"board_accesses_observed", Guard::NoAccessObserver,
     [] {
       Case c = plain();
       c.observe_accesses = true;
       return c;
     },
     false},
};

class TickWaitGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(TickWaitGuard, DecidesItsCase) {
  const GuardCase& g = GetParam();
  const Case c = g.make();
  const Outcome reference = run(c, emu::Execution::Reference);
  const Outcome fast = run(c, emu::Execution::Fast);
  expect_same(fast, reference);
  if (g.skips_elsewhere) {
    EXPECT_GT(fast.stats.skipped_ticks, 0u) << "the tick wait skips nothing in this case";
  }
  emu::CoreOptions without;
  without.wait_skipper = [guard = g.guard](const emu::CoreAccess& core) {
    return std::make_unique<emu::TickWait>(core, emu::fast::Guards::without(guard));
  };
  const Outcome off = run(c, without);
  const emu::fast::GuardInfo& info = emu::fast::guard_info(g.guard);
  EXPECT_TRUE(differs(off, reference))
      << "without the guard '" << info.name << "' (" << info.reason << ") the run is still the reference run";
}

INSTANTIATE_TEST_SUITE_P(, TickWaitGuard, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GuardCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
