// Scratchpads read off the bus: their temperature by family, the datasheet's checks, the probe's text.
#include <gtest/gtest.h>

#include "tests/trace/bus_generator.h"
#include "trace/scratchpad.h"

namespace {

using trace::FamilyCode;

// Resizes to eight bytes, so a shorter list is padded with zeros, and appends their CRC as the
// ninth. A case built with it has a matching CRC, so a rejection must come from another check.
std::vector<std::uint8_t> with_crc(std::vector<std::uint8_t> bytes) {
  bytes.resize(8);
  bytes.push_back(board::crc8(bytes.data(), 8));
  return bytes;
}

TEST(Scratchpad, TemperatureFollowsTheFamilyOfTheSelectedRom) {
  struct Case {
    FamilyCode family;
    std::vector<std::uint8_t> bytes;
    int sixteenths;
    const char* text;
  };
  const FamilyCode b20 = 0x28, s20 = 0x10, s1822 = 0x22, unknown = std::nullopt;
  // Bytes come low byte first: 0x91, 0x01 make 0x0191 = 401 sixteenths, and 0x5E, 0xFF make 0xFF5E
  // = -162. Byte 4 picks how many low bits are cleared: 0x0197 = 407 becomes 400 at 9 bits and 406
  // at 11. The 0x10 family counts half degrees instead: 0x32 = 50 halves = 25 degrees = 400
  // sixteenths.
  for (const Case& c : {
           Case{b20, {0x91, 0x01, 0, 0, 0x7F}, 401, "25.063"},  // +25.0625, halves away from zero
           Case{b20, {0x5E, 0xFF, 0, 0, 0x7F}, -162, "-10.125"},
           Case{b20, {0x90, 0xFC, 0, 0, 0x7F}, -880, "-55.000"},
           Case{b20, {0xD0, 0x07, 0, 0, 0x7F}, 2000, "125.000"},
           Case{b20, {0xFF, 0xFF, 0, 0, 0x7F}, -1, "-0.063"},
           Case{b20, {0x97, 0x01, 0, 0, 0x1F}, 400, "25.000"},      // 9 bits: the low 3 bits undefined
           Case{s1822, {0x97, 0x01, 0, 0, 0x5F}, 406, "25.375"},    // 11 bits
           Case{unknown, {0x97, 0x01, 0, 0, 0x1F}, 407, "25.438"},  // Skip ROM: 12 bits whatever byte 4 says
           Case{s20, {0x32, 0x00}, 400, "25.000"},
           Case{s20, {0xCE, 0xFF}, -400, "-25.000"},
           Case{s20, {0xFF, 0xFF}, -8, "-0.500"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trace::temperature_sixteenths(c.family, c.bytes), c.sixteenths);
    EXPECT_EQ(trace::probe_text(c.sixteenths), c.text);
  }
  // One byte holds no whole temperature, so the result is empty rather than a guess from the low
  // byte.
  EXPECT_EQ(trace::temperature_sixteenths(b20, std::vector<std::uint8_t>{0x91}), std::nullopt);
}

TEST(Scratchpad, PlausibleOnlyWithItsCrcFixedBytesSignAndRange) {
  const std::vector<std::uint8_t> good = trace_test::scratchpad(344);
  EXPECT_TRUE(trace::plausible_scratchpad(0x28, good));
  EXPECT_TRUE(trace::plausible_scratchpad(std::nullopt, good));
  std::vector<std::uint8_t> bad_crc = good;
  // One flipped bit in the CRC byte leaves the eight data bytes as they were in the accepted
  // scratchpad.
  bad_crc[8] ^= 0x80;
  struct Case {
    const char* what;
    FamilyCode family;
    std::vector<std::uint8_t> bytes;
  };
  // From the fixed bits to the range, the CRC is recomputed, so the named fault alone can reject.
  // The range case is 0x07E0 = 2016 sixteenths = 126 degrees; the sign case sets the top bit of
  // 0x0158 but not the other sign bits.
  for (const Case& c :
       {Case{"bad CRC", 0x28, bad_crc},
        Case{"all zeros (a line held low passes the CRC)", 0x28, std::vector<std::uint8_t>(9, 0)},
        Case{"eight bytes", 0x28, {good.begin(), good.end() - 1}},
        Case{"configuration's fixed bits", 0x28, with_crc({0x58, 0x01, 0x4B, 0x46, 0x7E, 0xFF, 0x0C, 0x10})},
        Case{"reserved byte", 0x28, with_crc({0x58, 0x01, 0x4B, 0x46, 0x7F, 0xFE, 0x0C, 0x10})},
        Case{"mixed sign bits", 0x28, with_crc({0x58, 0x81, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10})},
        Case{"above +125", 0x28, with_crc({0xE0, 0x07, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10})},
        Case{"DS18S20 with a configuration byte", 0x10, good}}) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(trace::plausible_scratchpad(c.family, c.bytes));
  }
  // The same family passes with 0xFF in byte 4, which shows that the last case above fails for its
  // bytes and not for its family.
  EXPECT_TRUE(trace::plausible_scratchpad(0x10, with_crc({0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10})));
}

// A DS18S20's MSB only repeats the sign: one that does not (a misread) leaves the LSB's half degrees,
// signed by the MSB's top bit, and the reading implausible.
TEST(Scratchpad, Ds18s20TemperatureIsTheLsbSignedByTheMsb) {
  const FamilyCode s20 = 0x10;
  // 0xAA is 170 half degrees, or 85 degrees. The high byte's lowest bit is ignored, as its top bit
  // is clear.
  EXPECT_EQ(trace::temperature_sixteenths(s20, std::vector<std::uint8_t>{0xAA, 0x01}), 85 * 16);
  // With the top bit set, 0xCE counts as 206 - 256 = -50 half degrees, or -25 degrees.
  EXPECT_EQ(trace::temperature_sixteenths(s20, std::vector<std::uint8_t>{0xCE, 0x80}), -25 * 16);
  EXPECT_FALSE(trace::plausible_scratchpad(s20, with_crc({0xAA, 0x01, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10})));
}

}  // namespace
