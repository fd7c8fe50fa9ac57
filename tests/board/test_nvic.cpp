// The NVIC: its registers, which exception is due, pre-emption, and level-sensitive lines.
#include <gtest/gtest.h>

#include <vector>

#include "board_rig.h"

namespace board::testing {
namespace {

using board::testing::PrintTo;

// One bit per IRQ, 32 to a word, in every bank but kIpr: IRQ 55 is bit 55 - 32 = 23 of the word at
// offset 4, 0x00800000. kIpr holds one byte per IRQ, so that priority is at kIpr + 55.
constexpr std::uint32_t kIser = kSystem + 0x100, kIcer = kSystem + 0x180, kIspr = kSystem + 0x200,
                        kIcpr = kSystem + 0x280, kIabr = kSystem + 0x300, kIpr = kSystem + 0x400;
constexpr std::uint32_t kAircr = kSystem + 0xD0C;

struct Irq {
  int number;
  std::uint8_t priority;
};

// The priority goes in before the enable bit, so an IRQ already pending becomes due at its
// intended priority. Writing a single bit is enough: zeros written to ISER change nothing, and
// IRQs enabled earlier stay enabled.
void enable(Rig& rig, const Irq& irq) {
  rig.write(kIpr + static_cast<std::uint32_t>(irq.number), irq.priority, 1);
  rig.write(kIser + 4 * static_cast<std::uint32_t>(irq.number / 32), 1u << (irq.number % 32));
}

void pend(Rig& rig, int irq) {
  rig.write(kIspr + 4 * static_cast<std::uint32_t>(irq / 32), 1u << (irq % 32));
}

// Takes every due exception to completion, in the order the NVIC hands them out.
std::vector<int> take_all(Board& board) {
  std::vector<int> order;
  // Exception numbers are IRQ numbers plus 16, and 0 means nothing is due. Each exception returns
  // before the next query, since an active one holds off those of equal or lower priority. A line
  // held high would pend again at the return and keep this loop going, so it suits IRQs pended by
  // register.
  for (int e; (e = board.pending_exception()) != 0;) {
    board.exception_entered(e);
    order.push_back(e - 16);
    board.exception_returned(e);
  }
  return order;
}

TEST(NvicRegisters, SetClearPendingActiveAndPriorityBytes) {
  Rig rig;
  rig.write(kIser + 4, 0x00800080);  // IRQ 39 and 55
  rig.write(kIser + 8, 0xFFFFFFFF);  // only IRQ 64-81 exist in this word
  EXPECT_EQ(rig.read(kIser + 4), 0x00800080u);
  // ICER reads back the same enable bits as ISER. Of the 32 written, 81 - 64 + 1 = 18 stick.
  EXPECT_EQ(rig.read(kIcer + 8), 0x0003FFFFu);
  EXPECT_EQ(rig.read(kIser + 12), 0u);
  rig.write(kIcer + 4, 0x00000080);
  EXPECT_EQ(rig.read(kIser + 4), 0x00800000u);

  rig.write(kIspr + 4, 0x00800080);
  EXPECT_EQ(rig.read(kIcpr + 4), 0x00800080u);
  rig.write(kIcpr + 4, 0x00000080);
  EXPECT_EQ(rig.read(kIspr + 4), 0x00800000u);

  // IRQ 39 has been disabled and its pending bit cleared, which leaves 55. Entry then moves its
  // bit from the pending to the active word.
  ASSERT_EQ(rig.board.pending_exception(), 16 + 55);
  rig.board.exception_entered(16 + 55);
  EXPECT_EQ(rig.read(kIabr + 4), 0x00800000u);
  EXPECT_EQ(rig.read(kIspr + 4), 0u);
  rig.write(kIabr + 4, 0);  // read-only
  EXPECT_EQ(rig.read(kIabr + 4), 0x00800000u);

  rig.write(kIpr + 52, 0xFFFFFFFF);  // IRQ 52-55
  // Four priority bits are kept per byte, so 0xFF reads as 0xF0 and, below, 0x35 as 0x30. IRQ 55
  // is the word's top byte.
  EXPECT_EQ(rig.read(kIpr + 52), 0xF0F0F0F0u);
  rig.write(kIpr + 55, 0x35, 1);
  EXPECT_EQ(rig.read(kIpr + 52), 0x30F0F0F0u);
  rig.write(kIpr + 80, 0xFFFFFFFF);  // IRQ 80, 81 exist; 82, 83 do not
  EXPECT_EQ(rig.read(kIpr + 80), 0x0000F0F0u);
  EXPECT_EQ(rig.board.counters().unmodelled_writes, 0u);
}

struct SelectionCase {
  const char* name;
  std::vector<Irq> pending;
  std::vector<int> order;
};

class NvicSelection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(NvicSelection, LowestPriorityValueThenNumber) {
  Rig rig;
  // Nothing is taken until the whole list is pending, so the order found comes from priority and
  // number, not from arrival.
  for (const Irq& irq : GetParam().pending) {
    enable(rig, irq);
    pend(rig, irq.number);
  }
  EXPECT_EQ(take_all(rig.board), GetParam().order);
}

// 0x1F and 0x10 both count as 0x10, so the lower number, 39, goes first; compared whole, 55 would.
// IRQ 81 at 0 comes before IRQ 0 at 0x10, because the number only breaks ties.
INSTANTIATE_TEST_SUITE_P(
    Nvic, NvicSelection,
    ::testing::Values(SelectionCase{"equal_priorities_by_number", {{55, 0}, {39, 0}, {71, 0}}, {39, 55, 71}},
                      SelectionCase{"priority_first", {{39, 0x20}, {55, 0x10}, {71, 0x00}}, {71, 55, 39}},
                      SelectionCase{"lower_four_bits_ignored", {{39, 0x1F}, {55, 0x10}}, {39, 55}},
                      SelectionCase{"highest_irq", {{81, 0}, {0, 0x10}}, {81, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NvicSelection, DisabledPendingInterruptWaitsForItsEnable) {
  Rig rig;
  pend(rig, 55);
  EXPECT_EQ(rig.board.pending_exception(), 0);
  enable(rig, {55, 0});
  EXPECT_EQ(rig.board.pending_exception(), 16 + 55);
}

// PRIGROUP n leaves priority bits 7 down to n + 1 as the group, and only the group decides
// pre-emption. With 5, bits 7-6 count: 0x40 and 0x70 are both group 1, 0x80 is group 2. With 7 no
// bits are left, so even 0x00 cannot interrupt 0xF0.
struct PreemptionCase {
  const char* name;
  unsigned prigroup;
  std::uint8_t active, incoming;
  bool preempts;
};

class NvicPreemption : public ::testing::TestWithParam<PreemptionCase> {};

TEST_P(NvicPreemption, OnlyAHigherGroupPriorityPreempts) {
  const PreemptionCase& c = GetParam();
  Rig rig;
  // The upper half must carry the key 0x05FA for the write to count. PRIGROUP sits in bits 10-8,
  // so 5 is written as 0x05FA0500.
  rig.write(kAircr, 0x05FA0000 | (c.prigroup << 8));
  enable(rig, {55, c.active});
  enable(rig, {39, c.incoming});
  pend(rig, 55);
  rig.board.exception_entered(16 + 55);
  // IRQ 39 must arrive after 55 is active; pended together, the two would be a matter of
  // selection, not of pre-emption.
  pend(rig, 39);
  EXPECT_EQ(rig.board.pending_exception(), c.preempts ? 16 + 39 : 0);
  rig.board.exception_returned(16 + 55);
  EXPECT_EQ(rig.board.pending_exception(), 16 + 39) << "due once the active handler returned";
}

INSTANTIATE_TEST_SUITE_P(Nvic, NvicPreemption,
                         ::testing::Values(PreemptionCase{"equal", 0, 0x00, 0x00, false},
                                           PreemptionCase{"higher", 0, 0x10, 0x00, true},
                                           PreemptionCase{"lower", 0, 0x00, 0x10, false},
                                           PreemptionCase{"same_group", 5, 0x40, 0x70, false},
                                           PreemptionCase{"same_group_higher_sub", 5, 0x70, 0x40, false},
                                           PreemptionCase{"higher_group", 5, 0x80, 0x70, true},
                                           PreemptionCase{"no_group_bits", 7, 0xF0, 0x00, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// HardFault has the fixed priority -1, ahead of even an IRQ at 0. The IRQ stays pending meanwhile
// and is due again at the return.
TEST(NvicPreemption, ActiveSystemExceptionHoldsOffEveryIrq) {
  Rig rig;
  enable(rig, {55, 0});
  pend(rig, 55);
  rig.board.exception_entered(3);  // HardFault
  EXPECT_EQ(rig.board.pending_exception(), 0);
  rig.board.exception_returned(3);
  EXPECT_EQ(rig.board.pending_exception(), 16 + 55);
}

TEST(NvicLines, LevelLinePendsLatchesAndRependsAtReturnWhileHigh) {
  Rig rig;
  Nvic& nvic = rig.parts.nvic;
  enable(rig, {55, 0});
  nvic.set_line(55, true);
  EXPECT_EQ(rig.board.pending_exception(), 16 + 55);

  nvic.set_line(55, false);  // the flag cleared before the handler ran: the pending state stays
  EXPECT_EQ(rig.board.pending_exception(), 16 + 55);
  rig.board.exception_entered(16 + 55);
  rig.board.exception_returned(16 + 55);
  EXPECT_EQ(rig.board.pending_exception(), 0);

  nvic.set_line(55, true);
  // Entry clears the pending bit although the line is high. The return looks at the line again, so
  // a handler that leaves its flag set is due once more.
  rig.board.exception_entered(16 + 55);
  EXPECT_FALSE(nvic.pending(55)) << "a line held high does not pend while its handler runs";
  rig.board.exception_returned(16 + 55);  // the handler left the flag set
  EXPECT_EQ(rig.board.pending_exception(), 16 + 55);

  rig.write(kIcpr + 4, 1u << 23);  // clearing the pending state while the line is high pends again
  EXPECT_TRUE(nvic.pending(55));
  EXPECT_EQ(rig.board.counters().interrupts_taken, 2u);
}

// An interrupt's request time, for its latency: when it became pending, or when it was enabled while
// pending; a request already pending keeps its time.
TEST(NvicLines, RequestsAreStampedWhenTheyBecomePendingAndEnabled) {
  Rig rig;
  Nvic& nvic = rig.parts.nvic;
  rig.board.run_cycles(100);
  const Ticks first = rig.board.now();
  nvic.set_line(55, true);  // pending, not yet enabled
  EXPECT_EQ(rig.board.requested_at(16 + 55), first);
  rig.board.run_cycles(100);
  // Until now the stamp was the time of pending. Enabling moves it on, so the cycles spent
  // disabled do not count as latency.
  enable(rig, {55, 0});
  const Ticks enabled = rig.board.now();
  EXPECT_GT(enabled, first);
  EXPECT_EQ(rig.board.requested_at(16 + 55), enabled);
  rig.board.run_cycles(100);
  pend(rig, 55);  // already pending
  EXPECT_EQ(rig.board.requested_at(16 + 55), enabled);
  rig.board.exception_entered(16 + 55);
  rig.board.run_cycles(100);
  rig.board.exception_returned(16 + 55);  // the line is still high: a new request at the return
  EXPECT_EQ(rig.board.requested_at(16 + 55), rig.board.now());
}

}  // namespace
}  // namespace board::testing
