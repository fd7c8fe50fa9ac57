// The power controller, the flash interface and the system control block, as the clock set-up uses them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "periph/platform.h"

struct PWR_TypeDef {
  reg<std::uint32_t> CR;
  reg<std::uint32_t> CSR;
};
inline constexpr std::uint32_t PWR_BASE = 0x40007000;
#define PWR TEMPNODE_BLOCK(PWR_TypeDef, PWR_BASE)
inline constexpr std::uint32_t PWR_CR_VOS = 1u << 14;  // regulator in scale 1

struct FLASH_TypeDef {
  reg<std::uint32_t> ACR;
};
inline constexpr std::uint32_t FLASH_IF_BASE = 0x40023C00;
#define FLASH TEMPNODE_BLOCK(FLASH_TypeDef, FLASH_IF_BASE)
inline constexpr std::uint32_t FLASH_ACR_LATENCY_5WS = 5;
inline constexpr std::uint32_t FLASH_ACR_ICEN = 1u << 9;
inline constexpr std::uint32_t FLASH_ACR_DCEN = 1u << 10;

struct SCB_TypeDef {
  reg<std::uint32_t> CPUID;
  reg<std::uint32_t> ICSR;
  reg<std::uint32_t> VTOR;
  reg<std::uint32_t> AIRCR;
};
static_assert(offsetof(SCB_TypeDef, VTOR) == 0x08 && offsetof(SCB_TypeDef, AIRCR) == 0x0C);
inline constexpr std::uint32_t SCB_BASE = 0xE000ED00;
#define SCB TEMPNODE_BLOCK(SCB_TypeDef, SCB_BASE)

// The core's 24-bit down counter; the clock set-up times the crystal's start-up with it.
struct SysTick_TypeDef {
  reg<std::uint32_t> CTRL;
  reg<std::uint32_t> LOAD;
  reg<std::uint32_t> VAL;
  reg<std::uint32_t> CALIB;
};
static_assert(offsetof(SysTick_TypeDef, VAL) == 0x08 && offsetof(SysTick_TypeDef, CALIB) == 0x0C);
inline constexpr std::uint32_t SysTick_BASE = 0xE000E010;
#define SysTick TEMPNODE_BLOCK(SysTick_TypeDef, SysTick_BASE)
inline constexpr std::uint32_t SysTick_CTRL_ENABLE = 1u << 0;
inline constexpr std::uint32_t SysTick_CTRL_CLKSOURCE = 1u << 2;   // the core clock (0: HCLK / 8)
inline constexpr std::uint32_t SysTick_CTRL_COUNTFLAG = 1u << 16;  // reached 0 since CTRL was last read
inline constexpr std::uint32_t SysTick_LOAD_RELOAD_Msk = 0x00FFFFFF;

inline constexpr std::uint32_t FLASH_BASE = 0x08000000;  // start of flash, where the vector table lies
