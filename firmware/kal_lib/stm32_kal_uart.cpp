/*
 * Sends text by polling and collects received lines by interrupt, for the ports listed in a
 * constant table. A received character goes from the USART handler through a lookup by interrupt
 * number into the port's record, which a carriage return or one character too many closes.
 * Kal_Uart_ReceiveString copies a closed record out and reopens it, so the status byte decides
 * which side may write. Kal_Uart_Init has to run first, since it turns on the clocks and the
 * receive interrupt.
 */
#include "kal_lib/stm32_kal_uart.h"

#include "periph/nvic.h"
#include "periph/rcc.h"

const UART_t UART[UART_ANZ] = {
    {.UART_NAME = COM3,
     .CLK = RCC_APB1Periph_USART3,
     .AF = GPIO_AF_USART3,
     .UART = USART3,
     .BAUD = 115200,
     .INT = USART3_IRQn,
     .TX = {.PORT = GPIOC, .PIN = GPIO_Pin_10, .CLK = RCC_AHB1Periph_GPIOC, .SOURCE = GPIO_PinSource10},
     .RX = {.PORT = GPIOC, .PIN = GPIO_Pin_11, .CLK = RCC_AHB1Periph_GPIOC, .SOURCE = GPIO_PinSource11}},
};

UART_RX_t UART_RX[UART_ANZ];

namespace {

constexpr std::uint8_t kCarriageReturn = 0x0D;

// Bytes of each line ending, indexed by UART_LASTBYTE_t.
constexpr char kLineEndings[][3] = {"", "\n\r", "\r\n", "\n", "\r"};
constexpr std::uint8_t kLineEndingCount = sizeof kLineEndings / sizeof kLineEndings[0];

bool on_apb2(const USART_TypeDef* usart) { return usart == USART1 || usart == USART6; }

void P_UART_InitPins(const UART_t& port) {
  RCC_AHB1PeriphClockCmd(port.TX.CLK, ENABLE);
  RCC_AHB1PeriphClockCmd(port.RX.CLK, ENABLE);
  if (on_apb2(port.UART)) {
    RCC_APB2PeriphClockCmd(port.CLK, ENABLE);
  } else {
    RCC_APB1PeriphClockCmd(port.CLK, ENABLE);
  }
  // The pins are mapped to the USART before they switch to alternate-function mode.
  GPIO_PinAFConfig(port.TX.PORT, port.TX.SOURCE, port.AF);
  GPIO_PinAFConfig(port.RX.PORT, port.RX.SOURCE, port.AF);
  GPIO_InitTypeDef pins{.GPIO_Pin = port.TX.PIN,
                        .GPIO_Mode = GPIO_Mode_AF,
                        .GPIO_Speed = GPIO_Speed_100MHz,
                        .GPIO_OType = GPIO_OType_PP,
                        .GPIO_PuPd = GPIO_PuPd_UP};
  GPIO_Init(port.TX.PORT, &pins);
  pins.GPIO_Pin = port.RX.PIN;
  GPIO_Init(port.RX.PORT, &pins);
}

void P_UART_InitUsart(const UART_t& port) {
  // USART_Init computes the divider for the oversampling set at that moment.
  USART_OverSampling8Cmd(port.UART, ENABLE);
  const USART_InitTypeDef frame{.USART_BaudRate = port.BAUD,
                                .USART_WordLength = USART_WordLength_8b,
                                .USART_StopBits = USART_StopBits_1,
                                .USART_Parity = USART_Parity_No,
                                .USART_Mode = USART_Mode_Rx | USART_Mode_Tx,
                                .USART_HardwareFlowControl = USART_HardwareFlowControl_None};
  USART_Init(port.UART, &frame);
  USART_Cmd(port.UART, ENABLE);
  USART_ITConfig(port.UART, USART_IT_RXNE, ENABLE);
  // Same priority as the TIM7 tick of the 1-Wire driver, so neither handler can interrupt the
  // other.
  const NVIC_InitTypeDef channel{.NVIC_IRQChannel = port.INT,
                                 .NVIC_IRQChannelPreemptionPriority = 0,
                                 .NVIC_IRQChannelSubPriority = 0,
                                 .NVIC_IRQChannelCmd = ENABLE};
  NVIC_Init(&channel);
}

// Hands the record to the receive interrupt. wr_ptr goes before status: a character that arrives
// in between then still finds the record closed.
void P_UART_Arm(UART_RX_t& rx) {
  rx.rx_buffer[0] = kCarriageReturn;
  rx.wr_ptr = 0;
  rx.status = RX_EMPTY;
}

void P_UART_SendText(UART_NAME_t uart, const char* text) {
  for (; *text != '\0'; ++text) Kal_Uart_SendByte(uart, static_cast<std::uint8_t>(*text));
}

void P_UART_ReceiveInterrupt(USART_TypeDef* usart, std::uint8_t int_nr) {
  // Reading the data register also clears RXNE; without the read the interrupt would fire again at
  // once.
  if (USART_GetITStatus(usart, USART_IT_RXNE) == SET) P_UART_RX_INT(int_nr, USART_ReceiveData(usart));
}

}  // namespace

void Kal_Uart_Init(void) {
  for (std::uint8_t i = 0; i < UART_ANZ; ++i) {
    P_UART_InitPins(UART[i]);
    P_UART_InitUsart(UART[i]);
    P_UART_Arm(UART_RX[i]);
  }
}

void Kal_Uart_SendByte(UART_NAME_t uart, std::uint16_t wert) {
  if (uart >= UART_ANZ) return;
  USART_TypeDef* const usart = UART[uart].UART;
  while (USART_GetFlagStatus(usart, USART_FLAG_TXE) == RESET) {
  }
  USART_SendData(usart, wert);
}

void Kal_Uart_SendString(UART_NAME_t uart, const char* ptr, UART_LASTBYTE_t end_cmd) {
  if (ptr == nullptr) return;
  P_UART_SendText(uart, ptr);
  if (end_cmd < kLineEndingCount) P_UART_SendText(uart, kLineEndings[end_cmd]);
}

UART_RXSTATUS_t Kal_Uart_ReceiveString(UART_NAME_t uart, char* ptr) {
  if (uart >= UART_ANZ || ptr == nullptr) return RX_EMPTY;
  UART_RX_t& rx = UART_RX[uart];
  // Read once, so that the copy, the re-arming and the result agree. A line completed just after
  // this read stays in the record for the next call.
  const UART_RXSTATUS_t status = rx.status;
  std::uint8_t length = 0;
  if (status != RX_EMPTY) {
    length = rx.wr_ptr;
    for (std::uint8_t i = 0; i < length; ++i) ptr[i] = rx.rx_buffer[i];
  }
  ptr[length] = '\0';
  if (status != RX_EMPTY) P_UART_Arm(rx);
  return status;
}

void P_UART_RX_INT(std::uint8_t int_nr, std::uint16_t wert) {
  for (std::uint8_t i = 0; i < UART_ANZ; ++i) {
    if (UART[i].INT == int_nr) {
      P_UART_Receive(static_cast<UART_NAME_t>(i), wert);
      return;
    }
  }
}

void P_UART_Receive(UART_NAME_t uart, std::uint16_t wert) {
  if (uart >= UART_ANZ) return;
  UART_RX_t& rx = UART_RX[uart];
  const std::uint8_t wr_ptr = rx.wr_ptr;
  // Tested before the status: after 50 stored characters the status is still RX_EMPTY, and the
  // next character, even a carriage return, turns it to RX_FULL. The longest line that can end as
  // RX_READY therefore has 49 characters.
  if (wr_ptr >= RX_BUF_SIZE) {
    rx.status = RX_FULL;
    return;
  }
  if (rx.status != RX_EMPTY) return;
  // Control characters other than CR are dropped, so the line feed of a CR LF pair adds nothing to
  // the next line, even when the reader has already reopened the record.
  if (wert >= 0x20 && wert <= 0x7E) {
    rx.rx_buffer[wr_ptr] = static_cast<char>(wert);
    rx.wr_ptr = static_cast<std::uint8_t>(wr_ptr + 1);
  } else if (wert == kCarriageReturn) {
    // wr_ptr stays put, so the stored carriage return does not count: after "AB" and CR it is 2,
    // and the reader copies two characters. A lone CR gives RX_READY with an empty text. The
    // status is written last because it hands the record over.
    rx.rx_buffer[wr_ptr] = static_cast<char>(kCarriageReturn);
    rx.status = RX_READY;
  }
}

void USART1_IRQHandler(void) { P_UART_ReceiveInterrupt(USART1, USART1_IRQn); }
void USART2_IRQHandler(void) { P_UART_ReceiveInterrupt(USART2, USART2_IRQn); }
void USART3_IRQHandler(void) { P_UART_ReceiveInterrupt(USART3, USART3_IRQn); }
void USART6_IRQHandler(void) { P_UART_ReceiveInterrupt(USART6, USART6_IRQn); }
