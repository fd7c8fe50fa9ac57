// Setting a sensor's resolution, in its scratchpad and copied to its EEPROM, and how those
// transactions fail.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>

#include "board/onewire/ds18x20.h"
#include "ds18xx_driver.h"
#include "kal_lib/stm32_kal_ds18xx.h"
#include "kal_lib/stm32_kal_onewire.h"

namespace {

using board::Family;
using test_board::bus_use;
using test_board::BusUse;
using test_board::kDS18B20;
using test_board::kSensorText;
using test_board::with_driver;
using test_board::with_sensor;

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

}  // namespace
