// The USARTs: BRR to baud in both oversampling modes, TXE/TC timing and the TX waveform, reception
// with RXNE, ORE and FE, the interrupt line, and what a disabled or unclocked USART does.
#include <gtest/gtest.h>

#include <vector>

#include "board_rig.h"

namespace board::testing {
namespace {

using board::testing::PrintTo;

using namespace usart;

// The tick rate divides evenly by the bus clocks used here: 2016 ticks per microsecond make 48
// ticks per cycle at 42 MHz, 24 at 84 MHz and 126 at 16 MHz. Bit times are therefore exact, and
// the tests can compare times with equality.
constexpr Ticks kPclk1Cycle = kTicksPerSecond / 42'000'000;  // 48 ticks
// With 8x oversampling the divider is the mantissa times 8 plus the low three bits: 45 * 8 + 5 =
// 365 cycles. A bit lasts 365 * 48 = 17520 ticks, and 42,000,000 / 365 gives the 115068 baud.
constexpr Ticks kBit115068 = 365 * kPclk1Cycle;              // BRR 0x2D5, 8x, 42 MHz

// Arriving once the clock and serial set-up are long done.
constexpr Ticks kInputAt = ms(5);  // once the clocks run

// The default sender runs at 115200 against a receiver at 115068, so the reception tests carry a
// small mismatch unless they pass another baud.
Scenario with_input(std::string bytes, std::uint32_t baud = 115200, Ticks at = kInputAt) {
  Scenario s;
  s.serial_input.push_back({at, std::move(bytes), 3, baud});
  return s;
}

// This is a bus read of SR, so it is also the first half of the SR-then-DR sequence that clears
// ORE and FE. An extra check placed before a DR read can change what a test shows.
bool flags(Rig& rig, std::uint32_t bits) { return rig.bits_set(kUsart3 + kSr, bits); }

// The reported baud is a whole number, so the bit time is given separately in ticks and checks the
// divider without rounding.
struct BaudCase {
  const char* name;
  int usart;
  bool crystal;
  bool over8;
  std::uint32_t brr;
  std::uint64_t baud;
  Ticks bit;
};

class UsartBaud : public ::testing::TestWithParam<BaudCase> {};

TEST_P(UsartBaud, BrrGivesTheBaudAndTheFrameLastsTenBits) {
  const BaudCase& c = GetParam();
  Scenario scenario;
  scenario.crystal = c.crystal;
  Rig rig(scenario);
  rig.start_clocks();
  rig.start_usart(c.usart, c.brr, c.over8);
  EXPECT_EQ(rig.parts.usart(c.usart).bit_clock().baud(), c.baud);

  const std::uint32_t sr = Rig::usart_base(c.usart) + kSr;
  rig.send(c.usart, 0x5A);
  const Ticks sent = rig.board.now();
  // The slowest case, 9600 baud, needs about 1.04 ms for its frame, far below this limit.
  EXPECT_TRUE(rig.poll(
      sr, [](std::uint32_t v) { return (v & kTc) != 0; }, ms(20)));
  // Ten bits are the start bit, eight data bits and one stop bit.
  EXPECT_EQ(rig.board.now() - sent, 10 * c.bit);
}

// The 16x dividers are the plain register value: 0x1117 is 4375 and 0x2D9 is 729. In 8x mode 0x5B1
// is 91 * 8 + 1, again 729, so both APB2 rows must reach the same baud; 0x115 is 17 * 8 + 5 = 141.
INSTANTIATE_TEST_SUITE_P(
    , UsartBaud,
    ::testing::Values(
        BaudCase{"firmware_115200", 3, true, true, 0x2D5, 115068, kBit115068},
        BaudCase{"over8_ignores_brr_bit_3", 3, true, true, 0x2DD, 115068, kBit115068},
        BaudCase{"oversampling_16_9600", 3, true, false, 0x1117, 9600, 4375 * kPclk1Cycle},
        BaudCase{"apb2_oversampling_16", 1, true, false, 0x2D9, 115226, 729 * kTicksPerSecond / 84'000'000},
        BaudCase{"usart6_apb2_oversampling_8", 6, true, true, 0x5B1, 115226,
                 729 * kTicksPerSecond / 84'000'000},
        // the firmware's divider at 16 MHz when the crystal does not start
        BaudCase{"no_crystal", 3, false, true, 0x115, 113475, 141 * kTicksPerSecond / 16'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

class UsartTest : public ::testing::Test {
 protected:
  // Serial input belongs to the scenario the rig is built from, so a derived fixture has to hand
  // it in here; by the time its own body runs, the USART is already started.
  explicit UsartTest(const Scenario& scenario = {}) : rig(scenario) {
    rig.start_clocks();
    rig.start_usart(3, 0x2D5, true);
  }
  Rig rig;
};

TEST_F(UsartTest, TxeAndTcFollowTheShiftRegister) {
  rig.send(3, 'a');
  const Ticks t0 = rig.board.now();
  EXPECT_TRUE(flags(rig, kTxe)) << "the first byte goes straight to the shift register";
  EXPECT_FALSE(flags(rig, kTc));
  // 'a' still occupies the shift register, so 'b' has to wait in DR and TXE drops.
  rig.write(kUsart3 + kDr, 'b');
  EXPECT_FALSE(flags(rig, kTxe));

  // Stopping 12 ticks short, a quarter of a PCLK1 cycle, pins the flag change to the exact end of
  // the frame.
  rig.run_until(t0 + 10 * kBit115068 - 12);
  EXPECT_FALSE(flags(rig, kTxe));
  rig.run_until(t0 + 10 * kBit115068);
  EXPECT_TRUE(flags(rig, kTxe));
  // 'b' moved into the shift register the moment 'a' ended, so transmission is not complete until
  // 20 bit times after t0.
  EXPECT_FALSE(flags(rig, kTc));
  rig.run_until(t0 + 20 * kBit115068 - 12);
  EXPECT_FALSE(flags(rig, kTc));
  rig.run_until(t0 + 20 * kBit115068);
  EXPECT_TRUE(flags(rig, kTc));
  EXPECT_EQ(rig.board.serial_output(3), "ab");
}

TEST_F(UsartTest, TxPinCarriesStartDataLsbFirstAndStop) {
  std::vector<std::pair<Ticks, bool>> edges;
  // The watch is set before the send so that the start edge at t0 is recorded too.
  rig.parts.port('C').watch(10, GpioPort::Watch::Level,
                            [&](bool high) { edges.emplace_back(rig.board.now(), high); });
  rig.send(3, 0x35);  // 1010 1100 on the wire, least significant bit first
  const Ticks t0 = rig.board.now();
  // One bit time more than the frame, so that a stray edge after the stop bit would show up in the
  // list.
  rig.run_for(11 * kBit115068);
  // Equal neighbouring bits make no edge, which is why ten bit times give eight entries: bits 4
  // and 5 share one, and so do bits 6 and 7.
  const std::vector<std::pair<Ticks, bool>> expected = {
      {t0, false},                   // start
      {t0 + 1 * kBit115068, true},   // bit 0
      {t0 + 2 * kBit115068, false},  // bit 1
      {t0 + 3 * kBit115068, true},   // bit 2
      {t0 + 4 * kBit115068, false},  // bit 3
      {t0 + 5 * kBit115068, true},   // bits 4, 5
      {t0 + 7 * kBit115068, false},  // bits 6, 7
      {t0 + 9 * kBit115068, true},   // stop
  };
  EXPECT_EQ(edges, expected);
}

class UsartReceive : public UsartTest {
 protected:
  UsartReceive() : UsartTest(with_input("AB")) {}
};

TEST_F(UsartReceive, RxneAtTheStopBitThenOverrunKeepsTheUnreadByte) {
  // The receiver samples the middle of the stop bit at its own bit clock.
  const Ticks rxne_at = kInputAt + 19 * kBit115068 / 2;
  rig.run_until(rxne_at - 12);
  EXPECT_FALSE(flags(rig, kRxne));
  rig.run_until(rxne_at);
  EXPECT_TRUE(flags(rig, kRxne));
  EXPECT_FALSE(flags(rig, kFe));

  rig.run_for(ms(1));  // 'B' completes while 'A' is unread
  // This SR read comes after the overrun, so together with the DR read on the next line it clears
  // ORE.
  EXPECT_TRUE(flags(rig, kRxne | kOre));
  EXPECT_EQ(rig.read(kUsart3 + kDr), static_cast<std::uint32_t>('A'));
  EXPECT_FALSE(flags(rig, kRxne));
  EXPECT_FALSE(flags(rig, kOre)) << "SR read then DR read clears ORE";
  EXPECT_EQ(rig.read(kUsart3 + kDr), static_cast<std::uint32_t>('A')) << "'B' was lost";
}

TEST_F(UsartReceive, ADebuggerPeekClearsNoFlagAndCountsNothing) {
  rig.run_until(kInputAt + ms(1));  // 'A' unread, 'B' overran it
  const std::uint64_t unmodelled = rig.board.counters().unmodelled_reads;
  // The second pass would find ORE or RXNE gone if the SR and DR peeks of the first had acted like
  // real reads.
  for (int look = 0; look < 2; ++look) {
    EXPECT_EQ(rig.board.peek(kUsart3 + kSr, 4) & (kRxne | kOre), kRxne | kOre);
    EXPECT_EQ(rig.board.peek(kUsart3 + kDr, 4), static_cast<std::uint32_t>('A'));
    EXPECT_EQ(rig.board.peek(kUsart3 + 0x3FC, 4), 0u) << "no register there";
  }
  EXPECT_EQ(rig.board.counters().unmodelled_reads, unmodelled);
  EXPECT_TRUE(flags(rig, kRxne | kOre)) << "the firmware's own reads still find both flags";
  rig.read(kUsart3 + kDr);
  EXPECT_FALSE(flags(rig, kRxne | kOre));
}

TEST_F(UsartReceive, OverrunStaysUntilSrIsReadBeforeDr) {
  rig.run_until(kInputAt + ms(1));
  rig.read(kUsart3 + kDr);  // no SR read since the overrun
  // Read from the peripheral object, this still counts as the SR read that was missing, so the
  // next DR read clears ORE.
  EXPECT_EQ(rig.parts.usart3.read(kSr).value() & (kOre | kRxne), kOre);
  rig.read(kUsart3 + kDr);
  EXPECT_FALSE(flags(rig, kOre));
}

TEST_F(UsartReceive, InterruptLineFollowsTheEnabledFlags) {
  // Interrupt 39 is bit 7 in the enable word for interrupts 32 to 63; its exception number is 16 +
  // 39 = 55.
  rig.write(kSystem + 0x104, 1u << (39 - 32));
  rig.set(kUsart3 + kCr1, kRxneie);
  EXPECT_EQ(rig.board.pending_exception(), 0);
  // Ten bit times fall after RXNE for 'A' at 9.5 and before the one for 'B' at about 19.5.
  rig.run_until(kInputAt + 10 * kBit115068);
  EXPECT_EQ(rig.board.pending_exception(), 16 + 39);
  rig.board.exception_entered(16 + 39);
  // DR is read inside the handler, before the return, because a line still high at the return
  // would make the interrupt pending again.
  rig.read(kUsart3 + kDr);
  rig.board.exception_returned(16 + 39);
  EXPECT_EQ(rig.board.pending_exception(), 0) << "reading DR lowered the line";

  rig.set(kUsart3 + kCr1, kTxeie);  // TXE is 1 while idle
  EXPECT_EQ(rig.board.pending_exception(), 16 + 39);
  // Clearing TXEIE lowers the line but does not withdraw a request already pending. The empty
  // handler pass below takes it away, so that the last check can only succeed through TC.
  rig.clear(kUsart3 + kCr1, kTxeie);
  rig.board.exception_entered(16 + 39);
  rig.board.exception_returned(16 + 39);
  rig.set(kUsart3 + kCr1, kTcie);  // and so is TC
  EXPECT_EQ(rig.board.pending_exception(), 16 + 39);
}

struct SenderBaudCase {
  const char* name;
  std::uint32_t baud;
  bool received_intact;
};

class UsartSenderBaud : public ::testing::TestWithParam<SenderBaudCase> {};

TEST_P(UsartSenderBaud, MismatchBeyondTheMarginCorruptsTheCharacter) {
  const SenderBaudCase& c = GetParam();
  Rig rig(with_input("A", c.baud));
  rig.start_clocks();
  rig.start_usart(3, 0x2D5, true);
  rig.run_until(kInputAt + ms(1));
  ASSERT_TRUE(flags(rig, kRxne));
  // FE has to be taken before DR is read, since that read clears it.
  const bool framing_error = flags(rig, kFe);
  const std::uint32_t byte = rig.read(kUsart3 + kDr);
  // Both conditions are needed. At 130000 baud the stop sample, 9.5 receiver bits in, falls about
  // 10.7 sender bits in, on the idle line, so there is no framing error and only the byte is
  // wrong.
  EXPECT_EQ(!framing_error && byte == 'A', c.received_intact) << "byte " << byte;
}

// At 112200 baud the stop sample falls about 9.26 sender bits in, and at 117950 about 9.74, both
// inside the stop bit (9 to 10). At 100000 it falls at about 8.26, in bit 7 of 'A', which is 0.
INSTANTIATE_TEST_SUITE_P(, UsartSenderBaud,
                         ::testing::Values(SenderBaudCase{"exact", 115068, true},
                                           SenderBaudCase{"nominal", 115200, true},
                                           SenderBaudCase{"slow_2_5_percent", 112200, true},
                                           SenderBaudCase{"fast_2_5_percent", 117950, true},
                                           SenderBaudCase{"slow_13_percent", 100000, false},
                                           SenderBaudCase{"fast_13_percent", 130000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct EnableCase {
  const char* name;
  std::uint32_t cr1_cleared;
  bool unclocked;
  bool pins_routed;
  bool works;
};

class UsartEnables : public ::testing::TestWithParam<EnableCase> {};

TEST_P(UsartEnables, DisabledOrUnclockedUsartNeitherSendsNorReceives) {
  const EnableCase& c = GetParam();
  Rig rig(with_input("r"));
  rig.start_clocks();
  rig.start_usart(3, 0x2D5, true);
  if (!c.pins_routed) rig.write(gpio_base('C') + gpio::kAfrh, 0);
  rig.clear(kUsart3 + kCr1, c.cr1_cleared);
  if (c.unclocked) rig.clear(kRcc + rcc::kApb1enr, 1u << 18);
  unsigned tx_edges = 0;
  // Watching begins after the pins, CR1 and the clock are changed, so edges caused by those
  // changes are not taken for transmission.
  rig.parts.port('C').watch(10, GpioPort::Watch::Level, [&](bool) { ++tx_edges; });

  rig.write(kUsart3 + kDr, 't');
  rig.run_until(kInputAt + ms(1));
  EXPECT_EQ(rig.board.serial_output(3), c.works ? "t" : "");
  EXPECT_EQ(tx_edges != 0, c.works);
  // The status is taken from the peripheral object and not over the bus, so the clock_gated case
  // checks whether a byte was received and not how a bus read of an unclocked peripheral behaves.
  EXPECT_EQ(rig.parts.usart3.read(kSr).value() & kRxne, c.works ? kRxne : 0u);
}

INSTANTIATE_TEST_SUITE_P(, UsartEnables,
                         ::testing::Values(EnableCase{"enabled", 0, false, true, true},
                                           EnableCase{"usart_disabled", kUe, false, true, false},
                                           EnableCase{"tx_and_rx_off", kTe | kRe, false, true, false},
                                           EnableCase{"clock_gated", 0, true, true, false},
                                           EnableCase{"pins_not_in_af7", 0, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace board::testing
