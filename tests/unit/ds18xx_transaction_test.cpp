// The sensor driver's bus transactions against the board's sensor models.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "board/onewire/ds18x20.h"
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
    Corners, LongestLine,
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

// Slots of a first reading before its poll: the mark (Match ROM, Read Scratchpad and nine bytes; Match
// ROM, Write Scratchpad and three bytes), then Match ROM and Convert T.
constexpr std::uint64_t kMarkSlots = (9 + 1 + 9) * 8 + (9 + 1 + 3) * 8;
constexpr std::uint64_t kAddressAndConvert = (9 + 1) * 8;
constexpr std::uint64_t kScratchpadRead = (9 + 1 + 9) * 8;

// A sensor whose conversion never ends answers every poll slot with 0; a flipped slot shows the master
// a single 1, which does not end the poll. After the last slot: a reset, and the error value.
struct Poll {
  const char* what;
  std::uint64_t flipped;  // poll slot, from 1, that the master reads as 1; 0: none
  friend void PrintTo(const Poll& p, std::ostream* out) { *out << p.what; }
};

class CompletionPoll : public ::testing::TestWithParam<Poll> {};

TEST_P(CompletionPoll, GivesUpAfter50000Slots) {
  const Poll& p = GetParam();
  board::Scenario scenario = with_sensor();
  scenario.sensors[0].stuck_conversion = true;
  if (p.flipped != 0) scenario.flipped_slots = {kMarkSlots + kAddressAndConvert + p.flipped};
  board::Board b(scenario);
  with_driver(b, SUCCESS, [&] {
    float got = 0;
    const BusUse use = bus_use(b, [&] { got = Kal_DS1822B20_ReadTemp(kSensorText); });
    EXPECT_EQ(got, DS18XX_TEMP_ERROR);
    EXPECT_EQ(use.resets, 2u + 2u) << "the mark's two, the conversion's and the one after the poll";
    EXPECT_EQ(use.slots, kMarkSlots + kAddressAndConvert + 50000);
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, CompletionPoll,
                         ::testing::Values(Poll{"never_done", 0}, Poll{"one_flipped_slot", 49999}),
                         [](const auto& info) { return std::string(info.param.what); });

// Where a reading of a marked sensor puts its slots and its poll, relative to its start.
struct Reading {
  std::uint64_t first_slot;  // its Match ROM's first slot
  board::Ticks poll;         // the falling edge of its first poll slot
  std::uint64_t busy_slots;  // poll slots that read 0
  board::Ticks last_busy;    // the falling edge of the last of them
};

// Unplugs the sensor at a time and plugs it back a little later.
class PowerGlitch : private board::Timed {
 public:
  PowerGlitch(board::Board& b, board::Ticks at, board::Ticks length)
      : b_(b), scheduler_(b.parts().scheduler), back_(at + length) {
    scheduler_.wake(*this, at);
  }
  ~PowerGlitch() { scheduler_.cancel(*this); }

 private:
  void on_time(board::Ticks now) override {
    board::Ds18x20& sensor = b_.parts().onewire.sensor(0);
    if (now < back_) {
      sensor.detach();
      scheduler_.wake(*this, back_);
    } else {
      sensor.attach();
    }
  }
  board::Board& b_;
  board::Scheduler& scheduler_;
  board::Ticks back_;
};

// A fault put into the third of four readings: those that end its poll early, or make it look ended
// when no conversion ran, give the error value; those the poll rides out leave the reading good. The
// reading after it is good either way. (The second reading, alike, shows where its slots and poll lie.)
struct Mishap {
  const char* what;
  void (*arrange)(board::Board& b, test_board::LineDriver& line, std::unique_ptr<PowerGlitch>& glitch,
                  const Reading& r);
  float third;
  // The sensor's EEPROM holds the driver's usual mark (7E 80) before the first reading.
  bool eeprom_holds_mark = false;
  friend void PrintTo(const Mishap& m, std::ostream* out) { *out << m.what; }
};

// Writes TH, TL and the configuration into the sensor's scratchpad and copies them to its EEPROM, as a
// user may have done before.
void copy_to_eeprom(std::uint8_t th, std::uint8_t tl, std::uint8_t config) {
  const auto select = [] {
    Kal_OneWire_ResetSequenz();
    Kal_OneWire_WriteByte(0x55);
    for (const std::uint8_t byte : one_wire_rom_code) Kal_OneWire_WriteByte(byte);
  };
  ASSERT_EQ(Kal_OneWire_Str2RomCode(kSensorText), SUCCESS);
  select();
  for (const std::uint8_t byte : {std::uint8_t{0x4E}, th, tl, config}) Kal_OneWire_WriteByte(byte);
  select();
  Kal_OneWire_WriteByte(0x48);
  for (int slot = 0; slot < 1000 && Kal_OneWire_ReadBit() == Bit_RESET; ++slot) {
  }
  Kal_OneWire_ResetSequenz();
}

class Mishaps : public ::testing::TestWithParam<Mishap> {};

TEST_P(Mishaps, SpoilOnlyTheirReading) {
  board::Board b(with_sensor());
  test_board::LineDriver line(b);
  std::unique_ptr<PowerGlitch> glitch;
  with_driver(b, SUCCESS, [&] {
    if (GetParam().eeprom_holds_mark) {
      copy_to_eeprom(0x7E, 0x80, 0x7F);
      ASSERT_EQ(b.parts().onewire.sensor(0).eeprom(), (std::array<std::uint8_t, 3>{0x7E, 0x80, 0x7F}));
    }
    EXPECT_EQ(Kal_DS1822B20_ReadTemp(kSensorText), 21.5f) << "marks the sensor";
    const board::Ticks start = b.now();
    const std::uint64_t first_slot = b.counters().bus_slots + 1;
    std::vector<board::Ticks> poll_falls;
    bool watching = true;
    b.parts().onewire.bus().on_level_change([&](board::Ticks at, bool high) {
      if (watching && !high && b.counters().bus_slots + 1 >= first_slot + kAddressAndConvert)
        poll_falls.push_back(at);
    });
    EXPECT_EQ(Kal_DS1822B20_ReadTemp(kSensorText), 21.5f);
    watching = false;
    // The poll's slots, less the two of done, are those it read as busy.
    const std::uint64_t busy =
        b.counters().bus_slots + 1 - first_slot - kAddressAndConvert - 2 * kScratchpadRead - 2;
    ASSERT_GT(poll_falls.size(), busy);
    const board::Ticks shift = b.now() - start;
    const Reading next{b.counters().bus_slots + 1, poll_falls.front() + shift, busy,
                       poll_falls[busy - 1] + shift};
    GetParam().arrange(b, line, glitch, next);
    EXPECT_EQ(Kal_DS1822B20_ReadTemp(kSensorText), GetParam().third);
    EXPECT_EQ(Kal_DS1822B20_ReadTemp(kSensorText), 21.5f);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Mishaps,
    ::testing::Values(
        // The sensor restarts idle with its power-up scratchpad: +85 degrees and a valid CRC, but the
        // alarm limits of its EEPROM instead of the mark.
        Mishap{"power_glitch_in_the_poll",
               [](board::Board& b, test_board::LineDriver&, std::unique_ptr<PowerGlitch>& glitch,
                  const Reading& r) {
                 glitch = std::make_unique<PowerGlitch>(b, r.poll + board::us(2000), board::us(200));
               },
               DS18XX_TEMP_ERROR},
        // Late in the poll, once it has seen the conversion busy long enough: only the lost mark shows it,
        // also where the EEPROM already holds 7E 80 (the mark is then 7E 81).
        Mishap{"power_glitch_late_in_the_poll",
               [](board::Board& b, test_board::LineDriver&, std::unique_ptr<PowerGlitch>& glitch,
                  const Reading& r) {
                 glitch = std::make_unique<PowerGlitch>(b, r.last_busy - board::us(300), board::us(200));
               },
               DS18XX_TEMP_ERROR},
        Mishap{"power_glitch_late_in_the_poll_with_the_mark_in_the_eeprom",
               [](board::Board& b, test_board::LineDriver&, std::unique_ptr<PowerGlitch>& glitch,
                  const Reading& r) {
                 glitch = std::make_unique<PowerGlitch>(b, r.last_busy - board::us(300), board::us(200));
               },
               DS18XX_TEMP_ERROR, true},
        // Convert T arrives as 0x4C: the sensor answers nothing, the poll reads 1 at once.
        Mishap{"convert_command_lost",
               [](board::Board& b, test_board::LineDriver&, std::unique_ptr<PowerGlitch>&, const Reading& r) {
                 b.parts().onewire.bus().flip_slot(r.first_slot + 9 * 8 + 3);
               },
               DS18XX_TEMP_ERROR},
        // Held low long enough to reset the sensor, which then hears the poll as a ROM command and
        // falls silent while its conversion goes on.
        Mishap{"sensor_reset_in_the_poll",
               [](board::Board&, test_board::LineDriver& line, std::unique_ptr<PowerGlitch>&,
                  const Reading& r) { line.low(r.poll + board::us(1000), r.poll + board::us(1600)); },
               DS18XX_TEMP_ERROR},
        // A slot read as 1 while the sensor is busy: done needs two in a row, and a 0 after a 1 is no
        // status.
        Mishap{"one_poll_slot_flipped",
               [](board::Board& b, test_board::LineDriver&, std::unique_ptr<PowerGlitch>&, const Reading& r) {
                 b.parts().onewire.bus().flip_slot(r.first_slot + kAddressAndConvert + 5);
               },
               DS18XX_TEMP_ERROR},
        // The same in the last busy slot: the two 1s after it are the sensor's own.
        Mishap{"last_busy_slot_flipped",
               [](board::Board& b, test_board::LineDriver&, std::unique_ptr<PowerGlitch>&, const Reading& r) {
                 b.parts().onewire.bus().flip_slot(r.first_slot + kAddressAndConvert + r.busy_slots);
               },
               21.5f}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(ReadTransaction, SensorGoneInThePollEndsTheReadAtTheNextReset) {
  // Its conversion never ends, so the poll runs until the sensor goes; the released line then reads as
  // done, and the reset before the scratchpad read finds nobody.
  board::Scenario scenario = with_sensor();
  scenario.sensors[0].stuck_conversion = true;
  scenario.presence_changes = {{board::ms(60), false}};
  board::Board b(scenario);
  with_driver(b, SUCCESS, [&] {
    float got = 0;
    const BusUse use = bus_use(b, [&] { got = Kal_DS1822B20_ReadTemp(kSensorText); });
    EXPECT_EQ(got, DS18XX_TEMP_ERROR);
    EXPECT_EQ(use.resets, 4u) << "the mark's two, the conversion's, and the failed one, and nothing after it";
    EXPECT_LT(use.slots, kMarkSlots + kAddressAndConvert + 1000) << "the poll ended when the sensor went";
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

TEST(ReadTransaction, BitsFlippedInEitherScratchpadReadGiveTheErrorValue) {
  // A reading of a marked sensor ends with its two scratchpad reads; a first such reading tells how many
  // slots it takes. In each following one, bits of bytes 0 and 1 are flipped on the wire in one of the two
  // reads; ds_data_read keeps the first read's bytes as received. Bits 0, 3, 4 and 8 form the CRC-8's
  // polynomial: that read passes its CRC and every other check (4.0625 degrees), and only its
  // disagreement with the other read shows it.
  struct Case {
    const char* what;
    unsigned read;  // 1 or 2
    std::vector<unsigned> bits;
    bool crc_passes;
  };
  const Case cases[] = {
      {"one bit, first read", 1, {5}, false},
      {"one bit, second read", 2, {5}, false},
      {"four bits the CRC passes, first read", 1, {0, 3, 4, 8}, true},
      {"four bits the CRC passes, second read", 2, {0, 3, 4, 8}, true},
  };
  board::Board b(with_sensor());
  with_driver(b, SUCCESS, [&] {
    EXPECT_EQ(Kal_DS1822B20_ReadTemp(kSensorText), 21.5f);
    const std::uint64_t start = b.counters().bus_slots;
    EXPECT_EQ(Kal_DS1822B20_ReadTemp(kSensorText), 21.5f);
    const std::uint64_t length = b.counters().bus_slots - start;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const Scratchpad good = scratchpad();  // the mark alternates between TL 80 and 81 as it is planted anew
      const std::uint64_t end = b.counters().bus_slots + length;
      // The read's first data bit: after Match ROM, the eight ROM bytes and Read Scratchpad.
      const std::uint64_t data = end - (3 - c.read) * kScratchpadRead + (9 + 1) * 8 + 1;
      for (const unsigned bit : c.bits) b.parts().onewire.bus().flip_slot(data + bit);
      EXPECT_EQ(Kal_DS1822B20_ReadTemp(kSensorText), DS18XX_TEMP_ERROR);
      int bits_differing = 0;
      for (std::size_t i = 0; i < good.size(); ++i)
        bits_differing += std::popcount(unsigned(good[i] ^ ds_data_read[i]));
      EXPECT_EQ(bits_differing, c.read == 1 ? static_cast<int>(c.bits.size()) : 0);
      if (c.read == 1) {
        EXPECT_EQ(P_DS18XX_CheckScratchpad(0), c.crc_passes ? SUCCESS : ERROR) << "the first read on its own";
      }
      EXPECT_EQ(Kal_DS1822B20_ReadTemp(kSensorText), 21.5f) << "the next reading";
    }
  });
}

// Scratchpads that pass their CRC but that no sensor of the family sends: the bytes the datasheets fix,
// the sign copies of byte 1, and the range of -55..+125 degrees.
TEST(ReadTransaction, ScratchpadBreakingWhatTheDatasheetFixesGivesTheErrorValue) {
  struct Case {
    const char* what;
    Scratchpad bytes;  // bytes 0-7; the CRC goes into byte 8
    std::uint8_t typ;
    bool plausible;
  };
  const Case cases[] = {
      {"DS18B20 21.5", {0x58, 0x01, 0x7E, 0x80, 0x7F, 0xFF, 0x0C, 0x10}, 0, true},
      {"DS18B20 -55", {0x90, 0xFC, 0x7E, 0x80, 0x7F, 0xFF, 0x0C, 0x10}, 0, true},
      {"DS18B20 9 bit, 125 with undefined bits", {0xD7, 0x07, 0x7E, 0x80, 0x1F, 0xFF, 0x0C, 0x10}, 0, true},
      {"configuration bit 7", {0x58, 0x01, 0x7E, 0x80, 0xFF, 0xFF, 0x0C, 0x10}, 0, false},
      {"configuration bit 0", {0x58, 0x01, 0x7E, 0x80, 0x7E, 0xFF, 0x0C, 0x10}, 0, false},
      {"byte 5", {0x58, 0x01, 0x7E, 0x80, 0x7F, 0xFE, 0x0C, 0x10}, 0, false},
      {"byte 7", {0x58, 0x01, 0x7E, 0x80, 0x7F, 0xFF, 0x0C, 0x08}, 0, false},
      {"sign copies differ", {0x58, 0x09, 0x7E, 0x80, 0x7F, 0xFF, 0x0C, 0x10}, 0, false},
      {"-110 degrees", {0x20, 0xF9, 0x7E, 0x80, 0x7F, 0xFF, 0x0C, 0x10}, 0, false},
      {"125.0625 degrees", {0xD1, 0x07, 0x7E, 0x80, 0x7F, 0xFF, 0x0C, 0x10}, 0, false},
      {"DS18S20 85", {0xAA, 0x00, 0x7E, 0x80, 0xFF, 0xFF, 0x0C, 0x10}, 1, true},
      {"DS18S20 byte 4", {0xAA, 0x00, 0x7E, 0x80, 0x7F, 0xFF, 0x0C, 0x10}, 1, false},
      {"DS18S20 byte 1", {0xAA, 0x01, 0x7E, 0x80, 0xFF, 0xFF, 0x0C, 0x10}, 1, false},
      {"DS18S20 -60 degrees", {0x88, 0xFF, 0x7E, 0x80, 0xFF, 0xFF, 0x0C, 0x10}, 1, false},
  };
  for (const Case& c : cases) {
    Scratchpad bytes = c.bytes;
    bytes[8] = Kal_OneWire_Crc8(bytes.data(), 8);
    std::memcpy(ds_data_read, bytes.data(), bytes.size());
    EXPECT_EQ(P_DS18XX_CheckScratchpad(c.typ) == SUCCESS, c.plausible) << c.what;
  }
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
  // At a tenth of their length conversions still take 9 ms or more at 9 bits, as long as the read
  // wants to see a sensor busy.
  board::Scenario scenario = with_sensor(Family::DS18B20, kDS18B20, 21.3);
  scenario.conversion_scale = 0.1;
  board::Board b(scenario);
  with_driver(b, SUCCESS, [&] {
    for (const Setting& s : settings) {
      EXPECT_EQ(Kal_DS1822B20_SetResolution(kDS18B20, s.bit), SUCCESS) << +s.bit;
      const float reading = Kal_DS1822B20_ReadTemp(kDS18B20);
      // The reading marked the scratchpad's alarm limits and kept the configuration.
      EXPECT_EQ(ds_data_read[2], 0x7E) << +s.bit;
      EXPECT_EQ(ds_data_read[3], 0x80) << +s.bit;
      EXPECT_EQ(ds_data_read[4], s.conf_reg) << +s.bit;
      EXPECT_EQ(std::fmod(reading, s.step), 0.0f) << +s.bit << ": " << reading;
      EXPECT_NEAR(reading, 21.3f, s.step) << +s.bit;
    }
  });
}

TEST(Resolution, WriteResolutionCopiesToTheSensorAndWaitsForIt) {
  board::Scenario scenario = with_sensor();
  scenario.conversion_scale = 0.1;  // 10 bits: 18.75 ms, as long as the read wants to see a sensor busy
  board::Board b(scenario);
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

TEST(Resolution, WriteResolutionFailsOnALineHeldLowInItsPoll) {
  // The line is held low from the copy's Match ROM on: the first poll slot ends with the line still low,
  // which no sensor does.
  board::Board b(with_sensor());
  test_board::LineDriver driver(b);
  with_driver(b, SUCCESS, [&] {
    driver.low(b.now() + board::ms(15), board::kNever);
    const BusUse use = bus_use(b, [] { EXPECT_EQ(Kal_DS1822B20_WriteResolution(kSensorText, 10), ERROR); });
    EXPECT_EQ(use.resets, 4u) << "set: address and close; copy: address and close";
    EXPECT_EQ(use.slots, kSetResolutionSlots + 9 * 8 + 8 + 1);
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
                      Transaction{"read_temperature", 6,
                                  [] { return Kal_DS1822B20_ReadTemp(kSensorText) == 21.5f; }},
                      Transaction{"set_resolution", 2,
                                  [] { return Kal_DS1822B20_SetResolution(kSensorText, 12) == SUCCESS; }},
                      Transaction{"write_resolution", 4,
                                  [] { return Kal_DS1822B20_WriteResolution(kSensorText, 12) == SUCCESS; }}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
