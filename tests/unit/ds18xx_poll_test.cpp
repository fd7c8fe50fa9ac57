// The read transaction's completion poll: how long it waits for a conversion, and faults in it (the
// sensor losing power or reset, a command lost, slots flipped, the sensor gone) that spoil only their
// reading.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "board/onewire/ds18x20.h"
#include "ds18xx_driver.h"
#include "kal_lib/stm32_kal_ds18xx.h"
#include "kal_lib/stm32_kal_onewire.h"

namespace {

using test_board::bus_use;
using test_board::BusUse;
using test_board::kAddressAndConvert;
using test_board::kMarkSlots;
using test_board::kScratchpadRead;
using test_board::kSensorText;
using test_board::with_driver;
using test_board::with_sensor;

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

INSTANTIATE_TEST_SUITE_P(, CompletionPoll,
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
    , Mishaps,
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
        Mishap{"power_glitch_late_in_the_poll_mark_in_eeprom",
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

}  // namespace
