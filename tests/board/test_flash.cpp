// Flash wait states against the core clock (the 2.7-3.6 V column of the wait-state table, and the
// regulator scale's limit): a set-up the silicon cannot run ends the run as the firmware's fault.
#include <gtest/gtest.h>

#include "board/chip/flash.h"
#include "board_rig.h"

namespace board::testing {
namespace {

using namespace rcc;

TEST(FlashSpeed, WaitStatesMustCoverTheClock) {
  const struct {
    std::uint64_t hclk_mhz;
    unsigned latency;
    bool scale1;
    const char* fault;  // a part of the message, or null
  } cases[] = {
      {16, 0, true, nullptr},
      {30, 0, true, nullptr},
      {31, 0, true, "HCLK 31 MHz with FLASH_ACR LATENCY 0: flash at 2.7-3.6 V needs 1 wait states or more"},
      {60, 1, true, nullptr},
      {61, 1, true, "needs 2 wait states"},
      {120, 3, true, nullptr},
      {121, 3, true, "needs 4 wait states"},
      {150, 4, true, nullptr},
      {168, 4, true, "HCLK 168 MHz with FLASH_ACR LATENCY 4: flash at 2.7-3.6 V needs 5 wait states"},
      {168, 5, true, nullptr},
      {168, 7, true, nullptr},  // more than needed is allowed
      {144, 4, false, nullptr},
      {168, 5, false, "HCLK 168 MHz is above the 144 MHz the regulator allows in scale 2 (PWR_CR VOS 0)"},
      {180, 7, true, "HCLK 180 MHz is above the 168 MHz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hclk_mhz) + " MHz, LATENCY " + std::to_string(c.latency));
    const std::optional<std::string> fault = flash_speed_fault(c.hclk_mhz * 1'000'000, c.latency, c.scale1);
    ASSERT_EQ(fault.has_value(), c.fault != nullptr) << fault.value_or("");
    if (fault) {
      EXPECT_NE(fault->find(c.fault), std::string::npos) << *fault;
    }
  }
}

// Up to the PLL locked at 168 MHz and APB1 /4, APB2 /2, still on the 16 MHz internal clock.
void lock_the_pll(Rig& rig) {
  rig.set(kRcc + kCr, kHseon);
  ASSERT_TRUE(rig.poll(
      kRcc + kCr, [](std::uint32_t cr) { return (cr & kHserdy) != 0; }, ms(10)));
  rig.enable(kApb1enr, 1u << 28);
  rig.set(kPwr, 1u << 14);
  rig.set(kRcc + kCfgr, 0x9400);
  rig.write(kRcc + kPllcfgr, 0x07405408);
  rig.set(kRcc + kCr, kPllon);
  ASSERT_TRUE(rig.poll(
      kRcc + kCr, [](std::uint32_t cr) { return (cr & kPllrdy) != 0; }, ms(10)));
}

void switch_to_pll(Rig& rig) {
  rig.set(kRcc + kCfgr, 0x2);
  ASSERT_EQ(rig.board.core_hz(), 168'000'000u);
}

TEST(FlashSpeed, TheFirmwaresOrderRaisesTheWaitStatesFirst) {
  Rig rig;
  ASSERT_TRUE(rig.start_clocks());
  EXPECT_EQ(rig.board.core_hz(), 168'000'000u);
  EXPECT_FALSE(rig.board.stop_requested()) << rig.board.stop_reason();
  // Down again the other way round: the clock first, then the wait states.
  rig.clear(kRcc + kCfgr, 0x3);
  rig.write(kFlash, 0);
  EXPECT_EQ(rig.board.core_hz(), 16'000'000u);
  EXPECT_FALSE(rig.board.stop_requested()) << rig.board.stop_reason();
}

TEST(FlashSpeed, RaisingTheWaitStatesAfterTheClockSwitchIsAFault) {
  Rig rig;
  lock_the_pll(rig);
  switch_to_pll(rig);
  ASSERT_TRUE(rig.board.stop_requested());
  EXPECT_TRUE(rig.board.stopped_by_fault());
  EXPECT_EQ(
      rig.board.stop_reason(),
      "flash: HCLK 168 MHz with FLASH_ACR LATENCY 0: flash at 2.7-3.6 V needs 5 wait states or more for "
      "this clock (the core would read wrong instructions)");
  rig.write(kFlash, 0x605);  // too late: the first reason stands
  EXPECT_NE(rig.board.stop_reason().find("LATENCY 0"), std::string::npos);
}

TEST(FlashSpeed, LoweringTheWaitStatesOrTheRegulatorUnderTheFastClockIsAFault) {
  const struct {
    const char* name;
    std::uint32_t address, value;
    const char* fault;
  } cases[] = {
      {"LATENCY 4", kFlash, 0x604, "HCLK 168 MHz with FLASH_ACR LATENCY 4"},
      {"VOS scale 2", kPwr, 0, "the regulator allows in scale 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.start_clocks());
    rig.write(c.address, c.value);
    EXPECT_TRUE(rig.board.stopped_by_fault());
    EXPECT_NE(rig.board.stop_reason().find(c.fault), std::string::npos) << rig.board.stop_reason();
  }
}

TEST(FlashSpeed, AnOrdinaryStopIsNoFault) {
  Rig rig;
  rig.board.stop_at(us(1));
  rig.run_for(us(2));
  EXPECT_TRUE(rig.board.stop_requested());
  EXPECT_FALSE(rig.board.stopped_by_fault());
}

}  // namespace
}  // namespace board::testing
