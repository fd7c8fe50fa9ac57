// The serial port on the simulated board: set-up, transmit through the board's terminal, and the receive
// interrupt with bytes arriving on the RX pin.
#include <gtest/gtest.h>

#include <string>

#include "board_run.h"
#include "kal_lib/stm32_kal_uart.h"
#include "periph/nvic.h"
#include "periph/rcc.h"

namespace {

using test_board::run_clocked;

// Waits until the USART has shifted out its last character.
void drain() {
  // Bit 6 of the status register is TC, set once the last stop bit has left the shift register. An
  // empty data register alone would come one character too early.
  constexpr std::uint32_t kTransmissionComplete = 1u << 6;
  while ((USART3->SR & kTransmissionComplete) == 0) {
  }
}

TEST(SerialPort, InitSetsUpUsart3OnPC10AndPC11AndArmsTheRecord) {
  board::Board b;
  // The registers are copied while the firmware runs and compared afterwards.
  struct {
    std::uint32_t cr1, cr2, cr3, brr, moder, otyper, ospeedr, pupdr, afr_high, ahb1enr, apb1enr, iser1;
    std::uint8_t ipr;
  } r{};
  run_clocked(b, [&] {
    Kal_Uart_Init();
    r = {USART3->CR1,   USART3->CR2,    USART3->CR3,           USART3->BRR,   GPIOC->MODER,
         GPIOC->OTYPER, GPIOC->OSPEEDR, GPIOC->PUPDR,          GPIOC->AFR[1], RCC->AHB1ENR,
         RCC->APB1ENR,  NVIC->ISER[1],  NVIC->IPR[USART3_IRQn]};
  });
  // Bit 5 is the receive interrupt enable. Comparing the whole register also proves that no other
  // interrupt source is switched on.
  EXPECT_EQ(r.cr1, USART_CR1_UE | USART_CR1_OVER8 | USART_CR1_TE | USART_CR1_RE | (1u << 5))
      << "8 data bits, no parity, transmitter, receiver, receive interrupt and nothing else";
  EXPECT_EQ(r.cr2 & USART_CR2_STOP, 0u);
  EXPECT_EQ(r.cr3, 0u);
  // 42 MHz / (8 * 115200) is about 45.57. The whole part 45 is 0x2D, and the fraction rounds to
  // 5/8, which gives the last digit 5.
  EXPECT_EQ(r.brr, 0x2D5u) << "45 5/8 of 42 MHz in 8x oversampling";
  EXPECT_EQ((r.moder >> 20) & 0xF, 0xAu) << "PC10 and PC11 in alternate-function mode";
  EXPECT_EQ((r.otyper >> 10) & 0x3, 0u) << "push-pull";
  EXPECT_EQ((r.ospeedr >> 20) & 0xF, 0xFu) << "100 MHz";
  EXPECT_EQ((r.pupdr >> 20) & 0xF, 0x5u) << "pull-up";
  // AFR[1] serves pins 8 to 15 with four bits each, so PC10 starts at bit 8 and PC11 at bit 12.
  EXPECT_EQ((r.afr_high >> 8) & 0xFF, 0x77u) << "alternate function 7";
  EXPECT_NE(r.ahb1enr & RCC_AHB1Periph_GPIOC, 0u);
  EXPECT_NE(r.apb1enr & RCC_APB1Periph_USART3, 0u);
  EXPECT_NE(r.iser1 & (1u << (USART3_IRQn - 32)), 0u);
  EXPECT_EQ(r.ipr, 0u);

  // An armed record has a carriage return in its first place, so a buffer read before anything
  // arrives looks like an empty line.
  EXPECT_EQ(char{UART_RX[COM3].rx_buffer[0]}, '\r');
  for (unsigned i = 1; i < RX_BUF_SIZE; ++i) EXPECT_EQ(char{UART_RX[COM3].rx_buffer[i]}, 0) << i;
  EXPECT_EQ(unsigned{UART_RX[COM3].wr_ptr}, 0u);
  EXPECT_EQ(UART_RXSTATUS_t{UART_RX[COM3].status}, RX_EMPTY);
}

TEST(SerialPort, SendStringPutsTheTextAndItsLineEndingOnTheLine) {
  struct Send {
    std::string text;
    UART_LASTBYTE_t end_cmd;
    std::string line;
  };
  // CRLF and LFCR differ just in the order of the two characters. The value 5 is none of the named
  // endings and adds nothing, and the last entry shows that bytes outside the printable range are
  // sent unchanged.
  const Send sends[] = {
      {"error", CRLF, "error\r\n"},
      {"ab", LFCR, "ab\n\r"},
      {"ab", LF, "ab\n"},
      {"ab", CR, "ab\r"},
      {"ab", NONE, "ab"},
      {"ab", static_cast<UART_LASTBYTE_t>(5), "ab"},
      {"", CR, "\r"},
      {"", NONE, ""},
      {"\xB0\x7F", NONE, "\xB0\x7F"},
  };
  board::Board b;
  run_clocked(b, [&] {
    Kal_Uart_Init();
    for (const Send& send : sends) {
      // The board collects the output of all the sends, so the length beforehand marks where this
      // one starts.
      const std::size_t before = b.serial_output(3).size();
      Kal_Uart_SendString(COM3, send.text.c_str(), send.end_cmd);
      // Without this wait the last character could still be in the USART when the output is
      // compared.
      drain();
      EXPECT_EQ(b.serial_output(3).substr(before), send.line)
          << "text \"" << send.text << "\" ending " << +send.end_cmd;
    }
  });
}

TEST(SerialPort, ReceiveInterruptCollectsALineArrivingOnRx) {
  board::Scenario scenario;
  scenario.serial_input = {{board::ms(5), "AB\r\nCD", 3, 115200}};
  board::Board b(scenario);
  // Six characters of ten bits at 115200 baud take about 0.52 ms, so input starting at 5 ms is
  // complete before the stop at 6 ms. This stop is what ends the endless loop below.
  b.stop_at(board::ms(6));
  host::run(b, [] {
    SystemInit();
    Kal_Uart_Init();
    for (;;) {
      (void)UART_RXSTATUS_t{UART_RX[COM3].status};
    }
  });
  EXPECT_EQ(UART_RXSTATUS_t{UART_RX[COM3].status}, RX_READY);
  // The carriage return is stored at index 2 but not counted. The line feed and "CD" arrive after
  // the line is complete and leave the record as it is.
  EXPECT_EQ(unsigned{UART_RX[COM3].wr_ptr}, 2u);
  EXPECT_EQ(std::string({UART_RX[COM3].rx_buffer[0], UART_RX[COM3].rx_buffer[1], UART_RX[COM3].rx_buffer[2]}),
            "AB\r");
}

TEST(SerialPort, BaudDividerFollowsTheBusClockAndTheOversampling) {
  struct Divider {
    std::uint32_t pclk, baud;
    bool over8;
    std::uint32_t brr;
  };
  // The part after the whole number is in eighths with 8x oversampling and in sixteenths without:
  // 22 13/16 is 0x16 followed by 0xD. A baud rate of 0 gives 0 and no division by zero.
  const Divider dividers[] = {
      {42'000'000, 115200, true, 0x2D5},   // 45 5/8
      {42'000'000, 115200, false, 0x16D},  // 22 13/16
      {16'000'000, 115200, true, 0x113},   // 17 3/8: the port still works without the crystal
      {84'000'000, 9600, false, 0x222E},   // 546 14/16
      {42'000'000, 0, true, 0},
  };
  for (const Divider& d : dividers) {
    EXPECT_EQ(USART_BaudDivider(d.pclk, d.baud, d.over8), d.brr) << d.pclk << " Hz, " << d.baud << " baud";
  }
}

}  // namespace
