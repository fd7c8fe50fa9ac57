// Universal synchronous/asynchronous receiver-transmitters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "periph/platform.h"
#include "periph/types.h"

struct USART_TypeDef {
  reg<std::uint32_t> SR;
  reg<std::uint32_t> DR;
  reg<std::uint32_t> BRR;
  reg<std::uint32_t> CR1;
  reg<std::uint32_t> CR2;
  reg<std::uint32_t> CR3;
  reg<std::uint32_t> GTPR;
};
static_assert(offsetof(USART_TypeDef, DR) == 0x04 && offsetof(USART_TypeDef, BRR) == 0x08 &&
              offsetof(USART_TypeDef, CR1) == 0x0C && offsetof(USART_TypeDef, CR3) == 0x14 &&
              offsetof(USART_TypeDef, GTPR) == 0x18);

inline constexpr std::uint32_t USART1_BASE = 0x40011000;
inline constexpr std::uint32_t USART2_BASE = 0x40004400;
inline constexpr std::uint32_t USART3_BASE = 0x40004800;
inline constexpr std::uint32_t USART6_BASE = 0x40011400;
#define USART1 TEMPNODE_BLOCK(USART_TypeDef, USART1_BASE)
#define USART2 TEMPNODE_BLOCK(USART_TypeDef, USART2_BASE)
#define USART3 TEMPNODE_BLOCK(USART_TypeDef, USART3_BASE)
#define USART6 TEMPNODE_BLOCK(USART_TypeDef, USART6_BASE)

inline constexpr std::uint32_t USART_CR1_RE = 1u << 2;
inline constexpr std::uint32_t USART_CR1_TE = 1u << 3;
inline constexpr std::uint32_t USART_CR1_PS = 1u << 9;
inline constexpr std::uint32_t USART_CR1_PCE = 1u << 10;
inline constexpr std::uint32_t USART_CR1_M = 1u << 12;
inline constexpr std::uint32_t USART_CR1_UE = 1u << 13;
inline constexpr std::uint32_t USART_CR1_OVER8 = 1u << 15;
inline constexpr std::uint32_t USART_CR2_STOP = 0x3000;
inline constexpr std::uint32_t USART_CR3_RTSE = 1u << 8;
inline constexpr std::uint32_t USART_CR3_CTSE = 1u << 9;

// Status flag, as a bit of SR.
inline constexpr std::uint16_t USART_FLAG_TXE = 0x0080;

// An interrupt source: bits 15-8 the position of its flag in SR, bits 7-5 the control register that
// enables it (1 = CR1, 2 = CR2, 3 = CR3), bits 4-0 the position of its enable bit there.
inline constexpr std::uint16_t USART_IT_RXNE = 0x0525;

// Settings records hold the register bits of the wanted setting.
inline constexpr std::uint16_t USART_WordLength_8b = 0;
inline constexpr std::uint16_t USART_StopBits_1 = 0;
inline constexpr std::uint16_t USART_Parity_No = 0;
inline constexpr std::uint16_t USART_Mode_Rx = USART_CR1_RE;
inline constexpr std::uint16_t USART_Mode_Tx = USART_CR1_TE;
inline constexpr std::uint16_t USART_HardwareFlowControl_None = 0;

struct USART_InitTypeDef {
  std::uint32_t USART_BaudRate;
  std::uint16_t USART_WordLength;           // CR1 M
  std::uint16_t USART_StopBits;             // CR2 STOP
  std::uint16_t USART_Parity;               // CR1 PCE and PS
  std::uint16_t USART_Mode;                 // CR1 RE and TE
  std::uint16_t USART_HardwareFlowControl;  // CR3 RTSE and CTSE
};

void USART_OverSampling8Cmd(USART_TypeDef* USARTx, FunctionalState state);
// Frame format, mode and baud rate. The divider comes from the bus clock that the RCC registers select
// now and from the oversampling mode set now, so select the oversampling first.
void USART_Init(USART_TypeDef* USARTx, const USART_InitTypeDef* init);
void USART_Cmd(USART_TypeDef* USARTx, FunctionalState state);
void USART_ITConfig(USART_TypeDef* USARTx, std::uint16_t it, FunctionalState state);
FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, std::uint16_t flag);
// SET only when the source's flag is set and its interrupt is enabled.
ITStatus USART_GetITStatus(USART_TypeDef* USARTx, std::uint16_t it);
void USART_SendData(USART_TypeDef* USARTx, std::uint16_t data);
// Takes the received character, which clears the receive-not-empty flag.
std::uint16_t USART_ReceiveData(USART_TypeDef* USARTx);

// The BRR value for `baud` from a bus clock of `pclk` Hz, rounded to the nearest step of the divider.
std::uint32_t USART_BaudDivider(std::uint32_t pclk, std::uint32_t baud, bool over8);
