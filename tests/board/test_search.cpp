/*
 * Checks how sensors sharing one wire are found and addressed, seen from the master's side. A
 * scenario lists the sensors, a rig built from it puts them on a bus with a scripted master, and
 * each test sends ROM commands through that master and compares the answers with the codes held in
 * the sensors' own setup. Search results are sorted before comparing, since the order in which the
 * search meets devices is not that of the scenario. The alarm test also depends on order: limits
 * are written first and judged only by a conversion after them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "scripted_master.h"

namespace board::test {
namespace {

// ROM codes that share long prefixes and differ in the first and last bits, so that the search has to
// branch at many depths; with every slot timing on the same bus.
Scenario crowd() {
  // Codes travel lowest bit first, after the family byte. Serials 0 and 1 therefore part at the
  // first serial bit, and 0 and 0x800000000000 only at the last one.
  Scenario scenario;
  const struct {
    Family family;
    std::uint64_t serial;
    SlotTiming timing;
  } sensors[] = {
      {Family::DS18B20, 0x000000000001, SlotTiming::Typical},
      {Family::DS18B20, 0x000000000000, SlotTiming::Earliest},
      {Family::DS18B20, 0x800000000000, SlotTiming::Latest},
      {Family::DS1822, 0x000000000001, SlotTiming::Typical},
      {Family::DS18S20, 0x123456789ABC, SlotTiming::Latest},
      {Family::DS18S20, 0x123456789ABD, SlotTiming::Earliest},
  };
  for (const auto& s : sensors)
    scenario.sensors.push_back(
        {.family = s.family, .rom = make_rom(s.family, s.serial), .timing = sensor_timing(s.timing)});
  return scenario;
}

// Takes a copy and keeps duplicates, so a device reported twice still makes a comparison fail.
std::vector<RomCode> sorted(std::vector<RomCode> roms) {
  std::sort(roms.begin(), roms.end());
  return roms;
}

// Turns scenario positions into the sorted codes that a search result can be compared with
// directly.
std::vector<RomCode> roms_of(OneWireNetwork& network, const std::vector<std::size_t>& indices) {
  std::vector<RomCode> roms;
  for (const std::size_t i : indices) roms.push_back(network.sensor(i).setup().rom);
  return sorted(roms);
}

TEST(Search, FindsEveryRomCodeOnTheBus) {
  Rig rig(crowd());
  EXPECT_EQ(sorted(search(rig.master, 0xF0)), roms_of(rig.network, {0, 1, 2, 3, 4, 5}));
  // Devices that took part and lost, and the winner, all wait for the next reset: a second search agrees.
  EXPECT_EQ(sorted(search(rig.master, 0xF0)), roms_of(rig.network, {0, 1, 2, 3, 4, 5}));
}

TEST(Search, FindsALoneDeviceAndNothingOnAnEmptyBus) {
  Scenario one = one_sensor(Family::DS1822);
  Rig rig(one);
  EXPECT_EQ(search(rig.master, 0xF0), std::vector<RomCode>{one.sensors[0].rom});
  // With no sensor nobody answers, and the search must come back with an empty list instead of a
  // code made of the idle line's ones.
  Rig empty(Scenario{});
  EXPECT_TRUE(search(empty.master, 0xF0).empty());
}

TEST(MatchRom, AddressesOneDeviceAmongMany) {
  Rig rig(crowd());
  // All writes are done before the first read. Had a device taken a write meant for another, a
  // later index would have replaced its own and the check of byte 2 below would fail.
  for (std::size_t i = 0; i < rig.network.sensor_count(); ++i) {
    const RomCode rom = rig.network.sensor(i).setup().rom;
    write_scratchpad(rig.master, {static_cast<std::uint8_t>(i), 0x00, 0x7F}, &rom);
  }
  for (std::size_t i = 0; i < rig.network.sensor_count(); ++i) {
    const RomCode rom = rig.network.sensor(i).setup().rom;
    const Scratchpad bytes = read_scratchpad(rig.master, &rom);
    EXPECT_EQ(bytes[2], i);
    // The CRC run over the data together with its own CRC byte gives 0 when they agree.
    EXPECT_EQ(crc8(bytes.data(), bytes.size()), 0);
  }
  // Serial 2 is on no device, so after the match all stay silent and the released line reads as
  // ones.
  const RomCode nobody = make_rom(Family::DS18B20, 0x000000000002);
  Scratchpad ones;
  ones.fill(0xFF);
  EXPECT_EQ(read_scratchpad(rig.master, &nobody), ones);
}

// TH 30, TL -5: the flag compares the signed whole degrees (rounded down) of the last conversion.
TEST(AlarmSearch, FindsTheDevicesWhoseLastConversionLeftTheLimits) {
  // A value equal to a limit counts as an alarm: 30 does, while 29.9375 rounds down to 29 and does
  // not. Below zero, -4.9375 rounds down to -5 and alarms, but -4 stays inside.
  const struct {
    Family family;
    double celsius;
    bool alarm;
  } cases[] = {
      {Family::DS18B20, 35, true},       {Family::DS18B20, 20, false},  {Family::DS18B20, 30, true},
      {Family::DS18B20, 29.9375, false}, {Family::DS18B20, -5.5, true}, {Family::DS1822, -4.9375, true},
      {Family::DS1822, -4, false},       {Family::DS18S20, 30, true},   {Family::DS18S20, 29.5, false},
      {Family::DS18S20, -4.5, true},     {Family::DS18S20, -4, false},
  };
  Scenario scenario;
  scenario.conversion_scale = 0.01;
  std::uint64_t serial = 1;
  for (const auto& c : cases)
    scenario.sensors.push_back(
        {.family = c.family, .rom = make_rom(c.family, serial++), .temperature = {{0, c.celsius}}});
  Rig rig(scenario);
  // No ROM code is given, so this one write sets the same limits in every sensor.
  write_scratchpad(rig.master, {30, static_cast<std::uint8_t>(-5), 0x7F});
  EXPECT_TRUE(search(rig.master, 0xEC).empty()) << "no conversion yet";

  convert(rig.master);
  std::vector<std::size_t> alarming;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].alarm) alarming.push_back(i);
    EXPECT_EQ(rig.network.sensor(i).alarm(), cases[i].alarm) << cases[i].celsius;
  }
  EXPECT_EQ(sorted(search(rig.master, 0xEC)), roms_of(rig.network, alarming));

  // New limits count from the next conversion on.
  write_scratchpad(rig.master, {127, static_cast<std::uint8_t>(-128), 0x7F});
  // The flags still come from the old conversion, so the same devices answer although none of
  // their temperatures is outside 127 and -128.
  EXPECT_EQ(sorted(search(rig.master, 0xEC)), roms_of(rig.network, alarming));
  convert(rig.master);
  EXPECT_TRUE(search(rig.master, 0xEC).empty());
}

TEST(ReadRom, AllDevicesAnswerAtOnceAsTheWiredAnd) {
  Scenario scenario;
  scenario.sensors.push_back({.family = Family::DS18B20, .rom = make_rom(Family::DS18B20, 0x0F)});
  scenario.sensors.push_back({.family = Family::DS18B20, .rom = make_rom(Family::DS18B20, 0xF0)});
  Rig rig(scenario);
  ASSERT_TRUE(rig.master.reset());
  rig.master.write_byte(0x33);
  const std::vector<std::uint8_t> rom = rig.master.read(8);
  const RomCode& a = scenario.sensors[0].rom;
  const RomCode& b = scenario.sensors[1].rom;
  // A 0 from either device pulls the line low, so the master sees the AND of both codes. The
  // serials 0x0F and 0xF0 share no bit and read as 0x00, while the common family byte comes
  // through unchanged.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rom[i], a[i] & b[i]);
}

}  // namespace
}  // namespace board::test
