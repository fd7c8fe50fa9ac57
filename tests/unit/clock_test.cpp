// The clock set-up, with and without the crystal: the clocks every timing of the firmware comes from.
#include <gtest/gtest.h>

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

After system_init(bool crystal) {
  board::Scenario scenario;
  scenario.crystal = crystal;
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

}  // namespace
