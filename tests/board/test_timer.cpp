// The basic timers: update period from the timer clock, PSC and ARR, preload, UG, stopping and
// restarting, modes, the update interrupt, and clock changes while counting.
#include <gtest/gtest.h>

#include "board_rig.h"

namespace board::testing {
namespace {

using board::testing::PrintTo;

using namespace tim;

// The second NVIC enable register, for interrupts 32 to 63, hence the subtraction of 32 from the
// interrupt number.
constexpr std::uint32_t kNvicIser1 = kSystem + 0x104;
constexpr Ticks kTimerClock84 = kTicksPerSecond / 84'000'000;  // 24 ticks

// With the crystal the timer counts at 84 MHz after the clock set-up; without it, at the 16 MHz
// HSI the board starts on. TIM7's clock is enabled in either case, since the timer does not count
// without it.
class TimerTest : public ::testing::Test {
 protected:
  explicit TimerTest(bool crystal = true) : rig(scenario(crystal)) {
    if (crystal) rig.start_clocks();
    rig.enable(rcc::kApb1enr, 1u << 5);
  }
  // Static because it runs in the initializer of rig, before the fixture has a member it could
  // use.
  static Scenario scenario(bool crystal) {
    Scenario s;
    s.crystal = crystal;
    return s;
  }

  std::uint32_t reg(std::uint32_t offset) { return rig.read(kTim7 + offset); }
  void set_reg(std::uint32_t offset, std::uint32_t value) { rig.write(kTim7 + offset, value); }

  // PSC and ARR loaded through UG, the flag it leaves cleared, then CR1 (stopped).
  void set_up(std::uint32_t psc, std::uint32_t arr, std::uint32_t cr1 = 0) {
    set_reg(kPsc, psc);
    set_reg(kArr, arr);
    // UG comes before CR1 is written, because UDIS would keep the new prescaler from loading and
    // URS would change whether the flag is set.
    set_reg(kEgr, kUg);
    set_reg(kSr, 0);
    set_reg(kCr1, cr1);
  }
  // Read and written back, so the mode bits given to set_up survive starting and stopping.
  void start() { set_reg(kCr1, reg(kCr1) | kCen); }
  void stop() { set_reg(kCr1, reg(kCr1) & ~kCen); }

  // Time from now until UIF is seen set (polled every core cycle); clears it.
  Ticks until_update(Ticks limit = ms(2)) {
    // The flag is cleared on the way out, so calls in a row measure periods in a row. Reaching the
    // limit records a failure but does not end the test.
    const Ticks from = rig.board.now();
    EXPECT_TRUE(rig.poll(
        kTim7 + kSr, [](std::uint32_t sr) { return (sr & kUif) != 0; }, limit));
    set_reg(kSr, 0);
    return rig.board.now() - from;
  }

  Rig rig;
};

struct PeriodCase {
  const char* name;
  bool crystal;
  std::uint32_t psc, arr;
  Ticks period;
};

class TimerPeriod : public TimerTest, public ::testing::WithParamInterface<PeriodCase> {
 protected:
  // The parameter has to reach the base constructor, as the scenario is fixed when the board is
  // built.
  TimerPeriod() : TimerTest(GetParam().crystal) {}
};

TEST_P(TimerPeriod, UpdatesEveryPscPlusOneTimesArrPlusOneTimerClocks) {
  const PeriodCase& c = GetParam();
  // For example PSC 1 and ARR 41: 2 * 42 = 84 clocks, which is 1 µs at 84 MHz. PSC 83 and ARR 999
  // make 84 * 1000 clocks, or 1 ms.
  set_up(c.psc, c.arr);
  start();
  EXPECT_EQ(rig.board.next_event(), rig.board.now() + c.period) << "only the next update is scheduled";
  // Three periods in a row, so an error that carries over from one update to the next would show.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(until_update(), c.period) << "period " << i;
}

INSTANTIATE_TEST_SUITE_P(, TimerPeriod,
                         ::testing::Values(PeriodCase{"firmware_tick", true, 1, 41, us(1)},
                                           PeriodCase{"no_prescaler", true, 0, 83, us(1)},
                                           PeriodCase{"millisecond", true, 83, 999, ms(1)},
                                           // 84 counts of the 16 MHz HSI: the tick stretches to 5.25 µs
                                           PeriodCase{"no_crystal", false, 1, 41, us(21) / 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// The two times are the lengths of the period in which ARR is written and of the one after it.
struct PreloadCase {
  const char* name;
  bool arpe;
  Ticks first, second;
};

class TimerPreload : public TimerTest, public ::testing::WithParamInterface<PreloadCase> {};

TEST_P(TimerPreload, ArrWrittenMidPeriodActsNowOrAtTheNextUpdate) {
  const PreloadCase& c = GetParam();
  set_up(1, 41, c.arpe ? kArpe : 0);
  start();
  // Half a microsecond is 42 timer clocks, or 21 counts at PSC 1.
  rig.run_for(us(1) / 2);
  EXPECT_EQ(reg(kCnt), 21u);
  set_reg(kArr, 83);
  // Without preload the running period already stretches to 84 counts of 2 clocks, 2 µs in all.
  // With ARPE it still ends at 42 counts, and the new value rules from the next period on. The
  // half microsecond run before is added back.
  EXPECT_EQ(until_update() + us(1) / 2, c.first);
  EXPECT_EQ(until_update(), c.second);
  EXPECT_EQ(reg(kArr), 83u);
}

INSTANTIATE_TEST_SUITE_P(, TimerPreload,
                         ::testing::Values(PreloadCase{"without_preload", false, us(2), us(2)},
                                           PreloadCase{"with_preload", true, us(1), us(2)}),
                         [](const auto& info) { return std::string(info.param.name); });

struct UgCase {
  const char* name;
  std::uint32_t cr1;
  bool uif;
  Ticks first_period;  // PSC 1 -> 3 written before UG: twice as long once taken
};

class TimerUg : public TimerTest, public ::testing::WithParamInterface<UgCase> {};

TEST_P(TimerUg, ClearsTheCountAndReloadsUnlessUpdatesDisabled) {
  const UgCase& c = GetParam();
  set_up(1, 41);
  // A count other than 0, so that the check after UG shows it was cleared.
  set_reg(kCnt, 30);
  set_reg(kPsc, 3);
  // Set before UG, as these bits decide what UG does: URS holds back the flag alone, while UDIS
  // holds back the flag and the reload.
  set_reg(kCr1, c.cr1);
  set_reg(kEgr, kUg);
  EXPECT_EQ(reg(kCnt), 0u);
  EXPECT_EQ((reg(kSr) & kUif) != 0, c.uif);
  set_reg(kSr, 0);
  // This also takes UDIS off again, so the next overflow sets the flag and the period can be
  // measured. If UG loaded PSC 3 it lasts 4 * 42 clocks, 2 µs; with UDIS the old PSC 1 still
  // divides, giving 1 µs.
  set_reg(kCr1, kCen);
  EXPECT_EQ(until_update(), c.first_period);
}

INSTANTIATE_TEST_SUITE_P(, TimerUg,
                         ::testing::Values(UgCase{"update_event", 0, true, us(2)},
                                           UgCase{"update_request_source", kUrs, false, us(2)},
                                           UgCase{"update_disabled", kUdis, false, us(1)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimerTest, StoppingKeepsTheCounterAndThePrescalerCount) {
  set_up(1, 41);
  start();
  // An odd number of clocks leaves the prescaler halfway through a count, which is the state that
  // must outlast the stop.
  rig.run_for(21 * kTimerClock84);  // 10 counts and one prescaler clock
  stop();
  EXPECT_EQ(reg(kCnt), 10u);
  rig.run_for(ms(1));
  EXPECT_EQ(reg(kCnt), 10u);
  EXPECT_EQ(reg(kSr) & kUif, 0u);
  start();
  // One clock completes the count left half done: 21 + 1 = 22 clocks make 11 counts. A prescaler
  // starting from 0 would need two clocks, and the counter would still read 10.
  rig.run_for(kTimerClock84);
  EXPECT_EQ(reg(kCnt), 11u) << "the prescaler count was reset";
  // 31 more counts of 2 clocks reach the update.
  EXPECT_EQ(until_update() + kTimerClock84, 63 * kTimerClock84);
}

// uif, running and cnt are the state expected of the flag, of CEN and of the counter at the end of
// the run.
struct ModeCase {
  const char* name;
  std::uint32_t cr1;
  std::uint32_t arr;  // written after the set-up's UG
  bool uif, running;
  std::uint32_t cnt;
};

class TimerModes : public TimerTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(TimerModes, StateAfterThreeAndAHalfPeriods) {
  const ModeCase& c = GetParam();
  set_up(1, 41, c.cr1);
  // Written after UG with ARPE clear, so it acts at once; an ARR of 0 then holds the counter where
  // it is.
  set_reg(kArr, c.arr);
  start();
  // Three periods of 1 µs and a half: a free-running counter is at 21 again. In one-pulse mode the
  // first update clears CEN and leaves the counter at 0. With UDIS the counter still wraps at ARR
  // but sets no flag.
  rig.run_for(us(7) / 2);
  EXPECT_EQ((reg(kSr) & kUif) != 0, c.uif);
  EXPECT_EQ((reg(kCr1) & kCen) != 0, c.running);
  EXPECT_EQ(reg(kCnt), c.cnt);
}

INSTANTIATE_TEST_SUITE_P(, TimerModes,
                         ::testing::Values(ModeCase{"continuous", 0, 41, true, true, 21},
                                           ModeCase{"one_pulse", kOpm, 41, true, false, 0},
                                           ModeCase{"updates_disabled", kUdis, 41, false, true, 21},
                                           ModeCase{"arr_zero_blocks", 0, 0, false, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimerTest, CounterAboveArrRunsOnToWrapWithoutAnUpdate) {
  set_up(0, 0xFFFF);
  // The count starts above the ARR written next, so it misses the match and goes on to the 16-bit
  // end: 0xFFF0 + 16 clocks wraps to 0.
  set_reg(kCnt, 0xFFF0);
  set_reg(kArr, 9);
  start();
  rig.run_for(16 * kTimerClock84);
  EXPECT_EQ(reg(kCnt), 0u);
  EXPECT_EQ(reg(kSr) & kUif, 0u);
  // After the wrap the counter runs 0 to 9 as usual, 10 clocks, so the update comes 16 + 10 = 26
  // clocks after the start.
  EXPECT_EQ(until_update() + 16 * kTimerClock84, 26 * kTimerClock84);
}

TEST_F(TimerTest, UpdateInterruptLineFollowsUifAndUie) {
  rig.write(kNvicIser1, 1u << (kTim7Irq - 32));
  set_up(1, 41);
  set_reg(kDier, kUie);
  EXPECT_EQ(rig.board.pending_exception(), 0);
  start();
  rig.run_for(us(1));
  EXPECT_EQ(rig.board.pending_exception(), kFirstIrqException + kTim7Irq);
  EXPECT_TRUE(rig.parts.nvic.pending(kTim7Irq));

  // Entry removes the pending state. With the flag cleared inside the handler nothing raises it
  // again, so the return leaves none pending.
  rig.board.exception_entered(kFirstIrqException + kTim7Irq);
  set_reg(kSr, 0);  // the handler clears the flag: the line drops
  rig.board.exception_returned(kFirstIrqException + kTim7Irq);
  EXPECT_EQ(rig.board.pending_exception(), 0);

  rig.run_for(us(1));
  // The line is a level: as UIF is still set on return, the interrupt pends at once, without a new
  // update.
  rig.board.exception_entered(kFirstIrqException + kTim7Irq);
  rig.board.exception_returned(kFirstIrqException + kTim7Irq);  // flag left set: pends again
  EXPECT_EQ(rig.board.pending_exception(), kFirstIrqException + kTim7Irq);
  set_reg(kSr, 0);
  // One more entry and return uses up the exception pended above, so the checks below start with
  // none.
  rig.board.exception_entered(kFirstIrqException + kTim7Irq);
  rig.board.exception_returned(kFirstIrqException + kTim7Irq);

  stop();
  set_reg(kDier, 0);
  set_reg(kEgr, kUg);  // UIF without UIE raises nothing
  EXPECT_EQ(rig.board.pending_exception(), 0);
  // The line is UIF and UIE together, so enabling the interrupt over an old flag raises it at
  // once.
  set_reg(kDier, kUie);  // ... until UIE is set
  EXPECT_EQ(rig.board.pending_exception(), kFirstIrqException + kTim7Irq);
}

// The bits are flipped, not set, so the same write can halve a clock or turn off a gate that is
// on. update_at counts from the start of the timer.
struct ClockChangeCase {
  const char* name;
  std::uint32_t rcc_offset, bits;  // set at 0.5 µs
  Ticks off_for;                   // and cleared again after this long (0: kept)
  Ticks update_at;
};

class TimerClockChange : public TimerTest, public ::testing::WithParamInterface<ClockChangeCase> {
 protected:
  // Without the crystal the bus prescalers are still at 1 and the timer runs on the plain 16 MHz,
  // so the effect of one RCC bit can be worked out by hand.
  TimerClockChange() : TimerTest(false) {}
};

TEST_P(TimerClockChange, CountingRebasesAtTheChange) {
  const ClockChangeCase& c = GetParam();
  set_up(0, 15);  // 1 µs at the 16 MHz HSI
  start();
  const Ticks started = rig.board.now();
  // Half the period: 8 of the 16 counts are done when the clock changes, and they must be kept.
  rig.run_for(us(1) / 2);
  rig.write(kRcc + c.rcc_offset, rig.read(kRcc + c.rcc_offset) ^ c.bits);
  if (c.off_for != 0) {
    // While gated the counter stands still; the second flip of the same bit lets it go on from the
    // same count.
    rig.run_for(c.off_for);
    rig.write(kRcc + c.rcc_offset, rig.read(kRcc + c.rcc_offset) ^ c.bits);
  }
  // Its result is not used: it measures from the change, and the test needs the time since the
  // start.
  until_update();
  EXPECT_EQ(rig.board.now() - started, c.update_at);
}

INSTANTIATE_TEST_SUITE_P(
    , TimerClockChange,
    ::testing::Values(ClockChangeCase{"ahb_halved", rcc::kCfgr, 0x80, 0, us(3) / 2},
                      ClockChangeCase{"apb1_divided_timer_clock_kept", rcc::kCfgr, 0x1000, 0, us(1)},
                      ClockChangeCase{"clock_gated_for_2_us", rcc::kApb1enr, 1u << 5, us(2), us(3)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace board::testing
