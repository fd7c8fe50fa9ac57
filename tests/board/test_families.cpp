// Each family's row (board/onewire/family.cpp) held against its datasheet's figures, through what the
// sensor model does with it: the power-up scratchpad, the configuration register's fixed and writable
// bits, and the maximum conversion time at each resolution. A row needs its datasheet here.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "board/onewire/family.h"
#include "scripted_master.h"

namespace board::test {
namespace {

using Conversions = std::vector<std::pair<std::uint8_t, Ticks>>;  // configuration written, maximum tCONV

struct Datasheet {
  const char* product;  // as the datasheet names it
  Scratchpad power_up;  // +85 °C, the EEPROM as shipped
  // The configuration byte read back after 0x00 and after 0xFF were written to it.
  std::uint8_t config_after_zeros, config_after_ones;
  Conversions conversions;
};

const Conversions kByResolution = {
    {0x1F, us(93'750)}, {0x3F, us(187'500)}, {0x5F, us(375'000)}, {0x7F, us(750'000)}};

const Datasheet kDatasheets[] = {
    {"DS18B20", {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0x1C}, 0x1F, 0x7F, kByResolution},
    {"DS1822", {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0x1C}, 0x1F, 0x7F, kByResolution},
    // No configuration register (Write Scratchpad takes TH and TL only); 9 bits, 750 ms.
    {"DS18S20",
     {0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10, 0x87},
     0xFF,
     0xFF,
     {{0x1F, us(750'000)}, {0x7F, us(750'000)}}},
};

const Datasheet* datasheet_of(Family family) {
  for (const Datasheet& sheet : kDatasheets)
    if (parse_family(sheet.product) == family) return &sheet;
  return nullptr;
}

TEST(Families, EveryDatasheetHasItsRowAndEveryRowItsDatasheet) {
  for (const Datasheet& sheet : kDatasheets) EXPECT_NO_THROW(parse_family(sheet.product)) << sheet.product;
  for (const FamilyFacts& row : families()) EXPECT_NE(datasheet_of(row.family), nullptr) << row.name;
}

TEST(Families, PowerUpScratchpadAndRomCode) {
  for (const FamilyFacts& row : families()) {
    SCOPED_TRACE(row.name);
    const Datasheet* sheet = datasheet_of(row.family);
    ASSERT_NE(sheet, nullptr);
    Rig rig(one_sensor(row.family));
    EXPECT_EQ(read_scratchpad(rig.master), sheet->power_up);
    ASSERT_TRUE(rig.master.reset());
    rig.master.write_byte(0x33);  // Read ROM
    const std::vector<std::uint8_t> rom = rig.master.read(8);
    EXPECT_TRUE(std::equal(rom.begin(), rom.end(), rig.network.sensor(0).setup().rom.begin()));
    EXPECT_EQ(rom[0], static_cast<std::uint8_t>(row.family));
    EXPECT_EQ(crc8(rom.data(), 8), 0);
  }
}

TEST(Families, ConfigurationKeepsItsFixedBits) {
  for (const FamilyFacts& row : families()) {
    SCOPED_TRACE(row.name);
    const Datasheet* sheet = datasheet_of(row.family);
    ASSERT_NE(sheet, nullptr);
    Rig rig(one_sensor(row.family));
    const std::pair<std::uint8_t, std::uint8_t> cases[] = {{0x00, sheet->config_after_zeros},
                                                           {0xFF, sheet->config_after_ones}};
    for (const auto& [written, read_back] : cases) {
      write_scratchpad(rig.master, {0x12, 0x34, written});
      const Scratchpad bytes = read_scratchpad(rig.master);
      EXPECT_EQ(bytes[4], read_back) << "written " << +written;
      EXPECT_EQ(crc8(bytes.data(), bytes.size()), 0);
    }
  }
}

TEST(Families, ConversionTimeAtEachResolution) {
  for (const FamilyFacts& row : families()) {
    SCOPED_TRACE(row.name);
    const Datasheet* sheet = datasheet_of(row.family);
    ASSERT_NE(sheet, nullptr);
    for (const auto& [config, time] : sheet->conversions) {
      Rig rig(one_sensor(row.family));
      write_scratchpad(rig.master, {0x4B, 0x46, config});
      const ConversionSeen seen = timed_conversion(rig.master);
      EXPECT_TRUE(seen.took(time)) << "configuration " << +config << ": done by " << seen.first_done
                                   << ", expected " << time;
    }
  }
}

}  // namespace
}  // namespace board::test
