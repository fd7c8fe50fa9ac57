#include "periph/rcc.h"

#include "periph/bits.h"

void RCC_AHB1PeriphClockCmd(std::uint32_t periph, FunctionalState state) {
  set_or_clear(RCC->AHB1ENR, periph, state != DISABLE);
}

void RCC_APB1PeriphClockCmd(std::uint32_t periph, FunctionalState state) {
  set_or_clear(RCC->APB1ENR, periph, state != DISABLE);
}

void RCC_APB2PeriphClockCmd(std::uint32_t periph, FunctionalState state) {
  set_or_clear(RCC->APB2ENR, periph, state != DISABLE);
}

bool RCC_PowerOnResetFlagged() { return (RCC->CSR & RCC_CSR_PORRSTF) != 0; }

void RCC_ClearResetFlags() { set_bits(RCC->CSR, RCC_CSR_RMVF); }

namespace {

std::uint32_t pll_output(std::uint32_t pllcfgr) {
  const std::uint32_t input = (pllcfgr & RCC_PLLCFGR_PLLSRC_HSE) != 0 ? HSE_VALUE : HSI_VALUE;
  const std::uint32_t m = pllcfgr & 0x3F;
  const std::uint32_t n = (pllcfgr >> 6) & 0x1FF;
  const std::uint32_t p = (((pllcfgr >> 16) & 0x3) + 1) * 2;
  // M = 0 is not a setting the chip runs with; it reads as no clock rather than a division by zero.
  return m == 0 ? 0 : input / m * n / p;
}

std::uint32_t system_clock(std::uint32_t cfgr) {
  switch ((cfgr & RCC_CFGR_SWS) >> 2) {
    case 1: return HSE_VALUE;
    case 2: return pll_output(RCC->PLLCFGR);
    default: return HSI_VALUE;
  }
}

// HPRE 0xxx divides by 1, 1000 to 1111 by 2, 4, 8, 16, 64, 128, 256, 512 (there is no 32).
unsigned ahb_shift(std::uint32_t hpre) {
  static constexpr std::uint8_t kShifts[8] = {1, 2, 3, 4, 6, 7, 8, 9};
  return (hpre & 0x8) != 0 ? kShifts[hpre & 0x7] : 0;
}

// PPREx 0xx divides by 1, 100 to 111 by 2, 4, 8, 16.
unsigned apb_shift(std::uint32_t ppre) { return (ppre & 0x4) != 0 ? (ppre & 0x3) + 1 : 0; }

}  // namespace

RCC_Clocks_t RCC_ReadClocks() {
  const std::uint32_t cfgr = RCC->CFGR;
  RCC_Clocks_t clocks;
  clocks.SYSCLK = system_clock(cfgr);
  clocks.HCLK = clocks.SYSCLK >> ahb_shift((cfgr >> 4) & 0xF);
  clocks.PCLK1 = clocks.HCLK >> apb_shift((cfgr >> 10) & 0x7);
  clocks.PCLK2 = clocks.HCLK >> apb_shift((cfgr >> 13) & 0x7);
  return clocks;
}
