// Serial ports from a compile-time table: set-up, blocking transmit with a chosen line ending, and an
// interrupt-driven receiver that collects one line per port.
#pragma once

#include <cstddef>
#include <cstdint>

#include "periph/gpio.h"
#include "periph/platform.h"
#include "periph/usart.h"

// A port: its index into UART and UART_RX.
enum UART_NAME_t : std::uint8_t { COM3 = 0 };
inline constexpr std::uint8_t UART_ANZ = 1;  // number of ports

// Line ending appended by Kal_Uart_SendString; any other value appends nothing.
enum UART_LASTBYTE_t : std::uint8_t { NONE = 0, LFCR = 1, CRLF = 2, LF = 3, CR = 4 };

enum UART_RXSTATUS_t : std::uint8_t {
  RX_EMPTY = 0,  // receiving; no complete line yet
  RX_READY = 1,  // a line ended by CR waits in the buffer
  RX_FULL = 2,   // a character came after the buffer had filled
};

struct UART_PIN_t {
  GPIO_TypeDef* PORT;
  const std::uint16_t PIN;    // one-bit mask
  const std::uint32_t CLK;    // the port's AHB1 clock-enable mask
  const std::uint8_t SOURCE;  // pin number, for the alternate-function mapping
};

struct UART_t {
  UART_NAME_t UART_NAME;    // equal to the entry's index
  const std::uint32_t CLK;  // the USART's clock-enable mask: APB2 for USART1 and USART6, else APB1
  const std::uint8_t AF;    // alternate function of both pins
  USART_TypeDef* UART;      // USART1, USART2, USART3 or USART6: those have receive handlers
  const std::uint32_t BAUD;
  const std::uint8_t INT;  // the interrupt number of that USART
  UART_PIN_t TX;
  UART_PIN_t RX;
};

inline constexpr std::uint8_t RX_BUF_SIZE = 50;

// One port's received line. While `status` is RX_EMPTY only the receive interrupt writes the record;
// once it is RX_READY or RX_FULL the interrupt changes nothing in it (it may write RX_FULL again) and
// the reader owns it. Each field is a byte, written in one store.
struct UART_RX_t {
  isr_shared<char> rx_buffer[RX_BUF_SIZE];
  isr_shared<std::uint8_t> wr_ptr;  // characters stored so far
  isr_shared<UART_RXSTATUS_t> status;
};
static_assert(offsetof(UART_RX_t, wr_ptr) == RX_BUF_SIZE && offsetof(UART_RX_t, status) == RX_BUF_SIZE + 1 &&
              sizeof(UART_RX_t) == RX_BUF_SIZE + 2);

extern "C" {

extern const UART_t UART[UART_ANZ];
extern UART_RX_t UART_RX[UART_ANZ];

// Clocks, pins, frame (8N1, 8x oversampling), baud rate and receive interrupt of every port; arms the
// receive records. Needs the clock tree of SystemInit.
void Kal_Uart_Init(void);
// Waits until the transmit register is empty, then hands the character over.
void Kal_Uart_SendByte(UART_NAME_t uart, std::uint16_t wert);
// The characters up to the terminator, then the line ending.
void Kal_Uart_SendString(UART_NAME_t uart, const char* ptr, UART_LASTBYTE_t end_cmd);
// Takes a waiting line: with RX_READY the line's characters, with RX_FULL the 50 characters received,
// copied to `ptr` (room for 51) with a terminator, and the port receives again. With RX_EMPTY `ptr`
// gets the empty text and the record is left to the interrupt. Returns the status found.
UART_RXSTATUS_t Kal_Uart_ReceiveString(UART_NAME_t uart, char* ptr);

void USART1_IRQHandler(void);
void USART2_IRQHandler(void);
void USART3_IRQHandler(void);
void USART6_IRQHandler(void);

// ---- private to the driver; declared for its unit tests ----------------------------------------
// A character received under interrupt number `int_nr`, passed to the first port with that INT.
void P_UART_RX_INT(std::uint8_t int_nr, std::uint16_t wert);
// A character for the port's receive record: printable ASCII is stored, CR ends the line.
void P_UART_Receive(UART_NAME_t uart, std::uint16_t wert);

}  // extern "C"
