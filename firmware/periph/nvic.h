// The nested vectored interrupt controller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "periph/platform.h"
#include "periph/types.h"

struct NVIC_TypeDef {
  reg<std::uint32_t> ISER[8];
  reg<std::uint32_t> RESERVED0[24];
  reg<std::uint32_t> ICER[8];
  reg<std::uint32_t> RESERVED1[24];
  reg<std::uint32_t> ISPR[8];
  reg<std::uint32_t> RESERVED2[24];
  reg<std::uint32_t> ICPR[8];
  reg<std::uint32_t> RESERVED3[24];
  reg<std::uint32_t> IABR[8];
  reg<std::uint32_t> RESERVED4[56];
  reg<std::uint8_t> IPR[240];  // one byte per interrupt; the upper four bits hold its priority
};
static_assert(offsetof(NVIC_TypeDef, ICER) == 0x080 && offsetof(NVIC_TypeDef, ISPR) == 0x100 &&
              offsetof(NVIC_TypeDef, ICPR) == 0x180 && offsetof(NVIC_TypeDef, IABR) == 0x200 &&
              offsetof(NVIC_TypeDef, IPR) == 0x300);

inline constexpr std::uint32_t NVIC_BASE = 0xE000E100;
#define NVIC TEMPNODE_BLOCK(NVIC_TypeDef, NVIC_BASE)

// Interrupt numbers (vector table word 16 + n) of the interrupts the firmware handles.
enum IRQn_t : std::uint8_t {
  USART1_IRQn = 37,
  USART2_IRQn = 38,
  USART3_IRQn = 39,
  TIM7_IRQn = 55,
  USART6_IRQn = 71,
};
inline constexpr std::uint8_t NVIC_IRQ_COUNT = 82;

struct NVIC_InitTypeDef {
  std::uint8_t NVIC_IRQChannel;
  std::uint8_t NVIC_IRQChannelPreemptionPriority;
  std::uint8_t NVIC_IRQChannelSubPriority;
  FunctionalState NVIC_IRQChannelCmd;
};

// ENABLE sets the channel's priority from the two levels under the priority grouping in force and
// enables it; DISABLE only disables it. A channel the chip does not have is ignored.
void NVIC_Init(const NVIC_InitTypeDef* init);
