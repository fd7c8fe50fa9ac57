#include <gtest/gtest.h>

#include <vector>

#include "scripted_master.h"

namespace board::test {
namespace {

struct Edge {
  Ticks at;
  bool high;
  bool operator==(const Edge&) const = default;
};

Scenario two_sensors() {
  Scenario scenario;
  scenario.conversion_scale = 0.001;
  scenario.bus_capacitance_farads = 0;  // edges exactly where the parties make them
  for (const std::uint64_t serial : {1, 2})
    scenario.sensors.push_back({.family = Family::DS18B20, .rom = make_rom(Family::DS18B20, serial)});
  return scenario;
}

void wait_until(ScriptedMaster& master, Ticks at) { master.wait(at - master.now()); }

TEST(PresenceChange, DetachedSensorsAreAbsentAndComeBackInTheirPowerUpState) {
  const struct {
    int sensor;
    std::vector<std::size_t> present_while_detached;
  } cases[] = {{-1, {}}, {0, {1}}, {1, {0}}};
  for (const auto& c : cases) {
    Scenario scenario = two_sensors();
    scenario.presence_changes = {{ms(20), false, c.sensor}, {ms(40), true, c.sensor}};
    Rig rig(scenario);
    convert(rig.master);
    ASSERT_EQ(read_scratchpad(rig.master)[0], 0x58);  // 21.5 °C, no longer the power-up 85 °C

    wait_until(rig.master, ms(25));
    std::vector<RomCode> present;
    for (const std::size_t i : c.present_while_detached) present.push_back(scenario.sensors[i].rom);
    EXPECT_EQ(search(rig.master, 0xF0), present);
    EXPECT_EQ(rig.master.reset(), !present.empty());

    wait_until(rig.master, ms(45));
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(read_scratchpad(rig.master, &scenario.sensors[i].rom)[0],
                c.sensor == -1 || c.sensor == static_cast<int>(i) ? 0x50 : 0x58)
          << i;
    }
  }
}

TEST(PresenceChange, ASensorMayJoinLater) {
  Scenario scenario = one_sensor(Family::DS18S20);
  scenario.sensors[0].attached_at_start = false;
  scenario.presence_changes = {{ms(5), true}};
  Rig rig(scenario);
  EXPECT_FALSE(rig.master.reset());
  wait_until(rig.master, ms(5));
  EXPECT_TRUE(rig.master.reset());
}

TEST(PresenceChange, ANonExistentSensorIsRefused) {
  Scenario scenario = two_sensors();
  scenario.presence_changes = {{ms(5), false, 2}};
  EXPECT_THROW(Board{scenario}, ScenarioError);
}

TEST(LineHeldLow, NothingAnswersWhileHeldAndTheReleaseResetsTheDevices) {
  Scenario scenario = two_sensors();
  scenario.line_held_low = {{ms(5), ms(2)}, {us(6500), us(1500)}};  // overlapping: low from 5 to 8 ms
  Rig rig(scenario);
  std::vector<Edge> edges;
  rig.network.bus().on_level_change([&](Ticks at, bool high) { edges.push_back({at, high}); });
  wait_until(rig.master, ms(5));
  EXPECT_FALSE(rig.network.bus().level());
  EXPECT_FALSE(rig.master.reset());
  EXPECT_EQ(rig.network.bus().resets(), 1u);
  EXPECT_EQ(search(rig.master, 0xF0), std::vector<RomCode>{});
  wait_until(rig.master, ms(9));
  // Held-low fall, release, then the devices' own presence pulse after that long low.
  const std::vector<Edge> expected{
      {ms(5), false}, {ms(8), true}, {ms(8) + us(30), false}, {ms(8) + us(150), true}};
  EXPECT_EQ(edges, expected);
  EXPECT_EQ(read_scratchpad(rig.master, &scenario.sensors[1].rom)[0], 0x50);
}

TEST(LineHeldLow, ForTheRestOfTheRun) {
  Scenario scenario = two_sensors();
  scenario.line_held_low = {{0}};
  Rig rig(scenario);
  EXPECT_FALSE(rig.network.bus().level());
  rig.master.wait(seconds(10));
  EXPECT_FALSE(rig.master.reset());
  EXPECT_FALSE(rig.network.bus().level());
}

// Slots from power-up: reset (no slot), Skip ROM 1-8, Write Scratchpad 9-16, TH 17-24, TL 25-32.
TEST(FlippedSlots, AWriteSlotIsReceivedInverted) {
  Scenario scenario = one_sensor(Family::DS18B20);
  scenario.flipped_slots = {29, 20};
  Rig rig(scenario);
  write_scratchpad(rig.master, {0x00, 0xFF, 0x7F});
  EXPECT_EQ(rig.network.bus().slots(), 40u);
  const Scratchpad bytes = read_scratchpad(rig.master);
  EXPECT_EQ(bytes[2], 0x08);  // bit 3 of TH
  EXPECT_EQ(bytes[3], 0xEF);  // bit 4 of TL
  EXPECT_EQ(bytes[4], 0x7F);
}

// A low phase the master did not make is not the flipped slot before it, though no slot came between.
TEST(FlippedSlots, TheFlipEndsWithItsSlot) {
  Scenario scenario = one_sensor(Family::DS18B20);
  scenario.flipped_slots = {23};              // bit 6 of TH
  const Ticks bit7 = us(960) + 23 * us(70);   // after the reset and 23 write slots
  scenario.line_held_low = {{bit7, us(60)}};  // writes bit 7 of TH as a 0
  Rig rig(scenario);
  ScriptedMaster& master = rig.master;
  master.address(nullptr, 0x4E);
  for (int bit = 0; bit < 7; ++bit) master.write_bit(true);
  ASSERT_EQ(master.now(), bit7);
  master.wait(us(70));
  master.write({0x00, 0x7F});
  master.reset();
  EXPECT_EQ(read_scratchpad(master)[2], 0x3F);
}

// Read Scratchpad: reset, Skip ROM 1-8, 0xBE 9-16, byte 0 (0x50 at power-up) in 17-24.
TEST(FlippedSlots, AReadSlotReachesTheMasterInvertedWithoutDisturbingTheDevices) {
  Scenario scenario = one_sensor(Family::DS18B20);
  scenario.flipped_slots = {17, 21};  // a 0 the device sends, then a 1
  Rig rig(scenario);
  ScriptedMaster& master = rig.master;
  master.address(nullptr, 0xBE);
  std::vector<Edge> seen;
  rig.network.bus().on_level_change([&](Ticks at, bool high) { seen.push_back({at, high}); });
  const Ticks start = master.now();
  EXPECT_EQ(master.read_byte(), 0x41);
  EXPECT_EQ(master.read(8), (std::vector<std::uint8_t>{0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0x1C}));
  // The master sees slot 17 rise as it lets go and slot 21 held low as if a device had sent a 0.
  ASSERT_GE(seen.size(), 10u);
  EXPECT_EQ(seen[0], (Edge{start, false}));
  EXPECT_EQ(seen[1], (Edge{start + us(6), true}));
  const Ticks slot21 = start + 4 * us(70);
  EXPECT_EQ(seen[8], (Edge{slot21, false}));
  EXPECT_EQ(seen[9], (Edge{slot21 + us(30), true}));
  EXPECT_EQ(rig.network.bus().slots(), 16u + 72u);
}

TEST(StuckConversion, ReadSlotsStayBusyThroughResetsUntilAPowerCycle) {
  Scenario scenario = one_sensor(Family::DS18B20);
  scenario.sensors[0].stuck_conversion = true;
  Rig rig(scenario);
  ScriptedMaster& master = rig.master;
  const unsigned limit = 20'000;  // 1.4 s of polling, beyond any conversion time
  master.address(nullptr, 0x44);
  EXPECT_EQ(master.poll(limit), limit);
  EXPECT_FALSE(master.read_bit());
  EXPECT_EQ(read_scratchpad(master)[0], 0x50);  // no result
  master.address(nullptr, 0xB8);                // Recall E² reports the device still busy
  EXPECT_FALSE(master.read_bit());
  rig.network.sensor(0).detach();
  rig.network.sensor(0).attach();
  master.address(nullptr, 0xB8);
  EXPECT_TRUE(master.read_bit());
}

// A falling edge before the device has sampled (write) or released (read) the current slot.
TEST(SlotInsideASlot, LeavesTheDeviceSilentUntilTheNextReset) {
  for (const bool reading : {false, true}) {
    Rig rig(one_sensor(Family::DS18B20));
    ScriptedMaster& master = rig.master;
    if (reading) {
      master.address(nullptr, 0xBE);
      master.read(1);
      master.pulse(us(2), us(20));  // bit 0 of 0x05 is a 1: nobody holds the line, the device still counts
    } else {
      ASSERT_TRUE(master.reset());
      master.write_byte(0xCC);
      master.pulse(us(2), us(10));
    }
    master.write_byte(0xBE);
    EXPECT_EQ(master.read(2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
    EXPECT_EQ(read_scratchpad(master)[1], 0x05);
  }
}

}  // namespace
}  // namespace board::test
