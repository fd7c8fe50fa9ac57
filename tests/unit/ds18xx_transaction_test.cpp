// The sensor driver's bus transactions against the board's sensor models.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "board_run.h"
#include "kal_lib/stm32_kal_ds18xx.h"
#include "kal_lib/stm32_kal_onewire.h"

namespace {

using board::Family;
using test_board::kSensorText;
using test_board::run_clocked;
using test_board::with_sensor;

constexpr const char* kDS18B20 = "28FF4A2B1A16037C";
constexpr const char* kDS18S20 = "10E8C3A9010800F8";

using Scratchpad = std::array<std::uint8_t, DS18XX_SCRATCHPAD_LEN>;

Scratchpad scratchpad() {
  Scratchpad bytes;
  std::memcpy(bytes.data(), ds_data_read, bytes.size());
  return bytes;
}

// What one call did on the bus.
struct BusUse {
  std::uint64_t resets;
  std::uint64_t slots;
};

template <typename Call>
BusUse bus_use(board::Board& b, Call call) {
  const board::Counters before = b.counters();
  call();
  const board::Counters after = b.counters();
  return {after.bus_resets - before.bus_resets, after.bus_slots - before.bus_slots};
}

// A board whose sensor driver is set up; `body` runs after Kal_DS18XX_Init.
template <typename Body>
void with_driver(board::Board& b, ErrorStatus expected_init, Body body) {
  run_clocked(b, [&] {
    EXPECT_EQ(Kal_DS18XX_Init(), expected_init);
    body();
  });
}

TEST(ReadTransaction, ReadsEachFamilyByItsRomCode) {
  struct Reading {
    Family family;
    const char* rom;
    double celsius;
    float (*read)(const char*);
  };
  const Reading readings[] = {
      {Family::DS1822, kSensorText, 21.5, Kal_DS1822B20_ReadTemp},
      {Family::DS18B20, kDS18B20, -10.125, Kal_DS1822B20_ReadTemp},
      {Family::DS18B20, "28A1B2C3D4E5F6AC", 125.0, Kal_DS1822B20_ReadTemp},
      {Family::DS18S20, kDS18S20, -25.0, Kal_DS1820S20_ReadTemp},
      {Family::DS18S20, "105A4B3C2D1E0F2C", 85.0, Kal_DS1820S20_ReadTemp},
  };
  board::Scenario scenario;
  for (const Reading& r : readings)
    scenario.sensors.push_back(with_sensor(r.family, r.rom, r.celsius).sensors[0]);
  scenario.conversion_scale = 0.01;
  board::Board b(scenario);
  with_driver(b, SUCCESS, [&] {
    for (const Reading& r : readings) {
      float got = 0;
      const BusUse use = bus_use(b, [&] { got = r.read(r.rom); });
      EXPECT_EQ(got, static_cast<float>(r.celsius)) << r.rom;
      EXPECT_EQ(use.resets, 3u) << r.rom;
      EXPECT_EQ(Kal_OneWire_CheckCrc(ds_data_read, DS18XX_SCRATCHPAD_LEN), SUCCESS) << r.rom;
    }
  });
}

TEST(ReadTransaction, RejectedRomCodeTextNeverTouchesTheBus) {
  board::Board b(with_sensor());
  with_driver(b, SUCCESS, [&] {
    for (const char* text : {"220E6D33000000B", "220E6D33000000BB0", "220E6D33000000BG", ""}) {
      float got = 0;
      const BusUse use = bus_use(b, [&] { got = Kal_DS1822B20_ReadTemp(text); });
      EXPECT_EQ(got, DS18XX_TEMP_ERROR) << text;
      EXPECT_EQ(use.resets + use.slots, 0u) << text;
    }
  });
}

TEST(ReadTransaction, NoDeviceGivesTheErrorValueAfterOneReset) {
  board::Board b(test_board::ideal_line());
  with_driver(b, ERROR, [&] {
    float got = 0;
    const BusUse use = bus_use(b, [&] { got = Kal_DS1822B20_ReadTemp(kSensorText); });
    EXPECT_EQ(got, DS18XX_TEMP_ERROR);
    EXPECT_EQ(use.resets, 1u);
    EXPECT_EQ(use.slots, 0u);
  });
}

// A sensor whose conversion never ends answers every poll slot with 0; a flipped slot shows the master
// a 1 at the poll slot chosen. A reading that goes on after the poll gets the power-up scratchpad, 85 °C.
struct Poll {
  const char* what;
  std::uint64_t first_one;  // poll slot, from 1, in which the master first reads a 1; 0: never
  std::uint64_t polls;
  std::uint64_t resets;
  float result;
  friend void PrintTo(const Poll& p, std::ostream* out) { *out << p.what; }
};

class CompletionPoll : public ::testing::TestWithParam<Poll> {};

TEST_P(CompletionPoll, GivesUpAfter50000Slots) {
  const Poll& p = GetParam();
  constexpr std::uint64_t kAddressAndConvert = 9 * 8 + 8;  // Match ROM with the code, Convert T
  constexpr std::uint64_t kAddressAndRead = 9 * 8 + 8 + 9 * 8;
  board::Scenario scenario = with_sensor();
  scenario.sensors[0].stuck_conversion = true;
  if (p.first_one != 0) scenario.flipped_slots = {kAddressAndConvert + p.first_one};
  board::Board b(scenario);
  with_driver(b, SUCCESS, [&] {
    float got = 0;
    const BusUse use = bus_use(b, [&] { got = Kal_DS1822B20_ReadTemp(kSensorText); });
    EXPECT_EQ(got, p.result);
    EXPECT_EQ(use.resets, p.resets);
    EXPECT_EQ(use.slots, kAddressAndConvert + p.polls + (p.resets == 3 ? kAddressAndRead : 0));
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, CompletionPoll,
                         ::testing::Values(Poll{"never_done", 0, 50000, 2, DS18XX_TEMP_ERROR},
                                           Poll{"done_in_slot_49999", 49999, 49999, 3, 85.0f},
                                           Poll{"done_in_slot_50000", 50000, 50000, 2, DS18XX_TEMP_ERROR}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(ReadTransaction, SensorGoneAtTheSecondResetEndsTheReadThere) {
  // Its conversion never ends, so the poll runs until the sensor goes; the released line then reads as
  // done, and the reset before the scratchpad read finds nobody.
  board::Scenario scenario = with_sensor();
  scenario.sensors[0].stuck_conversion = true;
  scenario.presence_changes = {{board::ms(20), false}};
  board::Board b(scenario);
  with_driver(b, SUCCESS, [&] {
    float got = 0;
    const BusUse use = bus_use(b, [&] { got = Kal_DS1822B20_ReadTemp(kSensorText); });
    EXPECT_EQ(got, DS18XX_TEMP_ERROR);
    EXPECT_EQ(use.resets, 2u) << "the addressing reset and the failed one, and nothing after it";
    EXPECT_LT(use.slots, 9u * 8 + 8 + 1000) << "the poll ended when the sensor went";
  });
}

TEST(ReadTransaction, UnknownFamilyRunsTheTransactionButConvertsNothing) {
  board::Board b(with_sensor());
  with_driver(b, SUCCESS, [&] {
    float got = 0;
    const BusUse use = bus_use(b, [&] { got = P_DS18XX_readTemp(kSensorText, 2); });
    EXPECT_EQ(got, DS18XX_TEMP_ERROR);
    EXPECT_EQ(use.resets, 3u);
    EXPECT_EQ(Kal_OneWire_CheckCrc(ds_data_read, DS18XX_SCRATCHPAD_LEN), SUCCESS)
        << "the scratchpad was read";
  });
}

TEST(ReadTransaction, AddressingAnAbsentSensorGivesTheErrorValue) {
  // The sensor present answers the resets but not the Match ROM: the poll and the scratchpad read all
  // see a released line, nine 0xFF bytes, which fail their CRC.
  board::Board b(with_sensor());
  with_driver(b, SUCCESS, [&] {
    EXPECT_EQ(Kal_DS1822B20_ReadTemp(kDS18B20), DS18XX_TEMP_ERROR);
    Scratchpad all_ones;
    all_ones.fill(0xFF);
    EXPECT_EQ(scratchpad(), all_ones) << "the bytes read still go to ds_data_read";
  });
}

TEST(ReadTransaction, ScratchpadFailingItsCrcGivesTheErrorValue) {
  // A first reading tells how many slots a reading takes; the scratchpad is in the last 72 before the
  // closing reset. The second reading, alike, gets one bit of its byte 0 flipped on the wire.
  board::Board b(with_sensor());
  with_driver(b, SUCCESS, [&] {
    const std::uint64_t start = b.counters().bus_slots;
    EXPECT_EQ(Kal_DS1822B20_ReadTemp(kSensorText), 21.5f);
    const std::uint64_t end = b.counters().bus_slots;
    const Scratchpad good = scratchpad();
    b.parts().onewire.bus().flip_slot(end + (end - start) - 72 + 4);
    EXPECT_EQ(Kal_DS1822B20_ReadTemp(kSensorText), DS18XX_TEMP_ERROR);
    int bits_differing = 0;
    for (std::size_t i = 0; i < good.size(); ++i)
      bits_differing += std::popcount(unsigned(good[i] ^ ds_data_read[i]));
    EXPECT_EQ(bits_differing, 1) << "the bytes stay as received";
  });
}

TEST(ReadTransaction, FailedReadKeepsTheLastScratchpad) {
  board::Board b(with_sensor());
  with_driver(b, SUCCESS, [&] {
    EXPECT_EQ(Kal_DS1822B20_ReadTemp(kSensorText), 21.5f);
    const Scratchpad good = scratchpad();
    EXPECT_EQ(Kal_DS1822B20_ReadTemp("not a ROM code"), DS18XX_TEMP_ERROR);
    EXPECT_EQ(scratchpad(), good);
  });
}

TEST(Resolution, SetResolutionWritesTheAlarmLimitsAndTheConfiguration) {
  struct Setting {
    std::uint8_t bit;
    std::uint8_t conf_reg;  // as the sensor reports it, reserved bits set
    float step;
  };
  const Setting settings[] = {
      {12, 0x7F, 0.0625f}, {11, 0x5F, 0.125f}, {10, 0x3F, 0.25f}, {9, 0x1F, 0.5f},
      {8, 0x1F, 0.5f},     {13, 0x1F, 0.5f},   {0, 0x1F, 0.5f},
  };
  board::Board b(with_sensor(Family::DS18B20, kDS18B20, 21.3));
  with_driver(b, SUCCESS, [&] {
    for (const Setting& s : settings) {
      EXPECT_EQ(Kal_DS1822B20_SetResolution(kDS18B20, s.bit), SUCCESS) << +s.bit;
      const float reading = Kal_DS1822B20_ReadTemp(kDS18B20);
      EXPECT_EQ(ds_data_read[2], 0x7F) << +s.bit;
      EXPECT_EQ(ds_data_read[3], 0x80) << +s.bit;
      EXPECT_EQ(ds_data_read[4], s.conf_reg) << +s.bit;
      EXPECT_EQ(std::fmod(reading, s.step), 0.0f) << +s.bit << ": " << reading;
      EXPECT_NEAR(reading, 21.3f, s.step) << +s.bit;
    }
  });
}

TEST(Resolution, WriteResolutionCopiesToTheSensorAndWaitsForIt) {
  board::Board b(with_sensor());
  with_driver(b, SUCCESS, [&] {
    const BusUse use = bus_use(b, [] { EXPECT_EQ(Kal_DS1822B20_WriteResolution(kSensorText, 10), SUCCESS); });
    EXPECT_EQ(use.resets, 4u) << "set: address and close; copy: address and close";
    EXPECT_EQ(b.parts().onewire.sensor(0).eeprom(), (std::array<std::uint8_t, 3>{0x7F, 0x80, 0x3F}));
    EXPECT_EQ(Kal_DS1822B20_ReadTemp(kSensorText), 21.5f);
    EXPECT_EQ(ds_data_read[4], 0x3F);
  });
}

// SetResolution sends Match ROM with the code, Write Scratchpad and three bytes.
constexpr std::uint64_t kSetResolutionSlots = (1 + 8 + 1 + 3) * 8;

TEST(Resolution, WriteResolutionStopsWhenTheSensorIsGoneBeforeTheCopy) {
  // Gone while SetResolution sends its bytes: SetResolution does not look at its closing reset and
  // succeeds; the reset before the copy finds nobody.
  board::Scenario scenario = with_sensor();
  scenario.presence_changes = {{board::ms(7), false}};
  board::Board b(scenario);
  with_driver(b, SUCCESS, [&] {
    const BusUse use = bus_use(b, [] { EXPECT_EQ(Kal_DS1822B20_WriteResolution(kSensorText, 10), ERROR); });
    EXPECT_EQ(use.resets, 3u);
    EXPECT_EQ(use.slots, kSetResolutionSlots) << "no copy command";
  });
}

TEST(Resolution, WriteResolutionGivesUpOnACopyThatNeverEnds) {
  // The line is held low from the copy's Match ROM on, so every poll slot reads 0.
  board::Board b(with_sensor());
  test_board::LineDriver driver(b);
  with_driver(b, SUCCESS, [&] {
    driver.low(b.now() + board::ms(15), board::kNever);
    const BusUse use = bus_use(b, [] { EXPECT_EQ(Kal_DS1822B20_WriteResolution(kSensorText, 10), ERROR); });
    EXPECT_EQ(use.resets, 4u) << "set: address and close; copy: address and close";
    EXPECT_EQ(use.slots, kSetResolutionSlots + 9 * 8 + 8 + 50000);
  });
}

TEST(Resolution, FailuresTouchTheBusAsLittleAsPossible) {
  board::Board b(test_board::ideal_line());  // no device
  with_driver(b, ERROR, [&] {
    for (auto* call : {Kal_DS1822B20_SetResolution, Kal_DS1822B20_WriteResolution}) {
      BusUse use = bus_use(b, [&] { EXPECT_EQ(call("not a ROM code", 12), ERROR); });
      EXPECT_EQ(use.resets + use.slots, 0u);
      use = bus_use(b, [&] { EXPECT_EQ(call(kSensorText, 12), ERROR); });
      EXPECT_EQ(use.resets, 1u);
      EXPECT_EQ(use.slots, 0u);
    }
  });
}

// Every transaction with a sensor needs the presence pulse at its first reset and ignores the result of
// its closing one.
struct Transaction {
  const char* what;
  unsigned resets;
  bool (*succeeds)();
  friend void PrintTo(const Transaction& t, std::ostream* out) { *out << t.what; }
};

class Transactions : public ::testing::TestWithParam<Transaction> {};

TEST_P(Transactions, NeedTheirFirstResetAndIgnoreTheirClosingOne) {
  const Transaction& t = GetParam();
  board::Board b(with_sensor());
  with_driver(b, SUCCESS, [&] {
    for (const unsigned spoiled : {1u, t.resets}) {
      // Low through the whole presence window and the level sample: that reset finds no device.
      test_board::PresenceResponder spoiler(b, {{0, 500}});
      spoiler.only_at_reset(spoiled);
      EXPECT_EQ(t.succeeds(), spoiled != 1) << "reset " << spoiled << " failing";
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Transactions,
    ::testing::Values(Transaction{"read_rom", 2, [] { return Kal_OneWire_ReadRomCode() == SUCCESS; }},
                      Transaction{"read_temperature", 3,
                                  [] { return Kal_DS1822B20_ReadTemp(kSensorText) == 21.5f; }},
                      Transaction{"set_resolution", 2,
                                  [] { return Kal_DS1822B20_SetResolution(kSensorText, 12) == SUCCESS; }},
                      Transaction{"write_resolution", 4,
                                  [] { return Kal_DS1822B20_WriteResolution(kSensorText, 12) == SUCCESS; }}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
