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

// The clock registers and virtual time at the moment SystemInit() returned, with the simulator's
// own core clock beside them.
struct After {
  RCC_Clocks_t clocks;
  std::uint32_t cr, acr, pwr_cr, vtor, systick_ctrl;
  std::uint64_t core_hz;
  board::Ticks returned_at;
};

// Starts a fresh board for each call, so every test sees the clock set-up from the reset state.
// The default start-up time is the scenario's own.
After system_init(bool crystal, board::Ticks crystal_startup = board::Scenario{}.crystal_startup) {
  board::Scenario scenario;
  scenario.crystal = crystal;
  scenario.crystal_startup = crystal_startup;
  board::Board b(scenario);
  After after{};
  host::run(b, [&] {
    SystemInit();
    // Taken inside the run, right after SystemInit(), so returned_at measures the set-up alone.
    // The 0 holds the place of core_hz, which is asked of the board afterwards.
    after = {RCC_ReadClocks(), RCC->CR, FLASH->ACR, PWR->CR, SCB->VTOR, SysTick->CTRL, 0, b.now()};
  });
  after.core_hz = b.core_hz();
  return after;
}

TEST(ClockSetUp, CrystalGives168MHzCoreAnd42And84MHzBuses) {
  const After after = system_init(true);
  EXPECT_EQ(after.clocks.SYSCLK, 168'000'000u);
  EXPECT_EQ(after.clocks.HCLK, 168'000'000u);
  // 168 MHz / 4 = 42 MHz and 168 MHz / 2 = 84 MHz.
  EXPECT_EQ(after.clocks.PCLK1, 42'000'000u);
  EXPECT_EQ(after.clocks.PCLK2, 84'000'000u);
  EXPECT_EQ(after.core_hz, 168'000'000u) << "the board's own view of the clock tree";
  // In 0x605 the low digit is the 5 wait states, 0x200 and 0x400 the instruction and data caches;
  // 0x100, prefetch, is clear.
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

// The crystal gets 100 ms, timed by SysTick on the 16 MHz internal clock, which is stopped again.
TEST(ClockSetUp, WaitsAHundredMillisecondsForTheCrystal) {
  // 99 and 101 ms enclose the limit from both sides: the first still gets the crystal's 168 MHz,
  // the second falls back to 16 MHz.
  const struct {
    board::Ticks startup;
    std::uint32_t sysclk;
  } cases[] = {{board::ms(2), 168'000'000u}, {board::ms(99), 168'000'000u}, {board::ms(101), 16'000'000u}};
  for (const auto& c : cases) {
    const After after = system_init(true, c.startup);
    EXPECT_EQ(after.clocks.SYSCLK, c.sysclk) << "crystal ready after " << board::to_ns(c.startup) << " ns";
    // Zero in both outcomes, so SysTick is left off whether the crystal came or the wait ran out.
    EXPECT_EQ(after.systick_ctrl, 0u);
  }
  const After without = system_init(false);
  // Without a crystal the whole wait is spent, and the rest of the set-up may add less than 50 us.
  EXPECT_GE(without.returned_at, board::ms(100));
  EXPECT_LT(without.returned_at, board::ms(100) + board::us(50));
}

}  // namespace
