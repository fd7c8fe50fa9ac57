// ROM codes as text and the 1-Wire CRC-8: neither touches the bus.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "kal_lib/stm32_kal_onewire.h"

namespace {

using Rom = std::array<std::uint8_t, 8>;

// Copies the global buffer that the parser fills, so that it can be compared as a whole.
Rom buffer() {
  Rom rom;
  std::memcpy(rom.data(), one_wire_rom_code, rom.size());
  return rom;
}

Rom filled(std::uint8_t value) {
  Rom rom;
  rom.fill(value);
  return rom;
}

// Sets the global buffer to a known pattern, since it keeps its content from one test to the next.
void fill_buffer(std::uint8_t value) { std::memset(one_wire_rom_code, value, sizeof one_wire_rom_code); }

std::string formatted() {
  char text[32];
  // With '#' in the area beforehand, the text ends in the right place only if the formatter writes
  // its own terminator after the 16 digits.
  std::memset(text, '#', sizeof text);
  Kal_OneWire_RomCode2Str(text);
  return text;
}

// The last byte is the CRC-8 of the first seven, so this code passes Kal_OneWire_CheckCrc as well.
constexpr Rom kSensor = {0x22, 0x0E, 0x6D, 0x33, 0x00, 0x00, 0x00, 0xBB};

TEST(RomCodeText, ParsesEitherCaseAndFormatsUpperCase) {
  for (const char* text : {"220E6D33000000BB", "220e6d33000000bb", "220e6D33000000bB"}) {
    fill_buffer(0x5A);
    EXPECT_EQ(Kal_OneWire_Str2RomCode(text), SUCCESS) << text;
    EXPECT_EQ(buffer(), kSensor) << text;
    EXPECT_EQ(ow_ascii_err_flag, 0) << text;
    EXPECT_EQ(formatted(), "220E6D33000000BB") << text;
  }
}

TEST(RomCodeText, WrongLengthLeavesBufferAndFlagAlone) {
  // One digit short, one too many, and none.
  for (const char* text : {"220E6D33000000B", "220E6D33000000BB0", ""}) {
    fill_buffer(0x5A);
    // 7 is neither of the values the other tests see in the flag, so finding it afterwards shows
    // that the length is checked before the flag is touched.
    ow_ascii_err_flag = 7;
    EXPECT_EQ(Kal_OneWire_Str2RomCode(text), ERROR) << text;
    EXPECT_EQ(buffer(), filled(0x5A)) << text;
    EXPECT_EQ(ow_ascii_err_flag, 7) << text;
  }
  EXPECT_EQ(Kal_OneWire_Str2RomCode(nullptr), ERROR);
}

TEST(RomCodeText, BadDigitCountsAsZeroAndFailsTheParse) {
  EXPECT_EQ(Kal_OneWire_Str2RomCode("2G0E6D33000000BB"), ERROR);
  // 'G' counts as 0 in the low half of the first byte, giving 0x20. Parsing goes on to the end, so
  // unlike a wrong length a bad digit does change the buffer.
  EXPECT_EQ(buffer(), (Rom{0x20, 0x0E, 0x6D, 0x33, 0x00, 0x00, 0x00, 0xBB}));
  EXPECT_EQ(ow_ascii_err_flag, 1);
}

TEST(RomCodeText, AcceptsExactlyTheHexadecimalDigits) {
  // Starts at 1 because a zero character would end the text after five characters and test the
  // length check instead.
  for (int c = 1; c < 256; ++c) {
    std::string text = "0000000000000000";
    text[5] = static_cast<char>(c);
    const bool digit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    EXPECT_EQ(Kal_OneWire_Str2RomCode(text.c_str()), digit ? SUCCESS : ERROR) << "character " << c;
  }
}

TEST(RomCodeText, FormatsEveryByteAsTwoDigits) {
  fill_buffer(0);
  EXPECT_EQ(formatted(), "0000000000000000");
  // Values below 0x10 need their leading zero: 0x0A must give "0A", or the later digits would
  // shift.
  const Rom rom = {0x0A, 0x01, 0xFF, 0x10, 0x00, 0x9C, 0xA0, 0x05};
  std::memcpy(one_wire_rom_code, rom.data(), rom.size());
  EXPECT_EQ(formatted(), "0A01FF10009CA005");
}

TEST(Crc8, PublishedCheckValues) {
  struct Check {
    std::string bytes;
    std::uint8_t crc;
  };
  // The explicit lengths are needed because the data contains zero bytes, at which a plain literal
  // would end.
  const Check checks[] = {
      {std::string("\x02\x1C\xB8\x01\x00\x00\x00", 7), 0xA2},
      {std::string("\x22\x0E\x6D\x33\x00\x00\x00", 7), 0xBB},
      {std::string(8, '\xFF'), 0xC9},
      {std::string(8, '\0'), 0x00},
      {"123456789", 0xA1},
      {"", 0x00},
  };
  for (const Check& c : checks) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    EXPECT_EQ(Kal_OneWire_Crc8(data, static_cast<std::uint8_t>(c.bytes.size())), c.crc) << c.bytes.size();
  }
}

TEST(Crc8, CheckRejectsABadCrcAndAllZeros) {
  Rom rom = kSensor;
  EXPECT_EQ(Kal_OneWire_CheckCrc(rom.data(), 8), SUCCESS);
  // Walks through all 64 bits, so flips in the CRC byte itself are covered too.
  for (int bit = 0; bit < 64; ++bit) {
    Rom flipped = kSensor;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_EQ(Kal_OneWire_CheckCrc(flipped.data(), 8), ERROR) << "bit " << bit;
  }
  // The CRC of zeros is 0, so an all-zero code agrees with its own CRC byte and has to be refused
  // separately. A line stuck low would read like this.
  const Rom zeros{};
  EXPECT_EQ(Kal_OneWire_CheckCrc(zeros.data(), 8), ERROR);
  EXPECT_EQ(Kal_OneWire_CheckCrc(rom.data(), 0), ERROR);
  EXPECT_EQ(Kal_OneWire_CheckCrc(nullptr, 8), ERROR);
}

}  // namespace
