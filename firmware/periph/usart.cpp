/*
 * Sets up a USART and moves single characters through its data register, without waiting or
 * buffering. Initialisation derives the baud divider from the live bus clock and the oversampling
 * bit already in CR1. Interrupt calls unpack a source code into a control register, an enable bit
 * and a status bit.
 */
#include "periph/usart.h"

#include "periph/bits.h"
#include "periph/rcc.h"

void USART_OverSampling8Cmd(USART_TypeDef* USARTx, FunctionalState state) {
  set_or_clear(USARTx->CR1, USART_CR1_OVER8, state != DISABLE);
}

std::uint32_t USART_BaudDivider(std::uint32_t pclk, std::uint32_t baud, bool over8) {
  if (baud == 0) return 0;
  // pclk / baud is the divider in sixteenths (16x oversampling) or eighths (8x oversampling).
  const std::uint32_t steps = (pclk + baud / 2) / baud;
  // With 8x oversampling the fraction has three bits and bit 3 stays 0, so the whole part moves up
  // by one. For 42 MHz and 115200 baud, steps is 365 = 0x16D, which becomes 0x2D5.
  return over8 ? ((steps & ~0x7u) << 1) | (steps & 0x7u) : steps;
}

void USART_Init(USART_TypeDef* USARTx, const USART_InitTypeDef* init) {
  USARTx->CR2 = (USARTx->CR2 & ~USART_CR2_STOP) | (init->USART_StopBits & USART_CR2_STOP);
  constexpr std::uint32_t frame = USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_RE | USART_CR1_TE;
  // Only the frame bits are replaced; OVER8, UE and the interrupt enables keep their values.
  USARTx->CR1 =
      (USARTx->CR1 & ~frame) | ((init->USART_WordLength | init->USART_Parity | init->USART_Mode) & frame);
  constexpr std::uint32_t flow = USART_CR3_RTSE | USART_CR3_CTSE;
  USARTx->CR3 = (USARTx->CR3 & ~flow) | (init->USART_HardwareFlowControl & flow);

  const RCC_Clocks_t clocks = RCC_ReadClocks();
  // USART1 and USART6 are clocked from APB2, the others from APB1, and the two buses may run at
  // different speeds.
  const bool apb2 = USARTx == USART1 || USARTx == USART6;
  const bool over8 = (USARTx->CR1 & USART_CR1_OVER8) != 0;
  USARTx->BRR = USART_BaudDivider(apb2 ? clocks.PCLK2 : clocks.PCLK1, init->USART_BaudRate, over8);
}

void USART_Cmd(USART_TypeDef* USARTx, FunctionalState state) {
  set_or_clear(USARTx->CR1, USART_CR1_UE, state != DISABLE);
}

namespace {

reg<std::uint32_t>& enable_register(USART_TypeDef* USARTx, std::uint16_t it) {
  // For USART_IT_RXNE, 0x0525, this field is 1, selecting CR1; the enable bit and the flag bit are
  // both 5.
  switch ((it >> 5) & 0x7) {
    case 2: return USARTx->CR2;
    case 3: return USARTx->CR3;
    default: return USARTx->CR1;
  }
}

std::uint32_t enable_bit(std::uint16_t it) { return 1u << (it & 0x1F); }
std::uint32_t flag_bit(std::uint16_t it) { return 1u << ((it >> 8) & 0x1F); }

}  // namespace

void USART_ITConfig(USART_TypeDef* USARTx, std::uint16_t it, FunctionalState state) {
  set_or_clear(enable_register(USARTx, it), enable_bit(it), state != DISABLE);
}

FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, std::uint16_t flag) {
  return (USARTx->SR & flag) != 0 ? SET : RESET;
}

ITStatus USART_GetITStatus(USART_TypeDef* USARTx, std::uint16_t it) {
  const bool enabled = (enable_register(USARTx, it) & enable_bit(it)) != 0;
  return enabled && (USARTx->SR & flag_bit(it)) != 0 ? SET : RESET;
}

void USART_SendData(USART_TypeDef* USARTx, std::uint16_t data) { USARTx->DR = data & 0x1FFu; }

std::uint16_t USART_ReceiveData(USART_TypeDef* USARTx) {
  return static_cast<std::uint16_t>(USARTx->DR & 0x1FFu);
}
