// The sensor driver's read transaction against the board's sensor models: each family read by its ROM
// code, on the longest line, with no device or a bad code, and the resets every transaction needs.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "board/onewire/ds18x20.h"
#include "ds18xx_driver.h"
#include "kal_lib/stm32_kal_ds18xx.h"
#include "kal_lib/stm32_kal_onewire.h"

namespace {

using board::Family;
using test_board::bus_use;
using test_board::BusUse;
using test_board::kDS18B20;
using test_board::kDS18S20;
using test_board::kSensorText;
using test_board::Scratchpad;
using test_board::scratchpad;
using test_board::with_driver;
using test_board::with_sensor;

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
    // Each read marks its sensor first (read and write the scratchpad), since the one before it marked
    // another: six resets. A second read of the same sensor needs four.
    for (const Reading& r : readings) {
      for (const std::uint64_t resets : {6u, 4u}) {
        float got = 0;
        const BusUse use = bus_use(b, [&] { got = r.read(r.rom); });
        EXPECT_EQ(got, static_cast<float>(r.celsius)) << r.rom;
        EXPECT_EQ(use.resets, resets) << r.rom;
        EXPECT_EQ(Kal_OneWire_CheckCrc(ds_data_read, DS18XX_SCRATCHPAD_LEN), SUCCESS) << r.rom;
      }
    }
  });
}

// The longest line the README promises (1.7 nF at 4.7 kΩ, 800 pF at 10 kΩ) at every corner of the
// sensors' timing: the latest sender's 0 lets go 60 µs into a read slot, and the slot lasts long enough
// for the line to rise and recover before the next one. (The firmware's statics live as long as the
// process: one board per test.)
struct LongLine {
  const char* what;
  double ohms, farads;
  board::SlotTiming corner;
  friend void PrintTo(const LongLine& l, std::ostream* out) { *out << l.what; }
};

class LongestLine : public ::testing::TestWithParam<LongLine> {};

TEST_P(LongestLine, ReadsRightAtEverySensorCorner) {
  board::Scenario scenario = with_sensor();
  scenario.sensors[0].timing = board::sensor_timing(GetParam().corner);
  scenario.pullup_ohms = GetParam().ohms;
  scenario.bus_capacitance_farads = GetParam().farads;
  board::Board b(scenario);
  with_driver(b, SUCCESS, [&] {
    EXPECT_EQ(Kal_DS1822B20_ReadTemp(kSensorText), 21.5f) << "marks the sensor";
    EXPECT_EQ(Kal_DS1822B20_ReadTemp(kSensorText), 21.5f);
  });
}

INSTANTIATE_TEST_SUITE_P(
    , LongestLine,
    ::testing::Values(LongLine{"typical_4k7", 4700, 1.7e-9, board::SlotTiming::Typical},
                      LongLine{"earliest_4k7", 4700, 1.7e-9, board::SlotTiming::Earliest},
                      LongLine{"latest_4k7", 4700, 1.7e-9, board::SlotTiming::Latest},
                      LongLine{"typical_10k", 10000, 800e-12, board::SlotTiming::Typical},
                      LongLine{"earliest_10k", 10000, 800e-12, board::SlotTiming::Earliest},
                      LongLine{"latest_10k", 10000, 800e-12, board::SlotTiming::Latest}),
    [](const auto& info) { return std::string(info.param.what); });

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

TEST(ReadTransaction, UnknownFamilyRunsTheTransactionButConvertsNothing) {
  board::Board b(with_sensor());
  with_driver(b, SUCCESS, [&] {
    float got = 0;
    const BusUse use = bus_use(b, [&] { got = P_DS18XX_readTemp(kSensorText, 2); });
    EXPECT_EQ(got, DS18XX_TEMP_ERROR);
    EXPECT_EQ(use.resets, 4u) << "no mark: convert, read twice, close";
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
    , Transactions,
    ::testing::Values(Transaction{"read_rom", 2, [] { return Kal_OneWire_ReadRomCode() == SUCCESS; }},
                      Transaction{"read_temperature", 6,
                                  [] { return Kal_DS1822B20_ReadTemp(kSensorText) == 21.5f; }},
                      Transaction{"set_resolution", 2,
                                  [] { return Kal_DS1822B20_SetResolution(kSensorText, 12) == SUCCESS; }},
                      Transaction{"write_resolution", 4,
                                  [] { return Kal_DS1822B20_WriteResolution(kSensorText, 12) == SUCCESS; }}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
