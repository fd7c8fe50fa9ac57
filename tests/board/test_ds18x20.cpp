/*
 * Checks the simulated temperature sensors at the wire: register contents, pulse and slot timing,
 * conversion, EEPROM, power and command handling. Most cases build a scenario, put it on a board
 * with a scripted master and compare what comes back with fixed words, recorded level changes or
 * the master's clock. Rigs are built anew for most cases, since a device keeps its scratchpad and
 * EEPROM from one transaction to the next. The line has no capacitance, so edges can be compared
 * to the tick.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "board/onewire/ds18x20.h"
#include "scripted_master.h"

namespace board::test {
namespace {

constexpr Family kFamilies[] = {Family::DS18B20, Family::DS1822, Family::DS18S20};
constexpr SlotTiming kTimings[] = {SlotTiming::Typical, SlotTiming::Earliest, SlotTiming::Latest};

// A CRC taken over data followed by its own CRC byte comes to 0, so all nine bytes go in and no
// separate comparison is needed.
bool crc_ok(const Scratchpad& bytes) { return crc8(bytes.data(), bytes.size()) == 0; }

// Temperature register (bytes 0 and 1) after a conversion at `celsius`.
std::uint16_t converted_word(Family family, double celsius) {
  Scenario scenario = one_sensor(family, celsius);
  // Scaled by 0.01, a 750 ms conversion takes 7.5 ms, which is about 107 read slots of 70 µs to
  // poll in place of some 10,700.
  scenario.conversion_scale = 0.01;
  Rig rig(scenario);
  convert(rig.master);
  const Scratchpad bytes = read_scratchpad(rig.master);
  EXPECT_TRUE(crc_ok(bytes));
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

TEST(Ds18x20, TemperatureWordsOfTheDatasheetTables) {
  const struct {
    double celsius;
    std::uint16_t word;
  } twelve_bit[] = {
      {125, 0x07D0},   {85, 0x0550},    {25.0625, 0x0191},  {10.125, 0x00A2},   {0.5, 0x0008},
      {0, 0x0000},     {-0.5, 0xFFF8},  {-10.125, 0xFF5E},  {-25.0625, 0xFE6F}, {-55, 0xFC90},
      {25.03, 0x0190}, {25.04, 0x0191}, {-0.03125, 0xFFFF},  // nearest 1/16, halves away from zero
      {130, 0x07D0},   {-60, 0xFC90},                        // clamped to the sensor's range
  };
  for (const Family family : {Family::DS18B20, Family::DS1822})
    for (const auto& c : twelve_bit) EXPECT_EQ(converted_word(family, c.celsius), c.word) << c.celsius;

  const struct {
    double celsius;
    std::uint16_t word;
  } half_degree[] = {
      {85, 0x00AA},   {25, 0x0032},     {0.5, 0x0001},   {0, 0x0000},
      {-0.5, 0xFFFF}, {-25, 0xFFCE},    {-55, 0xFF92},   {125, 0x00FA},
      {0.25, 0x0001}, {0.1875, 0x0000}, {-0.25, 0x0000}, {-0.3125, 0xFFFF},  // nearest half, up
  };
  for (const auto& c : half_degree)
    EXPECT_EQ(converted_word(Family::DS18S20, c.celsius), c.word) << c.celsius;
}

// For 25.0625 the register rounds to 50 halves, temp_read is 25 and the count in byte 6 has to be
// 11: 25 - 0.25 + 5/16 = 25.0625. The inputs are multiples of 1/16, which a double holds exactly,
// so plain equality works.
TEST(Ds18x20, Ds18s20CountRemainGivesBackTheSixteenthsByThePublishedFormula) {
  for (const double celsius :
       {25.0625, 24.9375, 25.75, 25.8125, 25.25, -10.125, -0.0625, -0.75, 85.0, -55.0, 125.0}) {
    Scenario scenario = one_sensor(Family::DS18S20, celsius);
    scenario.conversion_scale = 0.01;
    Rig rig(scenario);
    convert(rig.master);
    const Scratchpad bytes = read_scratchpad(rig.master);
    const auto reg = static_cast<std::int16_t>(bytes[0] | bytes[1] << 8);
    // Integer division rounds toward zero, so negative values need the extra 1 to round down as
    // dropping bit 0 does: -1 gives -1, not 0.
    const int temp_read = reg >= 0 ? reg / 2 : -((-reg + 1) / 2);  // bit 0 truncated
    ASSERT_EQ(bytes[7], 0x10);
    ASSERT_GE(bytes[6], 1);
    ASSERT_LE(bytes[6], 16);
    EXPECT_EQ(temp_read - 0.25 + (16.0 - bytes[6]) / 16.0, celsius);
  }
}

struct Edge {
  Ticks at;
  bool high;
};

// After the release the line is low from 30 to 150 µs, 15 to 75 µs or 60 to 300 µs, so the
// master's sample at 70 µs falls inside the pulse for the three timings.
TEST(Ds18x20, PresencePulseWindows) {
  const struct {
    SlotTiming timing;
    Ticks wait, length;
  } cases[] = {
      {SlotTiming::Typical, us(30), us(120)},
      {SlotTiming::Earliest, us(15), us(60)},
      {SlotTiming::Latest, us(60), us(240)},
  };
  for (const auto& c : cases) {
    Rig rig(one_sensor(Family::DS18B20, 21.5, c.timing));
    std::vector<Edge> edges;
    rig.network.bus().on_level_change([&](Ticks at, bool high) { edges.push_back({at, high}); });
    EXPECT_TRUE(rig.master.reset());
    // master fall, master release, presence fall, presence rise
    ASSERT_EQ(edges.size(), 4u);
    const Ticks release = edges[1].at;
    EXPECT_EQ(release - edges[0].at, us(480));
    EXPECT_EQ(edges[2].at - release, c.wait);
    EXPECT_EQ(edges[3].at - edges[2].at, c.length);
  }
}

// One microsecond decides: 479 µs low is no reset, 480 µs is. The second call also shows that the
// failed attempt leaves the device ready for a proper reset.
TEST(Ds18x20, NoPresenceBeforeAResetOfFullLength) {
  Rig rig(one_sensor(Family::DS18B20));
  rig.master.timing.reset_low = us(479);
  EXPECT_FALSE(rig.master.reset());
  rig.master.timing.reset_low = us(480);
  EXPECT_TRUE(rig.master.reset());
}

// A write slot holding the line low just short of the sampling point reads as 1, just past it as 0.
TEST(Ds18x20, WriteSlotsAreSampledAtTheSelectedPointOfTheWindow) {
  for (const SlotTiming timing : kTimings) {
    Rig rig(one_sensor(Family::DS18B20, 21.5, timing));
    const Ticks sample = sensor_timing(timing).write_sample;
    ScriptedMaster& master = rig.master;
    master.address(nullptr, 0x4E);
    // With the typical sampling point of 30 µs the slots are low for 29 µs, giving TH eight ones,
    // then for 31 µs, giving TL eight zeros.
    for (const Ticks low : {sample - us(1), sample + us(1)}) {
      master.timing.write0_low = master.timing.write1_low = low;
      master.timing.write0_rest = master.timing.write1_rest = us(80) - low;
      master.write_byte(0x00);  // every slot the same length: the data bit does not matter
    }
    master.timing = {};
    master.write_byte(0x7F);
    const Scratchpad bytes = read_scratchpad(master);
    EXPECT_EQ(bytes[2], 0xFF) << "TH";
    EXPECT_EQ(bytes[3], 0x00) << "TL";
  }
}

// The hold is measured from the master's falling edge, and the master samples 6 + 9 = 15 µs after
// that edge. The earliest device holds one tick longer, just enough for the sample to find the
// line low.
TEST(Ds18x20, ReadZeroIsHeldForTheSelectedTimeAndTheRecommendedMasterReadsIt) {
  const struct {
    SlotTiming timing;
    Ticks hold;
  } cases[] = {
      {SlotTiming::Typical, us(30)}, {SlotTiming::Earliest, us(15) + 1}, {SlotTiming::Latest, us(60)}};
  for (const auto& c : cases) {
    Rig rig(one_sensor(Family::DS18B20, 21.5, c.timing));
    rig.master.address(nullptr, 0xBE);
    std::vector<Edge> edges;
    rig.network.bus().on_level_change([&](Ticks at, bool high) { edges.push_back({at, high}); });
    EXPECT_EQ(rig.master.read_byte(), 0x50);  // +85 °C: bit 0 is a 0
    ASSERT_GE(edges.size(), 2u);
    EXPECT_EQ(edges[1].at - edges[0].at, c.hold);
    EXPECT_EQ(rig.master.read_byte(), 0x05);
  }
}

// Bits 5 and 6 of the configuration byte choose 9 to 12 bits, and each extra bit doubles the time:
// 93.75, 187.5, 375, 750 ms. The DS18S20 has no such setting and takes 750 ms. With a scale of 0
// the first read slot already answers 1.
TEST(Ds18x20, ConversionTimePerResolutionScaled) {
  const struct {
    Family family;
    std::uint8_t config;
    double scale;
    Ticks time;
  } cases[] = {
      {Family::DS18B20, 0x1F, 1, us(93'750)},  {Family::DS18B20, 0x3F, 1, us(187'500)},
      {Family::DS1822, 0x5F, 1, us(375'000)},  {Family::DS18B20, 0x7F, 1, us(750'000)},
      {Family::DS18S20, 0xFF, 1, us(750'000)}, {Family::DS18B20, 0x7F, 0.5, us(375'000)},
      {Family::DS18B20, 0x1F, 0, 0},
  };
  for (const auto& c : cases) {
    Scenario scenario = one_sensor(c.family, 25.0625);
    scenario.conversion_scale = c.scale;
    Rig rig(scenario);
    ScriptedMaster& master = rig.master;
    write_scratchpad(master, {0x4B, 0x46, c.config});
    const ConversionSeen seen = timed_conversion(master);
    EXPECT_TRUE(seen.took(c.time)) << "done by " << seen.first_done << ", expected " << c.time;
    // At 9 to 11 bits the undefined low bits keep their 12-bit values.
    const Scratchpad bytes = read_scratchpad(master);
    if (c.family != Family::DS18S20) {
      EXPECT_EQ(bytes[0] | bytes[1] << 8, 0x0191);
    }
    EXPECT_EQ(bytes[4], c.config);
  }
}

TEST(Ds18x20, TemperatureIsTakenWhenTheConversionStarts) {
  Scenario scenario = one_sensor(Family::DS18B20);
  scenario.sensors[0].temperature = {{0, 0.0}, {seconds(10), 100.0}};  // 10 °C per second
  Rig rig(scenario);
  rig.master.wait(ms(1000));
  rig.master.address(nullptr, 0x44);
  // The command takes a 960 µs reset and sixteen 70 µs slots, so the conversion starts about 1.002
  // s into the run, at 10.02 °C; a sample taken 750 ms later would give about 17.5 °C.
  const Ticks started = rig.master.now() - us(40);
  rig.master.poll(1'000'000);
  const Scratchpad bytes = read_scratchpad(rig.master);
  EXPECT_EQ(static_cast<std::int16_t>(bytes[0] | bytes[1] << 8),
            quantise(10.0 * static_cast<double>(started) / kTicksPerSecond));
}

// The point at 3250 ms is a quarter of the way from 30 down to -10, hence 20; times before the
// first point or after the last take that point's value.
TEST(Ds18x20, TemperatureProfileIsLinearBetweenPointsAndHeldOutside) {
  const std::vector<TemperaturePoint> profile{{seconds(1), 10}, {seconds(3), 30}, {seconds(4), -10}};
  const struct {
    Ticks at;
    double celsius;
  } cases[] = {{0, 10},          {seconds(1), 10}, {seconds(2), 20},  {ms(2500), 25},
               {seconds(3), 30}, {ms(3250), 20},   {seconds(4), -10}, {seconds(100), -10}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(temperature_at(profile, c.at), c.celsius) << c.at;
}

TEST(Ds18x20, EepromCopyAndRecall) {
  for (const Family family : kFamilies) {
    const bool has_config = family != Family::DS18S20;
    Rig rig(one_sensor(family));
    ScriptedMaster& master = rig.master;
    Ds18x20& sensor = rig.network.sensor(0);
    const std::uint8_t config = has_config ? 0x1F : 0xFF;

    write_scratchpad(master, {0x12, 0xF0, 0x1F});
    Scratchpad bytes = read_scratchpad(master);
    EXPECT_EQ(bytes[2], 0x12);
    EXPECT_EQ(bytes[3], 0xF0);
    EXPECT_EQ(bytes[4], config);  // a DS18S20 takes TH and TL only
    EXPECT_TRUE(crc_ok(bytes));
    EXPECT_EQ(sensor.eeprom()[0], 0x4B);

    master.address(nullptr, 0x48);  // Copy Scratchpad: busy for 10 ms
    const Ticks started = master.now() - us(40);
    const unsigned slots = master.poll(1'000'000);
    // Ten milliseconds are about 143 read slots of 70 µs. The upper bound allows two slots,
    // because the copy may end just after a slot has begun and the next one still has to run to
    // its end.
    EXPECT_GE(master.now() - started, ms(10));
    EXPECT_LT(master.now() - started, ms(10) + us(140));
    EXPECT_GT(slots, 100u);
    EXPECT_EQ(sensor.eeprom(), (std::array<std::uint8_t, 3>{0x12, 0xF0, config}));

    // Other values go into the scratchpad first, so the old ones can come back only from the
    // EEPROM, here by the recall and below by detaching and attaching the sensor.
    write_scratchpad(master, {0x55, 0x66, 0x7F});
    master.address(nullptr, 0xB8);  // Recall E²
    EXPECT_EQ(master.poll(10), 1u);
    bytes = read_scratchpad(master);
    EXPECT_EQ(bytes[2], 0x12);
    EXPECT_EQ(bytes[3], 0xF0);
    EXPECT_EQ(bytes[4], config);

    write_scratchpad(master, {0x55, 0x66, 0x7F});
    sensor.detach();
    sensor.attach();
    bytes = read_scratchpad(master);
    EXPECT_EQ(bytes[2], 0x12);
    EXPECT_EQ(bytes[3], 0xF0);
    EXPECT_EQ(bytes[4], config);
  }
}

TEST(Ds18x20, ReadScratchpadSendsOnesPastTheNinthByteAndStopsAtAReset) {
  Rig rig(one_sensor(Family::DS18B20));
  ScriptedMaster& master = rig.master;
  master.address(nullptr, 0xBE);
  const std::vector<std::uint8_t> bytes = master.read(12);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0x1C, 0xFF,
                                              0xFF, 0xFF}));

  // A reset after two of the nine bytes ends the sending: the Read ROM that follows is answered
  // with the family code 0x28, not with more of the scratchpad.
  master.address(nullptr, 0xBE);
  EXPECT_EQ(master.read(2), (std::vector<std::uint8_t>{0x50, 0x05}));
  ASSERT_TRUE(master.reset());
  master.write_byte(0x33);
  EXPECT_EQ(master.read_byte(), 0x28);
}

TEST(Ds18x20, ReadPowerSupplyAnswersHowTheSensorIsPowered) {
  for (const bool parasite : {false, true}) {
    Scenario scenario = one_sensor(Family::DS1822);
    scenario.sensors[0].parasite = parasite;
    Rig rig(scenario);
    rig.master.address(nullptr, 0xB4);
    EXPECT_EQ(rig.master.read_bit(), !parasite) << (parasite ? "parasite" : "external supply");
  }
}

// A parasite-powered sensor converts only while the master's strong pull-up holds the line from at most
// 10 µs after the command (its longest slot) to the end of the conversion; otherwise the scratchpad keeps
// its +85 °C.
TEST(Ds18x20, ParasitePowerNeedsTheStrongPullUpThroughTheConversion) {
  constexpr std::uint8_t kConvertT = 0x44;
  constexpr Ticks kConversion = us(7'500);  // 750 ms scaled by 0.01
  const struct {
    const char* what;
    Ticks pullup_after;  // from the end of the command's last slot; kNever: none
    Ticks pullup_for;
    std::uint8_t temperature_lsb;
  } cases[] = {
      {"strong pull-up at once, for the whole conversion", 0, kConversion, 0x58},
      {"strong pull-up just in time", us(60), kConversion, 0x58},
      {"strong pull-up too late", us(61), kConversion, 0x50},
      {"strong pull-up withdrawn early", 0, kConversion / 2, 0x50},
      {"no strong pull-up, read slots polled", kNever, 0, 0x50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario scenario = one_sensor(Family::DS18B20, 21.5);
    scenario.sensors[0].parasite = true;
    scenario.conversion_scale = 0.01;
    Rig rig(scenario);
    // The command's last slot, a 0, fell 70 µs before this returns: the pull-up is due 120 + 10 µs after.
    rig.master.address(nullptr, kConvertT);
    if (c.pullup_after == kNever) {
      EXPECT_EQ(rig.master.poll(1000), 1u) << "read slots are left alone: done at once";
      rig.master.wait(kConversion);
    } else {
      // The last slot began 70 µs before this wait, so a wait of 60 µs ends at 130 µs, the last
      // permitted moment, and one of 61 µs is too late.
      rig.master.wait(c.pullup_after);
      rig.network.bus().master_drive_high(true);
      rig.master.wait(c.pullup_for);
      rig.network.bus().master_drive_high(false);
      // Waiting a further conversion time leaves room for a conversion that wrongly went on to
      // finish and change the low byte from 0x50 to 0x58.
      rig.master.wait(kConversion);
    }
    EXPECT_EQ(read_scratchpad(rig.master)[0], c.temperature_lsb) << "21.5 °C is 0x0158, +85 °C 0x0550";
  }
}

// The 0xBE after an unknown ROM command has to be ignored: nothing pulls the line low, so both
// bytes read 0xFF. The reset made by read_scratchpad then brings the device back, with the 0x50 of
// its power-on temperature.
TEST(Ds18x20, UnknownCommandsLeaveTheDeviceSilentUntilTheNextReset) {
  for (const std::uint8_t rom_command : {0x00, 0x0F, 0xA5}) {
    Rig rig(one_sensor(Family::DS18B20));
    ASSERT_TRUE(rig.master.reset());
    rig.master.write_byte(rom_command);
    rig.master.write_byte(0xBE);
    EXPECT_EQ(rig.master.read(2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
    EXPECT_EQ(read_scratchpad(rig.master)[0], 0x50);
  }
  Rig rig(one_sensor(Family::DS18B20));
  rig.master.address(nullptr, 0x99);
  EXPECT_EQ(rig.master.read_byte(), 0xFF);
}

// A profile has to be non-empty, in time order and free of NaN. A valid profile is put back before
// the last two calls, so that their fourth argument, -1 or NaN, is the one thing wrong.
TEST(Ds18x20, BadSpecsAreRefused) {
  Scheduler scheduler;
  OneWireBus bus(scheduler);
  SensorSpec setup;
  setup.temperature.clear();
  EXPECT_THROW(Ds18x20(scheduler, bus, setup), ScenarioError);
  setup.temperature = {{seconds(2), 20}, {seconds(1), 21}};
  EXPECT_THROW(Ds18x20(scheduler, bus, setup), ScenarioError);
  setup.temperature = {{0, std::nan("")}};
  EXPECT_THROW(Ds18x20(scheduler, bus, setup), ScenarioError);
  setup.temperature = {{0, 20}};
  EXPECT_THROW(Ds18x20(scheduler, bus, setup, -1), ScenarioError);
  EXPECT_THROW(Ds18x20(scheduler, bus, setup, std::nan("")), ScenarioError);
}

}  // namespace
}  // namespace board::test
