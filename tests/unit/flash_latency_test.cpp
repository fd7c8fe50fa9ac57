// Natively, too, flash wait states raised only after the switch to the fast clock end the run as the
// firmware's fault (the board's rule, whichever core drives it).
#include <gtest/gtest.h>

#include "board/board.h"
#include "host/native.h"
#include "periph/bits.h"
#include "periph/rcc.h"
#include "periph/system.h"

namespace {

TEST(FlashLatency, SwitchTo168MHzBeforeRaisingWaitStatesFaults) {
  board::Board b;
  bool raised = false;
  host::run(b, [&] {
    set_bits(RCC->CR, RCC_CR_HSEON);
    while ((RCC->CR & RCC_CR_HSERDY) == 0) {
    }
    set_bits(RCC->APB1ENR, RCC_APB1Periph_PWR);
    set_bits(PWR->CR, PWR_CR_VOS);
    set_bits(RCC->CFGR, RCC_CFGR_PPRE2_DIV2 | RCC_CFGR_PPRE1_DIV4);
    RCC->PLLCFGR = 0x07405408;
    set_bits(RCC->CR, RCC_CR_PLLON);
    while ((RCC->CR & RCC_CR_PLLRDY) == 0) {
    }
    set_bits(RCC->CFGR, RCC_CFGR_SW_PLL);
    FLASH->ACR = FLASH_ACR_LATENCY_5WS | FLASH_ACR_ICEN | FLASH_ACR_DCEN;
    raised = true;
  });
  EXPECT_TRUE(b.stopped_by_fault());
  EXPECT_NE(b.stop_reason().find("flash: HCLK 168 MHz with FLASH_ACR LATENCY 0"), std::string::npos)
      << b.stop_reason();
  EXPECT_FALSE(raised) << "the run ends at the next register access";
}

}  // namespace
