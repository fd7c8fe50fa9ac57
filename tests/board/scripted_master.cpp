/*
 * Produces the 1-Wire protocol on a simulated bus by pulling the line low or releasing it, then
 * letting virtual time pass so that the scheduler runs the devices' answers before the line is
 * sampled. Slots build up into bytes, bytes into the reset, select and command opening, and that
 * opening into whole transactions for reading, writing, converting and searching. Apart from its
 * timings the master keeps no protocol state between calls, so a function command has to follow a
 * fresh address call.
 */
#include "scripted_master.h"

namespace board::test {

void ScriptedMaster::pulse(Ticks low, Ticks rest) {
  bus_.master_drive(true);
  wait(low);
  bus_.master_drive(false);
  wait(rest);
}

// The second level check catches a line still held low after the recovery time. With the default
// timings the two samples fall 70 µs and 480 µs after the release.
bool ScriptedMaster::reset() {
  bus_.master_drive(true);
  wait(timing.reset_low);
  bus_.master_drive(false);
  wait(timing.presence_sample);
  const bool presence = !bus_.level();
  wait(timing.reset_rest);
  return presence && bus_.level();
}

void ScriptedMaster::write_bit(bool bit) {
  if (bit) {
    pulse(timing.write1_low, timing.write1_rest);
  } else {
    pulse(timing.write0_low, timing.write0_rest);
  }
}

bool ScriptedMaster::read_bit() {
  bus_.master_drive(true);
  wait(timing.read_low);
  bus_.master_drive(false);
  wait(timing.read_sample);
  const bool bit = bus_.level();
  wait(timing.read_rest);
  return bit;
}

// Least significant bit first, as 1-Wire sends: 0x44 goes out as 0, 0, 1, 0, 0, 0, 1, 0, so its
// last slot is a write-0.
void ScriptedMaster::write_byte(std::uint8_t byte) {
  for (int i = 0; i < 8; ++i) write_bit((byte >> i) & 1);
}

void ScriptedMaster::write(std::initializer_list<std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) write_byte(byte);
}

std::uint8_t ScriptedMaster::read_byte() {
  std::uint8_t byte = 0;
  for (int i = 0; i < 8; ++i) byte = static_cast<std::uint8_t>(byte | read_bit() << i);
  return byte;
}

std::vector<std::uint8_t> ScriptedMaster::read(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (auto& byte : bytes) byte = read_byte();
  return bytes;
}

bool ScriptedMaster::address(const RomCode* rom, std::uint8_t command) {
  if (!reset()) return false;
  if (rom) {
    write_byte(0x55);
    for (const std::uint8_t byte : *rom) write_byte(byte);
  } else {
    write_byte(0xCC);
  }
  write_byte(command);
  return true;
}

unsigned ScriptedMaster::poll(unsigned limit) {
  unsigned slots = 0;
  while (slots < limit) {
    ++slots;
    if (read_bit()) break;
  }
  return slots;
}

Scratchpad read_scratchpad(ScriptedMaster& master, const RomCode* rom) {
  Scratchpad bytes{};
  master.address(rom, 0xBE);
  for (auto& byte : bytes) byte = master.read_byte();
  master.reset();
  return bytes;
}

unsigned convert(ScriptedMaster& master, const RomCode* rom, unsigned limit) {
  master.address(rom, 0x44);
  const unsigned slots = master.poll(limit);
  master.reset();
  return slots;
}

void write_scratchpad(ScriptedMaster& master, std::initializer_list<std::uint8_t> bytes, const RomCode* rom) {
  master.address(rom, 0x4E);
  master.write(bytes);
  master.reset();
}

ConversionSeen timed_conversion(ScriptedMaster& master, const RomCode* rom) {
  master.address(rom, 0x44);
  // The last bit of 0x44 is a 0: the device took it 30 µs into that 70 µs slot.
  const Ticks started = master.now() - us(40);
  ConversionSeen seen{};
  for (;;) {
    const Ticks slot = master.now() - started;
    if (master.read_bit()) {
      seen.first_done = slot;
      return seen;
    }
    seen.last_busy = slot;
  }
}

// The serial number fills bytes 1 to 6, low byte first, so its top 16 bits are dropped:
// 0x0123456789AB gives AB 89 67 45 23 01.
RomCode make_rom(Family family, std::uint64_t serial) {
  RomCode rom{static_cast<std::uint8_t>(family)};
  for (int i = 1; i < 7; ++i) rom[i] = static_cast<std::uint8_t>(serial >> (8 * (i - 1)));
  rom[7] = crc8(rom.data(), 7);
  return rom;
}

Scenario one_sensor(Family family, double celsius, SlotTiming timing) {
  Scenario scenario;
  scenario.bus_capacitance_farads = 0;
  scenario.sensors.push_back({.family = family,
                              .rom = make_rom(family, 0x0123456789AB),
                              .temperature = {{0, celsius}},
                              .timing = sensor_timing(timing)});
  return scenario;
}

std::vector<RomCode> search(ScriptedMaster& master, std::uint8_t command) {
  // A device that fails to drop out can keep the search going for ever.
  constexpr std::size_t kMaxSearchPasses = 100;
  std::vector<RomCode> found;
  RomCode rom{};
  int last_discrepancy = -1;
  do {
    if (!master.reset()) break;
    master.write_byte(command);
    int discrepancy = -1;
    for (int i = 0; i < 64; ++i) {
      const bool bit = master.read_bit();
      const bool complement = master.read_bit();
      if (bit && complement) return found;  // nobody (left) taking part
      bool direction = bit;
      if (bit == complement) {
        // Below the last discrepancy the previous code's bit is repeated, at it the branch not yet
        // taken (1) is chosen, and beyond it 0 comes first. Two codes that first differ at bit 8
        // give the 0 branch in pass one, which leaves 8 as the discrepancy, and the 1 branch in
        // pass two, which leaves -1 and ends the loop.
        direction = i < last_discrepancy ? (rom[i / 8] >> (i % 8)) & 1 : i == last_discrepancy;
        if (!direction) discrepancy = i;
      }
      rom[i / 8] = static_cast<std::uint8_t>((rom[i / 8] & ~(1 << (i % 8))) | direction << (i % 8));
      master.write_bit(direction);
    }
    found.push_back(rom);
    last_discrepancy = discrepancy;
  } while (last_discrepancy >= 0 && found.size() < kMaxSearchPasses);
  return found;
}

}  // namespace board::test
