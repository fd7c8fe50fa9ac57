// The scratchpad the driver reads: bits flipped on the wire in either of its two reads, bytes no sensor
// of the family sends though they pass the CRC, and the last good one kept when a read fails.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ds18xx_driver.h"
#include "kal_lib/stm32_kal_ds18xx.h"
#include "kal_lib/stm32_kal_onewire.h"

namespace {

using test_board::kScratchpadRead;
using test_board::kSensorText;
using test_board::Scratchpad;
using test_board::scratchpad;
using test_board::with_driver;
using test_board::with_sensor;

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

}  // namespace
