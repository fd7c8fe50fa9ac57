// Passing a basic timer's periodic interrupt many periods at once: the board must stand exactly as
// the same calls repeated one by one leave it, and refuse where it cannot know that.
#include <gtest/gtest.h>

#include "board_rig.h"

namespace board::testing {
namespace {

using namespace tim;

constexpr int kTim7Exception = kFirstIrqException + kTim7Irq;
constexpr std::uint32_t kNvicIser1 = kSystem + 0x104;
constexpr std::uint64_t kTickCycles = 168;  // the core's cycles in one update period (1 µs)
constexpr std::uint32_t kDemcr = 0xE000EDFC, kDwtCtrl = 0xE0001000, kDwtCyccnt = 0xE0001004;

// The firmware's tick: TIM7 at 1 µs with its update interrupt enabled, taken and acknowledged by a
// handler that reads and clears the status register; and DWT CYCCNT counting, as for a program that
// times its code.
class TickRig {
 public:
  TickRig() {
    rig.start_clocks();
    rig.enable(rcc::kApb1enr, 1u << 5);
    rig.write(kNvicIser1, 1u << (kTim7Irq - 32));
    rig.write(kTim7 + kPsc, 1);
    rig.write(kTim7 + kArr, 41);
    rig.write(kTim7 + kDier, kUie);
    rig.write(kTim7 + kCr1, kCen);
    rig.write(kDemcr, 1u << 24);  // TRCENA
    rig.write(kDwtCtrl, 1);       // CYCCNTENA
  }
  // The core runs a tick's cycles in two parts, the interrupt taken where it comes due.
  void tick() {
    for (const std::uint64_t part : {std::uint64_t{100}, kTickCycles - 100}) {
      rig.board.run_cycles(part);
      if (rig.board.pending_exception() != kTim7Exception) continue;
      rig.board.exception_entered(kTim7Exception);
      rig.board.read(kTim7 + kSr, 4);
      rig.board.write(kTim7 + kSr, 0, 4);
      rig.board.exception_returned(kTim7Exception);
    }
  }
  TickPhase phase() const { return *rig.board.tick_phase(kTim7Exception); }

  Rig rig;
};

void expect_same_board(TickRig& a, TickRig& b) {
  EXPECT_EQ(a.rig.board.now(), b.rig.board.now());
  EXPECT_EQ(a.phase().state, b.phase().state);
  EXPECT_EQ(a.rig.board.next_event(), b.rig.board.next_event());
  EXPECT_EQ(a.rig.board.counters().interrupts_taken, b.rig.board.counters().interrupts_taken);
  EXPECT_EQ(a.rig.board.requested_at(kTim7Exception), b.rig.board.requested_at(kTim7Exception));
  EXPECT_EQ(a.rig.board.peek(kTim7 + kCnt, 4), b.rig.board.peek(kTim7 + kCnt, 4));
  EXPECT_EQ(a.rig.board.peek(kDwtCyccnt, 4), b.rig.board.peek(kDwtCyccnt, 4)) << "CYCCNT";
}

TEST(TickPeriod, RepeatedAtOnceLeavesTheBoardAsTheTicksOneByOne) {
  TickRig at_once, one_by_one;
  for (TickRig* r : {&at_once, &one_by_one}) r->tick();  // into the steady phase
  const TickPhase from = at_once.phase();
  at_once.tick();
  const TickPhase to = at_once.phase();
  ASSERT_EQ(from.state, to.state) << "the tick comes round in one period";
  EXPECT_EQ(to.now - from.now, us(1));

  ASSERT_TRUE(at_once.rig.board.repeat_tick_period(from, to, 999));
  for (int i = 0; i < 1000; ++i) one_by_one.tick();
  expect_same_board(at_once, one_by_one);
  // And they go on alike: the same calls find the same board.
  for (int i = 0; i < 3; ++i)
    for (TickRig* r : {&at_once, &one_by_one}) r->tick();
  expect_same_board(at_once, one_by_one);
}

TEST(TickPeriod, RefusedWhereTheBoardWouldNotComeRound) {
  struct Case {
    const char* name;
    std::function<void(TickRig&)> between;  // done after the period seen, before the repeat
  };
  const Case cases[] = {
      {"another event due inside the span",
       [](TickRig& r) { r.rig.board.stop_at(r.rig.board.now() + us(50)); }},
      {"the timer set otherwise", [](TickRig& r) { r.rig.write(kTim7 + kArr, 83); }},
      {"half a period on", [](TickRig& r) { r.rig.board.run_cycles(kTickCycles / 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TickRig r;
    r.tick();
    const TickPhase from = r.phase();
    r.tick();
    const TickPhase to = r.phase();
    c.between(r);
    const TickPhase before = r.phase();
    EXPECT_FALSE(r.rig.board.repeat_tick_period(from, to, 100));
    EXPECT_EQ(r.phase().now, before.now) << "nothing done";
    EXPECT_EQ(r.phase().state, before.state);
  }
}

TEST(TickPeriod, NoPhaseForAnInterruptNoBasicTimerRaises) {
  TickRig r;
  EXPECT_FALSE(r.rig.board.tick_phase(kFirstIrqException + 39).has_value());  // USART3
}

}  // namespace
}  // namespace board::testing
