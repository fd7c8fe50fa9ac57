// The core's SysTick timer against the architecture's description: reload on the clock after 0,
// COUNTFLAG until read, the core clock or HCLK / 8, and the exception with TICKINT.
#include <gtest/gtest.h>

#include "board/chip/systick.h"
#include "board_rig.h"

namespace board::testing {
namespace {

using namespace systick;

constexpr std::uint32_t kSysTick = kSystem;  // the register offsets count from the system space
// A whole number of ticks, 126, so the tests can name exact clock edges and the tick just before
// one.
constexpr Ticks kHsiCycle = kTicksPerSecond / 16'000'000;

class SysTickTest : public ::testing::Test {
 protected:
  // The reload value and the cleared counter must be in place before the enable bit, and the start
  // time is taken once the counter runs.
  void start(std::uint32_t reload, std::uint32_t ctrl) {
    rig.write(kSysTick + kRvr, reload);
    rig.write(kSysTick + kCvr, 12345);  // any write clears the counter
    rig.write(kSysTick + kCsr, ctrl);
    started_ = rig.board.now();
  }
  // Times count from the start and not from the previous call, so calls within a test must go
  // forward. The scheduler is moved directly, with no core cycles run.
  void at(Ticks since_start) { rig.parts.scheduler.advance_to(started_ + since_start); }
  std::uint32_t value() { return rig.read(kSysTick + kCvr); }
  // Reading CSR clears the flag, so a second call straight after a true one gives false.
  bool countflag() { return (rig.read(kSysTick + kCsr) & kCountflag) != 0; }

  Rig rig;
  Ticks started_ = 0;
};

TEST_F(SysTickTest, CountsDownFromTheReloadValueAndFlagsEachZeroUntilRead) {
  // A reload value of 99 makes a period of 100 clocks: one to load 99, then 99 down to 0. After n
  // clocks, with n from 1 to 100, the counter holds 100 - n.
  start(99, kEnable | kClksource);
  EXPECT_EQ(value(), 0u);
  at(kHsiCycle);
  EXPECT_EQ(value(), 99u) << "the first clock loads the reload value";
  at(50 * kHsiCycle);
  EXPECT_EQ(value(), 50u);
  EXPECT_FALSE(countflag());
  at(100 * kHsiCycle - 1);
  EXPECT_FALSE(countflag());
  at(100 * kHsiCycle);
  EXPECT_EQ(value(), 0u);
  EXPECT_TRUE(countflag());
  EXPECT_FALSE(countflag()) << "reading CSR cleared it";
  // Zeros fell at clocks 200 and 300; 50 clocks into the next period the counter holds 100 - 50.
  at(350 * kHsiCycle);
  EXPECT_EQ(value(), 50u);
  EXPECT_TRUE(countflag()) << "two more zeros, one flag";
  rig.write(kSysTick + kCvr, 7);
  EXPECT_EQ(value(), 0u);
}

TEST_F(SysTickTest, ExternalReferenceIsHclkByEightAndAStoppedCounterKeepsItsValue) {
  start(999, kEnable);
  // Without CLKSOURCE a count takes 8 core cycles. Of the 500 counts the first loads 999 and the
  // other 499 count down, leaving 500.
  at(8 * 500 * kHsiCycle);
  EXPECT_EQ(value(), 999u - 499u);
  rig.write(kSysTick + kCsr, 0);
  at(8 * 900 * kHsiCycle);
  EXPECT_EQ(value(), 500u);
  EXPECT_FALSE(countflag());
}

TEST_F(SysTickTest, TickintPendsTheSysTickExceptionAtEachZero) {
  start(15'999, kEnable | kClksource | kTickint);  // 1 ms at 16 MHz
  at(ms(1) - 1);
  EXPECT_EQ(rig.board.pending_exception(), 0);
  at(ms(1));
  EXPECT_EQ(rig.board.pending_exception(), kSysTickException);
  // Entry takes the exception out of pending, so what is seen at 2 ms comes from the second zero
  // and is not left over from the first.
  rig.board.exception_entered(kSysTickException);
  EXPECT_EQ(rig.board.pending_exception(), 0);
  rig.board.exception_returned(kSysTickException);
  at(ms(2));
  EXPECT_EQ(rig.board.pending_exception(), kSysTickException);
}

TEST_F(SysTickTest, TheClockSetUpMovesItToTheNewCoreClock) {
  // The largest 24-bit reload, so the counter does not wrap while the clocks start and the values
  // can be subtracted directly.
  start(0xFFFFFF, kEnable | kClksource);
  at(1000 * kHsiCycle);
  const std::uint32_t before = value();
  ASSERT_TRUE(rig.start_clocks());
  const Ticks switched = rig.board.now();
  const std::uint32_t after_switch = value();
  // 100 µs at 168 cycles each: the counter must fall by 16800, where the 16 MHz clock would give
  // 1600.
  rig.parts.scheduler.advance_to(switched + 168 * (kTicksPerSecond / 168'000'000) * 100);
  EXPECT_EQ(after_switch - value(), 168u * 100u) << "168 MHz now";
  EXPECT_LT(after_switch, before);
}

}  // namespace
}  // namespace board::testing
