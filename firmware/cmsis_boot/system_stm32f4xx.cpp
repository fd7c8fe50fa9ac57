#include "cmsis_boot/system_stm32f4xx.h"

#include <cstdint>

#include "periph/bits.h"
#include "periph/rcc.h"
#include "periph/system.h"

namespace {

// The crystal gets 100 ms to start, fifty times the data sheet's typical 2 ms (its start-up varies much
// with the crystal, and no maximum is published). SysTick times it on the core clock, which is still the
// 16 MHz internal oscillator (-8 % to +4.5 % over temperature: 96-109 ms).
constexpr std::uint32_t kHseStartupMs = 100;
constexpr std::uint32_t kHsiClocksPerMs = 16000;
constexpr std::uint32_t kHseStartupReload = kHseStartupMs * kHsiClocksPerMs - 1;
static_assert(kHseStartupReload <= SysTick_LOAD_RELOAD_Msk);
// PLLM 8, PLLN 336, PLLP /2, PLLQ 7, crystal as PLL source: 1 MHz input, 336 MHz VCO, 168 MHz SYSCLK.
constexpr std::uint32_t kPllConfig = 8u | (336u << 6) | (0u << 16) | RCC_PLLCFGR_PLLSRC_HSE | (7u << 24);
static_assert(kPllConfig == 0x07405408);
// 5 wait states for 168 MHz, both caches on, the prefetch buffer off.
constexpr std::uint32_t kFlashConfig = FLASH_ACR_LATENCY_5WS | FLASH_ACR_ICEN | FLASH_ACR_DCEN;
static_assert(kFlashConfig == 0x605);

bool hse_ready() { return (RCC->CR & RCC_CR_HSERDY) != 0; }

// Waits up to kHseStartupMs for the crystal; SysTick counts without an interrupt and is stopped again.
// From 0 the counter loads the reload value on its first clock, so COUNTFLAG rises after reload + 1 clocks.
bool hse_started() {
  SysTick->LOAD = kHseStartupReload;
  SysTick->VAL = 0;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_ENABLE;
  while (!hse_ready() && (SysTick->CTRL & SysTick_CTRL_COUNTFLAG) == 0) {
  }
  SysTick->CTRL = 0;
  return hse_ready();
}

void SetSysClock() {
  set_bits(RCC->CR, RCC_CR_HSEON);
  if (!hse_started()) return;

  set_bits(RCC->APB1ENR, RCC_APB1Periph_PWR);
  set_bits(PWR->CR, PWR_CR_VOS);
  set_bits(RCC->CFGR, RCC_CFGR_PPRE2_DIV2 | RCC_CFGR_PPRE1_DIV4);  // AHB /1, APB2 /2, APB1 /4
  RCC->PLLCFGR = kPllConfig;
  set_bits(RCC->CR, RCC_CR_PLLON);
  while ((RCC->CR & RCC_CR_PLLRDY) == 0) {
  }
  FLASH->ACR = kFlashConfig;
  clear_bits(RCC->CFGR, RCC_CFGR_SW);
  set_bits(RCC->CFGR, RCC_CFGR_SW_PLL);
  while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
  }
}

}  // namespace

void SystemInit(void) {
  set_bits(RCC->CR, RCC_CR_HSION);
  RCC->CFGR = 0;
  clear_bits(RCC->CR, RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
  RCC->PLLCFGR = RCC_PLLCFGR_RESET;
  clear_bits(RCC->CR, RCC_CR_HSEBYP);  // only once the crystal oscillator is off
  RCC->CIR = 0;
  SetSysClock();
  SCB->VTOR = FLASH_BASE;
}
