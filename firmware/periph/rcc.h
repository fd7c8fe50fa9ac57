// Reset and clock control: clock gates of the peripherals and the query of the clocks in use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "periph/platform.h"
#include "periph/types.h"

struct RCC_TypeDef {
  reg<std::uint32_t> CR;
  reg<std::uint32_t> PLLCFGR;
  reg<std::uint32_t> CFGR;
  reg<std::uint32_t> CIR;
  reg<std::uint32_t> AHB1RSTR;
  reg<std::uint32_t> AHB2RSTR;
  reg<std::uint32_t> AHB3RSTR;
  reg<std::uint32_t> RESERVED0;
  reg<std::uint32_t> APB1RSTR;
  reg<std::uint32_t> APB2RSTR;
  reg<std::uint32_t> RESERVED1[2];
  reg<std::uint32_t> AHB1ENR;
  reg<std::uint32_t> AHB2ENR;
  reg<std::uint32_t> AHB3ENR;
  reg<std::uint32_t> RESERVED2;
  reg<std::uint32_t> APB1ENR;
  reg<std::uint32_t> APB2ENR;
  reg<std::uint32_t> RESERVED3[11];  // low-power clock gates and the backup domain: not used
  reg<std::uint32_t> CSR;
};
static_assert(offsetof(RCC_TypeDef, CIR) == 0x0C && offsetof(RCC_TypeDef, AHB1ENR) == 0x30 &&
              offsetof(RCC_TypeDef, APB1ENR) == 0x40 && offsetof(RCC_TypeDef, APB2ENR) == 0x44 &&
              offsetof(RCC_TypeDef, CSR) == 0x74);

inline constexpr std::uint32_t RCC_BASE = 0x40023800;
#define RCC TEMPNODE_BLOCK(RCC_TypeDef, RCC_BASE)

// RCC_CR
inline constexpr std::uint32_t RCC_CR_HSION = 1u << 0;
inline constexpr std::uint32_t RCC_CR_HSEON = 1u << 16;
inline constexpr std::uint32_t RCC_CR_HSERDY = 1u << 17;
inline constexpr std::uint32_t RCC_CR_HSEBYP = 1u << 18;
inline constexpr std::uint32_t RCC_CR_CSSON = 1u << 19;
inline constexpr std::uint32_t RCC_CR_PLLON = 1u << 24;
inline constexpr std::uint32_t RCC_CR_PLLRDY = 1u << 25;
// RCC_PLLCFGR
inline constexpr std::uint32_t RCC_PLLCFGR_RESET = 0x24003010;
inline constexpr std::uint32_t RCC_PLLCFGR_PLLSRC_HSE = 1u << 22;
// RCC_CFGR
inline constexpr std::uint32_t RCC_CFGR_SW = 0x3;
inline constexpr std::uint32_t RCC_CFGR_SW_PLL = 0x2;
inline constexpr std::uint32_t RCC_CFGR_SWS = 0xC;
inline constexpr std::uint32_t RCC_CFGR_SWS_PLL = 0x8;
inline constexpr std::uint32_t RCC_CFGR_PPRE1_DIV4 = 0x1400;
inline constexpr std::uint32_t RCC_CFGR_PPRE2_DIV2 = 0x8000;
// RCC_CSR: the reset flags, kept through every reset but a power-on until RMVF clears them.
inline constexpr std::uint32_t RCC_CSR_RMVF = 1u << 24;
inline constexpr std::uint32_t RCC_CSR_PORRSTF = 1u << 27;

// Clock-enable masks.
inline constexpr std::uint32_t RCC_AHB1Periph_GPIOC = 1u << 2;
inline constexpr std::uint32_t RCC_AHB1Periph_GPIOD = 1u << 3;
// Bit positions repeat between registers: bit 5 is TIM7 in APB1ENR but USART6 in APB2ENR. The
// masks are plain integers, so the compiler accepts one passed to the wrong bus's function.
inline constexpr std::uint32_t RCC_APB1Periph_TIM7 = 1u << 5;
inline constexpr std::uint32_t RCC_APB1Periph_USART2 = 1u << 17;
inline constexpr std::uint32_t RCC_APB1Periph_USART3 = 1u << 18;
inline constexpr std::uint32_t RCC_APB1Periph_PWR = 1u << 28;
inline constexpr std::uint32_t RCC_APB2Periph_USART1 = 1u << 4;
inline constexpr std::uint32_t RCC_APB2Periph_USART6 = 1u << 5;

inline constexpr std::uint32_t HSI_VALUE = 16000000;  // internal oscillator
inline constexpr std::uint32_t HSE_VALUE = 8000000;   // the board's crystal

void RCC_AHB1PeriphClockCmd(std::uint32_t periph, FunctionalState state);
void RCC_APB1PeriphClockCmd(std::uint32_t periph, FunctionalState state);
void RCC_APB2PeriphClockCmd(std::uint32_t periph, FunctionalState state);

// Whether RCC_CSR shows a power-on reset since its flags were last cleared.
bool RCC_PowerOnResetFlagged();
// Clears every reset flag, so that the next reset leaves only its own.
void RCC_ClearResetFlags();

// The clocks as the RCC registers select them now, in Hz.
struct RCC_Clocks_t {
  std::uint32_t SYSCLK;
  std::uint32_t HCLK;
  std::uint32_t PCLK1;
  std::uint32_t PCLK2;
};
// Computed from the registers on each call, so a stored result goes stale when the clocks change.
// With HSE, M = 8, N = 336 and P = 2, SYSCLK is 8 MHz / 8 * 336 / 2 = 168 MHz.
RCC_Clocks_t RCC_ReadClocks();
