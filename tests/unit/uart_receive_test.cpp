// The line receiver's record: what the receive interrupt stores for each character, and the reader.
#include <gtest/gtest.h>

#include <string>

#include "kal_lib/stm32_kal_uart.h"
#include "periph/nvic.h"

namespace {

void receive(const std::string& bytes) {
  // Calls the routine behind the interrupt directly, one character at a time, so no board is
  // needed. The cast keeps bytes such as 0xE4 from turning negative.
  for (const char c : bytes) P_UART_Receive(COM3, static_cast<unsigned char>(c));
}

UART_RXSTATUS_t status() { return UART_RX[COM3].status; }
unsigned wr_ptr() { return UART_RX[COM3].wr_ptr; }

// Reads a given number of places and does not stop at a zero or a carriage return, so those can be
// compared too.
std::string stored(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += UART_RX[COM3].rx_buffer[i];
  return text;
}

// A record as start-up leaves it: all zero.
void clear_record() {
  // Unlike the record that Kal_Uart_Init arms, the first place holds 0 and not a carriage return,
  // which lets a test see which places were written.
  UART_RX[COM3].wr_ptr = 0;
  UART_RX[COM3].status = RX_EMPTY;
  for (auto& c : UART_RX[COM3].rx_buffer) c = 0;
}

class LineReceiver : public ::testing::Test {
 protected:
  // The record is global, so without this a line left by one test would still be there in the
  // next.
  void SetUp() override { clear_record(); }
};

struct Line {
  const char* what;
  std::string bytes;
  UART_RXSTATUS_t status;
  unsigned wr_ptr;
  std::string buffer;  // the first characters of rx_buffer
};

TEST_F(LineReceiver, StoresPrintableCharactersUntilCarriageReturn) {
  const std::string fifty(50, 'a');
  // The carriage return is stored when a place is left for it: after 49 characters it goes to
  // index 49. After 50 there is none, and the next character, whether CR or 'x', turns the status
  // to RX_FULL. Fifty characters alone still give RX_EMPTY, which therefore also means a line not
  // yet finished.
  const Line lines[] = {
      {"a line", "AB\r", RX_READY, 2, "AB\r"},
      {"an empty line", "\r", RX_READY, 0, "\r"},
      {"characters after the line are dropped", "AB\rCD\r\n", RX_READY, 2, "AB\r"},
      {"49 characters and CR", std::string(49, 'a') + "\r", RX_READY, 49, std::string(49, 'a') + "\r"},
      {"50 characters and CR", fifty + "\r", RX_FULL, 50, fifty},
      {"50 characters and more", fifty + "xyz\r", RX_FULL, 50, fifty},
      {"50 characters alone", fifty, RX_EMPTY, 50, fifty},
      {"control and non-ASCII characters are dropped",
       "A\tB\n\x7f\xe4\x1f"
       "C",
       RX_EMPTY, 3, "ABC"},
      {"space and tilde are printable", " ~", RX_EMPTY, 2, " ~"},
  };
  for (const Line& line : lines) {
    clear_record();
    receive(line.bytes);
    EXPECT_EQ(status(), line.status) << line.what;
    EXPECT_EQ(wr_ptr(), line.wr_ptr) << line.what;
    EXPECT_EQ(stored(line.buffer.size()), line.buffer) << line.what;
    // The place after the expected text must still be 0, which shows that dropped characters were
    // not stored. The check is skipped when the text fills the buffer, as there is no such place.
    if (line.buffer.size() < RX_BUF_SIZE) {
      EXPECT_EQ(char{UART_RX[COM3].rx_buffer[line.buffer.size()]}, 0) << line.what;
    }
  }
}

TEST_F(LineReceiver, ReaderTakesTheLineAndReArms) {
  // One place more than the buffer, so that a full record still leaves room for the terminator.
  char line[RX_BUF_SIZE + 1];
  EXPECT_EQ(Kal_Uart_ReceiveString(COM3, line), RX_EMPTY);
  EXPECT_STREQ(line, "");

  receive("AB\r\n");
  EXPECT_EQ(Kal_Uart_ReceiveString(COM3, line), RX_READY);
  EXPECT_STREQ(line, "AB");
  // Reading a finished line opens the record again: status, write position and the carriage return
  // in the first place are back as after set-up.
  EXPECT_EQ(status(), RX_EMPTY);
  EXPECT_EQ(wr_ptr(), 0);
  EXPECT_EQ(char{UART_RX[COM3].rx_buffer[0]}, '\r');

  receive("\nCD");  // the line feed is a control character, dropped once the record is open again
  // Reading in the middle of a line returns RX_EMPTY and must leave the characters so far alone,
  // since "CD" is delivered complete two calls later.
  EXPECT_EQ(Kal_Uart_ReceiveString(COM3, line), RX_EMPTY);
  receive("\r");
  EXPECT_EQ(Kal_Uart_ReceiveString(COM3, line), RX_READY);
  EXPECT_STREQ(line, "CD");

  // The 51st character finds no place and sets RX_FULL. The reader then hands over the 50 stored
  // ones and opens the record again.
  receive(std::string(51, 'z'));
  EXPECT_EQ(Kal_Uart_ReceiveString(COM3, line), RX_FULL);
  EXPECT_EQ(std::string(line), std::string(50, 'z'));
  EXPECT_EQ(status(), RX_EMPTY);
}

TEST_F(LineReceiver, InterruptNumberSelectsThePort) {
  // An interrupt number without a port must leave the COM3 record unchanged, which the write
  // position of 0 shows.
  P_UART_RX_INT(USART1_IRQn, 'x');  // no port on USART1
  EXPECT_EQ(wr_ptr(), 0);
  P_UART_RX_INT(USART3_IRQn, 'x');
  EXPECT_EQ(wr_ptr(), 1);
  EXPECT_EQ(char{UART_RX[COM3].rx_buffer[0]}, 'x');
}

}  // namespace
