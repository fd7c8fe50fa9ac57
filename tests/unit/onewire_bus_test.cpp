// The 1-Wire driver on the simulated board: set-up, the microsecond waits, the low-time measurement,
// reset and presence, and the bit and byte slots.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board_run.h"
#include "kal_lib/stm32_kal_onewire.h"
#include "periph/gpio.h"
#include "periph/nvic.h"
#include "periph/tim.h"

namespace {

using test_board::EdgeRecorder;
using test_board::elapsed_us;
using test_board::LineDriver;
using test_board::PresenceResponder;
using test_board::run_clocked;
using test_board::us_f;

using Rom = std::array<std::uint8_t, 8>;

// Copies the driver's global buffer into an array, so that expectations compare and print all
// eight bytes at once, and a later driver call cannot change what was captured.
Rom rom_buffer() {
  Rom rom;
  std::memcpy(rom.data(), one_wire_rom_code, rom.size());
  return rom;
}

// Two conditions, since either may fail alone: the level shows that nothing pulls the line down,
// and bit 3 of the output latch shows that the driver itself has let go of PD3.
bool line_released() { return P_OW_DataRead() == Bit_SET && (GPIOD->ODR & 0x0008) != 0; }

TEST(OneWireSetUp, LeavesTheLineReleasedTheTimerStoppedAndTheBufferClear) {
  board::Board b(test_board::ideal_line());
  EdgeRecorder line(b);
  run_clocked(b, [&] {
    // Filled with a non-zero pattern first, so that the zeros found afterwards can only come from
    // the set-up.
    std::memset(one_wire_rom_code, 0x5A, sizeof one_wire_rom_code);
    Kal_OneWire_Init();
    EXPECT_EQ(rom_buffer(), Rom{});
    EXPECT_TRUE(line_released());
    EXPECT_TRUE(line.edges().empty()) << "set-up puts no pulse on the line";
    // MODER, PUPDR and OSPEEDR hold two bits per pin, so pin 3 sits at bits 6 and 7. OTYPER holds
    // one bit per pin, hence the shift by 3 there.
    EXPECT_EQ((GPIOD->MODER >> 6) & 0x3, 1u) << "PD3 an output";
    EXPECT_EQ((GPIOD->OTYPER >> 3) & 0x1, 1u) << "open drain";
    EXPECT_EQ((GPIOD->PUPDR >> 6) & 0x3, 1u) << "pull-up";
    EXPECT_EQ((GPIOD->OSPEEDR >> 6) & 0x3, 2u) << "50 MHz";
    EXPECT_EQ(GPIOD->MODER & ~(0x3u << 6), 0u) << "the other pins of port D untouched";
    EXPECT_EQ(TIM7->CR1 & TIM_CR1_CEN, 0u) << "stopped";
    EXPECT_NE(TIM7->CR1 & TIM_CR1_ARPE, 0u);
    // Prescaler and reload both count from zero: (1 + 1) * (41 + 1) = 84 timer clocks per update,
    // which is the 1 µs tick at a timer clock of 84 MHz.
    EXPECT_EQ(TIM7->PSC, 1u);
    EXPECT_EQ(TIM7->ARR, 41u);
    EXPECT_EQ(TIM7->DIER, TIM_IT_Update);
    // Each ISER word covers 32 interrupts. TIM7 is number 55, so its enable bit is bit 23 of the
    // second word.
    EXPECT_NE(NVIC->ISER[1] & (1u << (TIM7_IRQn - 32)), 0u);
    EXPECT_EQ(NVIC->IPR[TIM7_IRQn], 0u);

    // Once only: a second call changes nothing.
    one_wire_rom_code[0] = 0x22;
    // The byte planted above is the witness: a set-up that ran again would clear the buffer and
    // lose the 0x22.
    Kal_OneWire_Init();
    EXPECT_EQ(one_wire_rom_code[0], 0x22);
  });
}

TEST(OneWireTiming, WaitsCountMicrosecondTicks) {
  board::Board b(test_board::ideal_line());
  run_clocked(b, [&] {
    Kal_OneWire_Init();
    for (const std::uint32_t delay : {0u, 1u, 10u, 100u, 1000u}) {
      const board::Ticks before = b.now();
      P_OW_Delay_us(delay);
      // A wait may begin anywhere between two ticks, so it may be off by up to one tick either
      // way. Subtracting 1.0 makes the bound a double: for a delay of 0 it is -1, with no unsigned
      // wrap.
      const double waited = elapsed_us(before, b.now());
      EXPECT_GT(waited, delay - 1.0) << delay;
      EXPECT_LT(waited, delay + 1.0) << delay;
      EXPECT_GE(std::uint32_t{ow_akt_delay}, delay);
      EXPECT_EQ(TIM7->CR1 & TIM_CR1_CEN, 0u) << "stopped after the wait";
    }
  });
}

// The first wait after set-up starts the timer from a zero count, so its ticks come exactly 1 µs apart
// from the start, and the count changes a quarter µs later (the tick handler's latency): edges half-way
// between ticks are seen at known counts.
struct Measurement {
  const char* what;
  std::vector<std::pair<double, double>> lows;  // µs from the call
  std::uint32_t window;
  // The result expected in whole tick counts; 0 also stands for a low phase that did not both
  // begin and end within the window.
  std::uint32_t low_time;
  friend void PrintTo(const Measurement& m, std::ostream* out) { *out << m.what; }
};

class LowTimeMeasurement : public ::testing::TestWithParam<Measurement> {};

TEST_P(LowTimeMeasurement, MeasuresTheFirstWholeLowPhase) {
  const Measurement& m = GetParam();
  board::Board b(test_board::ideal_line());
  LineDriver driver(b);
  run_clocked(b, [&] {
    Kal_OneWire_Init();
    const board::Ticks start = b.now();
    // The low phases are scheduled before the call because the measurement does not return until
    // its window is over. Their times count from the same start as the window.
    for (const auto& [from, to] : m.lows) driver.low(start + us_f(from), start + us_f(to));
    EXPECT_EQ(P_OW_Mess_Lo_us(m.window), m.low_time);
    EXPECT_GE(elapsed_us(start, b.now()), m.window) << "the whole window is watched";
  });
}

// The edges lie between ticks to keep the counts definite. Low from 10.5 to 70.5 spans ticks 11 to
// 70 and gives 60; 50.55 to 50.95 begins and ends at the same count and gives 0. A phase that is
// still low at 300 has no end to measure and gives 0 as well.
INSTANTIATE_TEST_SUITE_P(
    , LowTimeMeasurement,
    ::testing::Values(Measurement{"high throughout", {}, 300, 0},
                      Measurement{"low throughout", {{0, 400}}, 300, 0},
                      Measurement{"low from the opening to 60", {{0, 60.5}}, 300, 59},
                      Measurement{"only the first low phase", {{10.5, 70.5}, {100.5, 120.5}}, 300, 60},
                      Measurement{"shorter than a count", {{50.55, 50.95}}, 300, 0},
                      Measurement{"low as the window closes", {{250.5, 400}}, 300, 0},
                      Measurement{"zero window", {}, 0, 0}),
    [](const auto& info) {
      std::string name = info.param.what;
      // GoogleTest accepts only letters, digits and underscores in these names, so spaces are
      // replaced; two descriptions must not become equal this way. The cast is needed because
      // isalnum is undefined for negative char values.
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

struct Presence {
  const char* what;
  // A function rather than a finished scenario, so each test builds its own when it runs.
  std::function<board::Scenario()> scenario;
  std::vector<PresenceResponder::Pulse> responder;  // none: no responder on the line
  ErrorStatus result;
  friend void PrintTo(const Presence& p, std::ostream* out) { *out << p.what; }
};

class ResetAndPresence : public ::testing::TestWithParam<Presence> {};

TEST_P(ResetAndPresence, AcceptsOnlyATimelyPresence) {
  const Presence& p = GetParam();
  board::Board b(p.scenario());
  // Declared after the board, so it is destroyed before the board it is attached to. It stays null
  // in the cases without pulses.
  std::unique_ptr<PresenceResponder> responder;
  if (!p.responder.empty()) responder = std::make_unique<PresenceResponder>(b, p.responder);
  run_clocked(b, [&] {
    Kal_OneWire_Init();
    EXPECT_EQ(Kal_OneWire_ResetSequenz(), p.result);
    EXPECT_EQ(b.counters().bus_resets, 1u);
    EXPECT_EQ(b.counters().bus_slots, 0u);
    // Only the latch is checked, not line_released(): in the case of the line held low the level
    // stays low although the driver has let go.
    EXPECT_NE(GPIOD->ODR & 0x0008, 0u) << "released";
  });
}

board::Scenario sensor_with(board::SlotTiming timing) {
  board::Scenario scenario = test_board::with_sensor();
  scenario.sensors[0].timing = board::sensor_timing(timing);
  return scenario;
}

// A responder pulse is a start and a length in µs. {200, 150} is long enough but lasts until 350,
// too late for the window. {30, 100} would pass on its own; the second pulse, low from 360 to 390,
// makes that reset fail at the closing level sample.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResetAndPresence,
    ::testing::Values(
        Presence{"sensor_typical", [] { return sensor_with(board::SlotTiming::Typical); }, {}, SUCCESS},
        Presence{"sensor_earliest", [] { return sensor_with(board::SlotTiming::Earliest); }, {}, SUCCESS},
        Presence{"sensor_latest", [] { return sensor_with(board::SlotTiming::Latest); }, {}, SUCCESS},
        Presence{"no_device", [] { return test_board::ideal_line(); }, {}, ERROR},
        Presence{"line_held_low",
                 [] {
                   board::Scenario s = test_board::with_sensor();
                   s.line_held_low = {{0}};
                   return s;
                 },
                 {},
                 ERROR},
        Presence{"pulse_past_the_window", [] { return test_board::ideal_line(); }, {{200, 150}}, ERROR},
        Presence{"low_again_at_the_sample",
                 [] { return test_board::ideal_line(); },
                 {{30, 100}, {360, 30}},
                 ERROR}),
    [](const auto& info) { return std::string(info.param.what); });

// A presence pulse must measure more than 30 µs; a pulse of L µs measures L rounded up or down.
TEST(ResetAndPresence, ThresholdLiesBetween30And31Microseconds) {
  board::Board b(test_board::ideal_line());
  PresenceResponder responder(b, {});
  run_clocked(b, [&] {
    Kal_OneWire_Init();
    // Counted in whole tenths so that the comparisons with 300 and 310 are exact, which steps of
    // 0.1 in floating point would not be. Lengths of 29.0 to 30.0 must fail and 31.0 to 32.0 must
    // pass.
    for (int tenths = 290; tenths <= 320; ++tenths) {
      if (tenths > 300 && tenths < 310) continue;  // 31 or 30, by the phase of the tick
      const double length = tenths / 10.0;
      responder.answer_with({{30, length}});
      EXPECT_EQ(Kal_OneWire_ResetSequenz(), tenths <= 300 ? ERROR : SUCCESS) << length << " µs";
    }
  });
}

// Write slots: a 1 is a short low phase, a 0 a long one; least significant bit first.
std::string bits_on_the_line(const std::vector<double>& lows) {
  std::string bits;
  // A 1-Wire device may sample a write slot anywhere from 15 to 60 µs after its start. A low phase
  // ending in that span has no definite value; it becomes '?', which matches no expected string.
  for (const double low : lows) bits += low < 15 ? '1' : low > 60 ? '0' : '?';
  return bits;
}

TEST(OneWireSlots, BytesGoOutLeastSignificantBitFirst) {
  board::Board b(test_board::ideal_line());
  EdgeRecorder line(b);
  run_clocked(b, [&] {
    Kal_OneWire_Init();
    // 0x33 and 0x01 prove the bit order, as they read differently backwards: 0x01 sent from the
    // other end would give "00000001". 0x00 and 0xFF check that equal bits in a row stay separate
    // slots.
    const std::pair<std::uint8_t, const char*> bytes[] = {
        {0x33, "11001100"}, {0x00, "00000000"}, {0xFF, "11111111"}, {0x01, "10000000"}};
    for (const auto& [value, bits] : bytes) {
      line.clear();
      Kal_OneWire_WriteByte(value);
      EXPECT_EQ(bits_on_the_line(line.low_phases_us()), bits) << std::hex << +value;
      EXPECT_TRUE(line_released());
    }
    line.clear();
    Kal_OneWire_WriteBitLo();
    Kal_OneWire_WriteBitHi();
    const std::vector<double> lows = line.low_phases_us();
    // The indexing below relies on this count; on a mismatch the assertion leaves the lambda
    // before reading past the end.
    ASSERT_EQ(lows.size(), 2u);
    EXPECT_NEAR(lows[0], 80, 1);
    EXPECT_NEAR(lows[1], 5, 1);
    // Edges 0 and 2 are the falling edges of the two slots, edge 1 being the rise between them. 90
    // µs from start to start leaves about 10 µs of recovery after the 80 µs low phase.
    EXPECT_NEAR(elapsed_us(line.edges()[0].at, line.edges()[2].at), 90, 2) << "one slot, recovery included";
  });
}

TEST(OneWireSlots, ReadSlotsWithNobodyOnTheBusReadOnes) {
  board::Board b(test_board::ideal_line());
  EdgeRecorder line(b);
  run_clocked(b, [&] {
    Kal_OneWire_Init();
    EXPECT_EQ(Kal_OneWire_ReadBit(), Bit_SET);
    EXPECT_EQ(Kal_OneWire_ReadByte(), 0xFF);
    const std::vector<double> lows = line.low_phases_us();
    // One slot from ReadBit and eight from ReadByte. With nobody answering, each low phase is just
    // the driver's own opening pulse of about 2 µs.
    ASSERT_EQ(lows.size(), 9u);
    for (const double low : lows) EXPECT_NEAR(low, 2, 0.5);
    EXPECT_TRUE(line_released());
  });
}

TEST(ReadRom, ReadsTheCodeOfALoneSensor) {
  board::Board b(sensor_with(board::SlotTiming::Earliest));
  run_clocked(b, [&] {
    Kal_OneWire_Init();
    EXPECT_EQ(Kal_OneWire_ReadRomCode(), SUCCESS);
    // The bytes stand in the order received: the family code 0x22 first, the CRC of the other
    // seven last.
    EXPECT_EQ(rom_buffer(), (Rom{0x22, 0x0E, 0x6D, 0x33, 0x00, 0x00, 0x00, 0xBB}));
    EXPECT_EQ(b.counters().bus_resets, 2u) << "the reset before the command and the closing one";
    // The second reset comes after the 64 data bits, so a successful read leaves the bus reset for
    // the next transaction.
    EXPECT_EQ(b.counters().bus_slots, 8u + 64u);
    EXPECT_TRUE(line_released());
  });
}

TEST(ReadRom, WithoutADeviceSendsNoCommandAndClearsTheBuffer) {
  board::Board b(test_board::ideal_line());
  run_clocked(b, [&] {
    Kal_OneWire_Init();
    // Stale bytes are planted so that the check shows a failed read clearing them; an old code
    // cannot pass for a new one.
    std::memset(one_wire_rom_code, 0x5A, sizeof one_wire_rom_code);
    EXPECT_EQ(Kal_OneWire_ReadRomCode(), ERROR);
    EXPECT_EQ(rom_buffer(), Rom{});
    EXPECT_EQ(b.counters().bus_resets, 1u);
    EXPECT_EQ(b.counters().bus_slots, 0u);
  });
}

TEST(ReadRom, ACodeFailingItsCrcIsAnErrorButStaysAsReceived) {
  board::Scenario scenario = test_board::with_sensor();
  // Slots are numbered from 1, hence the final + 1: 8 + 16 + 3 + 1 = 28.
  scenario.flipped_slots = {8 + 2 * 8 + 3 + 1};  // after the command's 8 slots: bit 3 of byte 2
  board::Board b(scenario);
  run_clocked(b, [&] {
    Kal_OneWire_Init();
    EXPECT_EQ(Kal_OneWire_ReadRomCode(), ERROR);
    // The flip turns 0x6D into 0x65 and the other bytes arrive intact. A CRC-8 detects every
    // single-bit error, so the call must fail, yet the buffer is not cleared as it is when no
    // device answers.
    EXPECT_EQ(rom_buffer(), (Rom{0x22, 0x0E, 0x6D ^ 0x08, 0x33, 0x00, 0x00, 0x00, 0xBB}));
  });
}

}  // namespace
