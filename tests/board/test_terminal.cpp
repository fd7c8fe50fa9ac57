// The terminal: bytes decoded off each USART's TX pin at that USART's baud, framing errors reported,
// and the board's run control on time and on lines.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "board_rig.h"

namespace board::testing {
namespace {

using board::testing::PrintTo;

// The lines expected are the line feeds in the text: "two" counts none, and a bare "\n\n" counts
// two.
struct SentCase {
  const char* name;
  int usart;
  std::uint32_t brr;
  bool over8;
  std::string text;
  unsigned lines;
};

class TerminalDecodes : public ::testing::TestWithParam<SentCase> {};

TEST_P(TerminalDecodes, BytesExactlyAsTheUsartSentThem) {
  const SentCase& c = GetParam();
  Rig rig;
  rig.start_clocks();
  rig.start_usart(c.usart, c.brr, c.over8);
  struct Seen {
    int usart;
    std::uint8_t byte;
    Ticks at;
  };
  std::vector<Seen> seen;
  // The callback is set before the first byte goes out, so it sees the same bytes as the
  // transcript and their order and times can be checked too.
  rig.board.on_serial_byte([&](int usart, std::uint8_t byte, Ticks at) {
    seen.push_back({usart, byte, at});
  });

  // The first byte goes alone so that the time read next is the start of its frame; the later
  // bytes queue behind it.
  rig.send(c.usart, static_cast<std::uint8_t>(c.text[0]));
  const Ticks first_start = rig.board.now();
  for (std::size_t i = 1; i < c.text.size(); ++i) rig.send(c.usart, static_cast<std::uint8_t>(c.text[i]));
  // Long enough for the slowest case: seven bytes at 9600 baud take about 7.3 ms.
  rig.run_for(ms(30));

  EXPECT_EQ(rig.board.serial_output(c.usart), c.text);
  EXPECT_EQ(rig.board.serial_lines(c.usart), c.lines);
  EXPECT_EQ(rig.parts.terminal.framing_errors(c.usart), 0u);
  ASSERT_EQ(seen.size(), c.text.size());
  // The count is in half bits: a start bit, eight data bits and half the stop bit make 9.5 bits,
  // or 19 halves.
  EXPECT_EQ(seen[0].at, rig.parts.usart(c.usart).bit_clock().after(first_start, 19)) << "mid stop bit";
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].usart, c.usart);
    EXPECT_EQ(seen[i].byte, static_cast<std::uint8_t>(c.text[i]));
    if (i > 0) {
      EXPECT_GT(seen[i].at, seen[i - 1].at);
    }
  }
  // The other USARTs must stay silent, or a byte was credited to the wrong one.
  for (int other : {1, 2, 3, 6}) {
    if (other != c.usart) {
      EXPECT_EQ(rig.board.serial_output(other), "");
    }
  }
}

// BRR depends on the bus clock and on OVER8. For USART3 at 9600 baud, 0x1117 is 4375, and 42 MHz /
// 4375 = 9600. For USART6, 0x5B1 with OVER8 is 91 1/8 * 8 = 729 clocks of 84 MHz, the same bit
// length as 0x2D9 without OVER8 on USART1. The text that begins with a zero byte passes its
// length, since a plain literal would end there.
INSTANTIATE_TEST_SUITE_P(, TerminalDecodes,
                         ::testing::Values(SentCase{"firmware_line", 3, 0x2D5, true, "21.500\r\n", 1},
                                           SentCase{"every_bit_pattern_edge", 3, 0x2D5, true,
                                                    std::string("\x00\xFF\xB0\x55\n\n", 6), 2},
                                           SentCase{"usart3_9600", 3, 0x1117, false, "error\r\n", 1},
                                           SentCase{"usart1", 1, 0x2D9, false, "one\n", 1},
                                           SentCase{"usart2", 2, 0x2D5, true, "two", 0},
                                           SentCase{"usart6_af8", 6, 0x5B1, true, "six\r\n", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// PC10 as a plain output, driven by hand at the bit clock USART3 is set to.
class BitBangedTx : public ::testing::Test {
 protected:
  BitBangedTx() {
    rig.start_clocks();
    rig.start_usart(3, 0x2D5, true);
    // The output latch goes high before the pin becomes an output; otherwise the line would drop
    // at the switch and look like a start bit.
    rig.write(gpio_base('C') + gpio::kOdr, 1u << 10);
    // Each pin has two mode bits, so pin 10 has bits 20 and 21: both are cleared and 01, general
    // output, is put in.
    rig.write(gpio_base('C') + gpio::kModer,
              (rig.read(gpio_base('C') + gpio::kModer) & ~(3u << 20)) | (1u << 20));
  }
  void hold(bool high, Ticks duration) {
    // The two halves of BSRR are written as 16-bit registers: the lower one at 0x18 sets a pin,
    // the upper one at 0x1A resets it, and both take the same bit 10.
    rig.write(gpio_base('C') + (high ? 0x18 : 0x1A), 1u << 10, 2);
    rig.run_for(duration);
  }
  // BRR 0x2D5 with OVER8 is 45 5/8 * 8 = 365 clocks of the 42 MHz bus. The hand-made bits must
  // match it, because the terminal samples at the USART's own rate.
  static constexpr Ticks kBit = 365 * kTicksPerSecond / 42'000'000;
  Rig rig;
};

TEST_F(BitBangedTx, LowStopBitIsAFramingErrorNotData) {
  hold(false, 10 * kBit);  // start, eight 0 bits and a low stop bit
  hold(true, 5 * kBit);
  // The bad frame is counted but adds nothing to the transcript, and the high level after it lets
  // the next falling edge start a new frame.
  EXPECT_EQ(rig.parts.terminal.framing_errors(3), 1u);
  EXPECT_EQ(rig.board.serial_output(3), "");

  // Data goes lowest bit first: a low start bit, four ones, four zeros, then the line high for the
  // stop bit, which reads as 0x0F.
  hold(false, kBit);  // then a good frame: 0x0F
  hold(true, 4 * kBit);
  hold(false, 4 * kBit);
  hold(true, 3 * kBit);
  EXPECT_EQ(rig.board.serial_output(3), "\x0F");
  EXPECT_EQ(rig.parts.terminal.framing_errors(3), 1u);
}

TEST_F(BitBangedTx, GlitchShorterThanHalfABitIsNoStartBit) {
  // The line is high again by the middle of the supposed start bit. The 20 bits of high that
  // follow are longer than a frame, so a frame begun by mistake would have ended and shown up as a
  // byte or an error.
  hold(false, kBit / 4);
  hold(true, 20 * kBit);
  EXPECT_EQ(rig.board.serial_output(3), "");
  EXPECT_EQ(rig.parts.terminal.framing_errors(3), 0u);
}

// The peak only rises during a process, so the difference of two readings shows growth beyond the
// earlier peak; on Linux the unit is KB.
long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A virtual day of USART3 sending back to back at 115200 baud (11520 bytes a second, 995 MB in all):
// the terminal keeps the last 64 KB and the counts, in memory that does not grow with the run.
TEST(SerialTranscript, AVirtualDayOfFloodStaysInBoundedMemory) {
  std::string second;
  // The loop ends with 11508 to 11519 bytes, since a line adds at most 12. The resize therefore
  // pads and does not cut, and the last pad byte becomes the line feed that closes the second.
  for (unsigned line = 0; second.size() < 11520 - 12; ++line)
    second += "flood " + std::to_string(line) + "\r\n";
  second.resize(11520, 'x');
  second.back() = '\n';
  const std::uint64_t lines_a_second =
      static_cast<std::uint64_t>(std::count(second.begin(), second.end(), '\n'));
  // Read before the transcript exists, so its own buffer counts towards the growth.
  const long peak_before = peak_rss_kb();
  SerialTranscript transcript;
  constexpr std::uint64_t kSeconds = 24 * 3600;
  for (std::uint64_t s = 0; s < kSeconds; ++s) transcript.add(second);
  EXPECT_EQ(transcript.bytes(), kSeconds * 11520);
  EXPECT_EQ(transcript.lines(), kSeconds * lines_a_second);
  // The stream is whole copies of the same second, so enough copies to fill the tail end in the
  // same bytes as the full day does.
  std::string last;
  while (last.size() < SerialTranscript::kTailBytes) last += second;
  EXPECT_EQ(transcript.tail(), std::string_view(last).substr(last.size() - SerialTranscript::kTailBytes));
  // The limit of 16 MB leaves room for the allocator, yet is far below what storing the whole
  // stream would take.
  EXPECT_LT(peak_rss_kb() - peak_before, 16 * 1024) << "kB more at the peak";
}

// Fed byte by byte, as the terminal does: the tail is always the last bytes, whatever their number.
TEST(SerialTranscript, TheTailIsTheLastBytesAtEveryLength) {
  SerialTranscript transcript;
  std::string all;
  // The lengths lie just below, at and just above the tail's size and its multiples, where a
  // buffer that drops old bytes may go wrong. The transcript is not restarted between them, so
  // each length builds on the one before.
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, SerialTranscript::kTailBytes - 1,
                                   SerialTranscript::kTailBytes, SerialTranscript::kTailBytes + 1,
                                   2 * SerialTranscript::kTailBytes, 5 * SerialTranscript::kTailBytes + 7}) {
    while (all.size() < length) {
      const char byte = static_cast<char>('a' + all.size() % 26);
      all += byte;
      transcript.add(std::string_view(&byte, 1));
    }
    SCOPED_TRACE(length);
    // Until the tail is full, it is the whole text.
    const std::size_t kept = std::min(length, SerialTranscript::kTailBytes);
    EXPECT_EQ(transcript.tail(), std::string_view(all).substr(length - kept));
    EXPECT_EQ(transcript.bytes(), length);
  }
}

TEST(RunControl, StopsAfterTheGivenNumberOfUsart3Lines) {
  Rig rig;
  rig.start_clocks();
  rig.start_usart(3, 0x2D5, true);
  rig.board.stop_after_lines(2);
  for (const char* line : {"1\r\n", "2\r\n"}) {
    // Checked before each line, so the second pass shows that one line is not yet enough.
    EXPECT_FALSE(rig.board.stop_requested());
    for (const char* p = line; *p != 0; ++p) rig.send(3, static_cast<std::uint8_t>(*p));
    rig.run_for(ms(1));
  }
  EXPECT_TRUE(rig.board.stop_requested());
  EXPECT_EQ(rig.board.stop_reason(), "USART3 sent 2 lines");
  rig.board.request_stop("interrupted");
  EXPECT_EQ(rig.board.stop_reason(), "USART3 sent 2 lines") << "the first reason stands";

  Rig already;
  // Zero lines have been sent already, so the stop is asked for at once and not at the next line.
  already.board.stop_after_lines(0);
  EXPECT_TRUE(already.board.stop_requested());
}

TEST(RunControl, StopsOnceVirtualTimeReachesTheLimit) {
  Rig rig;
  // 1.5 ms lies between the two times run to, so the first check comes before the limit and the
  // second after it.
  rig.board.stop_at(ms(3) / 2);
  rig.run_until(ms(1));
  EXPECT_FALSE(rig.board.stop_requested());
  rig.run_until(ms(2));
  EXPECT_TRUE(rig.board.stop_requested());
  EXPECT_EQ(rig.board.stop_reason(), "reached the time limit of 0.0015 s");
}

TEST(RunControl, FrontEndMayAskToStop) {
  Rig rig;
  rig.board.request_stop("SIGINT");
  EXPECT_TRUE(rig.board.stop_requested());
  EXPECT_EQ(rig.board.stop_reason(), "SIGINT");
}

TEST(TerminalErrors, UnknownUsartsAndBadSerialInputAreRefused) {
  Rig rig;
  EXPECT_THROW(rig.board.serial_output(4), std::invalid_argument);
  EXPECT_THROW(rig.board.serial_lines(0), std::invalid_argument);

  // In turn: a USART that is not there, a baud rate of 0, one too high, and a time that does not
  // come. Each is refused by the Board constructor, before a run can start.
  const SerialInput bad[] = {
      {0, "x", 4, 115200}, {0, "x", 3, 0}, {0, "x", 3, 20'000'000}, {kNever, "x", 3, 115200}};
  for (const SerialInput& input : bad) {
    Scenario scenario;
    scenario.serial_input.push_back(input);
    EXPECT_THROW(Board{scenario}, ScenarioError) << input.usart << " at " << input.baud;
  }
}

TEST(TerminalInput, OverlappingInputsGoOutOneAfterTheOther) {
  Scenario scenario;
  // Listed out of order on purpose. "AB" takes two frames, about 174 µs, so "CD" falls due 10 µs
  // into the first of them and must wait its turn.
  scenario.serial_input = {{ms(5) + us(10), "CD", 3, 115200}, {ms(5), "AB", 3, 115200}};
  Rig rig(scenario);
  rig.start_clocks();
  rig.start_usart(3, 0x2D5, true);
  rig.set(Rig::usart_base(3) + usart::kCr1, usart::kRxneie);
  std::string received;
  // USART3 is interrupt 39, which is bit 7 of the second enable register; its exception number is
  // 16 + 39.
  rig.write(kSystem + 0x104, 1u << (39 - 32));
  const Ticks end = ms(6);
  while (rig.board.now() < end) {
    // Slices of 100 cycles are well under a microsecond, so each byte is read long before the next
    // frame ends and could overrun it.
    rig.board.run_cycles(100);
    if (rig.board.pending_exception() == 16 + 39) {
      rig.board.exception_entered(16 + 39);
      // Reading DR also clears RXNE, which drops the interrupt line; without it the exception
      // would pend again on return.
      received += static_cast<char>(rig.read(kUsart3 + usart::kDr));
      rig.board.exception_returned(16 + 39);
    }
  }
  EXPECT_EQ(received, "ABCD");
}

}  // namespace
}  // namespace board::testing
