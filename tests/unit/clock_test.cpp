// The clock set-up, with and without the crystal: the clocks every timing of the firmware comes from.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "board/board.h"
#include "cmsis_boot/system_stm32f4xx.h"
#include "host/native.h"
#include "periph/rcc.h"
#include "periph/system.h"

namespace {

struct After {
  RCC_Clocks_t clocks;
  std::uint32_t cr, acr, pwr_cr, vtor;
  std::uint64_t core_hz;
};

After system_init(bool crystal, board::Ticks crystal_startup = board::Scenario{}.crystal_startup) {
  board::Scenario scenario;
  scenario.crystal = crystal;
  scenario.crystal_startup = crystal_startup;
  board::Board b(scenario);
  After after{};
  host::run(b, [&] {
    SystemInit();
    after = {RCC_ReadClocks(), RCC->CR, FLASH->ACR, PWR->CR, SCB->VTOR, 0};
  });
  after.core_hz = b.core_hz();
  return after;
}

TEST(ClockSetUp, CrystalGives168MHzCoreAnd42And84MHzBuses) {
  const After after = system_init(true);
  EXPECT_EQ(after.clocks.SYSCLK, 168'000'000u);
  EXPECT_EQ(after.clocks.HCLK, 168'000'000u);
  EXPECT_EQ(after.clocks.PCLK1, 42'000'000u);
  EXPECT_EQ(after.clocks.PCLK2, 84'000'000u);
  EXPECT_EQ(after.core_hz, 168'000'000u) << "the board's own view of the clock tree";
  EXPECT_EQ(after.acr, 0x605u) << "5 wait states, both caches on, prefetch off";
  EXPECT_NE(after.pwr_cr & PWR_CR_VOS, 0u);
  EXPECT_EQ(after.cr & (RCC_CR_HSEON | RCC_CR_PLLON), RCC_CR_HSEON | RCC_CR_PLLON);
  EXPECT_EQ(after.vtor, FLASH_BASE);
}

TEST(ClockSetUp, WithoutCrystalEverythingStaysOnTheInternal16MHz) {
  const After after = system_init(false);
  EXPECT_EQ(after.clocks.SYSCLK, 16'000'000u);
  EXPECT_EQ(after.clocks.HCLK, 16'000'000u);
  EXPECT_EQ(after.clocks.PCLK1, 16'000'000u);
  EXPECT_EQ(after.clocks.PCLK2, 16'000'000u);
  EXPECT_EQ(after.core_hz, 16'000'000u);
  EXPECT_EQ(after.acr, 0u) << "flash left at its reset setting";
  EXPECT_EQ(after.pwr_cr & PWR_CR_VOS, 0u);
  EXPECT_EQ(after.cr & (RCC_CR_HSEON | RCC_CR_PLLON), RCC_CR_HSEON) << "HSEON left set, PLL off";
  EXPECT_EQ(after.vtor, FLASH_BASE);
}

// The crystal gets 1280 reads of its ready flag and one more look. Natively each register access costs
// the same few cycles of the 16 MHz internal clock, so a start-up time is a number of reads.
TEST(ClockSetUp, WaitsFor1280ReadsOfTheCrystalReadyFlagAndLooksOnceMore) {
  constexpr board::Ticks kRead = host::kRegisterAccessCycles * (board::kTicksPerSecond / 16'000'000);
  const std::pair<board::Ticks, std::uint32_t> startups[] = {{1281, 168'000'000u}, {1282, 16'000'000u}};
  for (const auto& [reads, sysclk] : startups) {
    EXPECT_EQ(system_init(true, reads * kRead).clocks.SYSCLK, sysclk) << "crystal ready at read " << reads;
  }
}

}  // namespace
