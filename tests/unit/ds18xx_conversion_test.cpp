// Scratchpad bytes to degrees Celsius, and degrees Celsius to text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "kal_lib/stm32_kal_ds18xx.h"

namespace {

// Bytes the conversions must not read are filled with a pattern, so that reading them shows.
void scratchpad(std::uint8_t data_hi, std::uint8_t data_lo, std::uint8_t conf_reg = 0xA5) {
  std::memset(ds_data_read, 0xA5, sizeof ds_data_read);
  ds_data_read[0] = data_lo;
  ds_data_read[1] = data_hi;
  ds_data_read[4] = conf_reg;
}

struct Conversion {
  std::uint8_t data_hi;
  std::uint8_t data_lo;
  std::uint8_t conf_reg;
  float celsius;
};

TEST(ScratchpadConversion, DS1822AndDS18B20AtEveryResolution) {
  const Conversion cases[] = {
      // worked examples, 12 down to 9 bits
      {0x01, 0x91, 0x7F, 25.0625f},
      {0xFF, 0x5E, 0x7F, -10.125f},
      {0x01, 0x92, 0x5F, 25.125f},
      {0xFF, 0x5E, 0x5F, -10.125f},
      {0x01, 0x94, 0x3F, 25.25f},
      {0xFF, 0x5C, 0x3F, -10.25f},
      {0x01, 0x98, 0x1F, 25.5f},
      {0xFF, 0x58, 0x1F, -10.5f},
      // range ends and the published words
      {0x07, 0xD0, 0x7F, 125.0f},
      {0xFC, 0x90, 0x7F, -55.0f},
      {0x05, 0x50, 0x7F, 85.0f},
      {0x05, 0x50, 0x5F, 85.0f},
      {0x05, 0x50, 0x3F, 85.0f},
      {0x05, 0x50, 0x1F, 85.0f},
      {0x07, 0xFF, 0x7F, 127.9375f},
      {0xF8, 0x00, 0x7F, -128.0f},
      {0xF8, 0x00, 0x1F, -128.0f},
      // undefined low bits are dropped
      {0x01, 0x91, 0x5F, 25.0f},
      {0xFF, 0x5F, 0x3F, -10.25f},
      // only bits 0-2 and the sign of data_hi count
      {0x78, 0x00, 0x7F, 0.0f},
      {0xFF, 0xFF, 0xFF, -0.0625f},
      {0x00, 0x00, 0x7F, 0.0f},
  };
  for (const Conversion& c : cases) {
    scratchpad(c.data_hi, c.data_lo, c.conf_reg);
    EXPECT_EQ(P_DS1822B20_calcTemp(), c.celsius)
        << std::hex << "hi " << +c.data_hi << " lo " << +c.data_lo << " conf " << +c.conf_reg;
  }
}

TEST(ScratchpadConversion, DS1820AndDS18S20AtHalfDegrees) {
  const Conversion cases[] = {
      {0x00, 0x32, 0, 25.0f}, {0xFF, 0xCE, 0, -25.0f}, {0xFF, 0xFF, 0, -0.5f}, {0x00, 0xAA, 0, 85.0f},
      {0x00, 0x01, 0, 0.5f},  {0xFF, 0x92, 0, -55.0f}, {0x00, 0x00, 0, 0.0f},
  };
  for (const Conversion& c : cases) {
    scratchpad(c.data_hi, c.data_lo);
    EXPECT_EQ(P_DS1820S20_calcTemp(), c.celsius) << std::hex << "hi " << +c.data_hi << " lo " << +c.data_lo;
  }
  // -64 degrees is not a reading the sensor gives: the 8-bit negation wraps to a negative zero.
  scratchpad(0xFF, 0x00);
  const float wrapped = P_DS1820S20_calcTemp();
  EXPECT_EQ(wrapped, 0.0f);
  EXPECT_TRUE(std::signbit(wrapped));
}

std::string text_of(float celsius) {
  char buf[20];
  std::memset(buf, '#', sizeof buf);
  Kal_DS18XX_TempToStr(celsius, buf);
  return std::string(buf, strnlen(buf, sizeof buf));
}

TEST(TemperatureText, Examples) {
  struct Text {
    float celsius;
    const char* text;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Text cases[] = {
      {25.0625f, "25.063"},
      {-10.125f, "-10.125"},
      {0.0f, "0.000"},
      {-0.0f, "0.000"},
      {-0.5f, "-0.500"},
      {-0.0625f, "-0.063"},
      {0.0625f, "0.063"},
      {-1.0625f, "-1.063"},
      {85.0f, "85.000"},
      {127.9375f, "127.938"},
      {-55.0f, "-55.000"},
      {-3.4375f, "-3.438"},
      {-1000.0f, "-1000.000"},
      {-0.0004f, "-0.000"},
      // thousandths: the fraction times 1000 in single precision, then plus 0.5 in double
      {0.0025f, "0.003"},         // 0.00249999994 times 1000 rounds to 2.5 in single precision
      {0.00049999997f, "0.000"},  // times 1000 is just below 0.5, plus 0.5 in single would round to 1
      // a fraction that rounds to a whole carries into the integer part
      {0.9996f, "1.000"},
      {-0.9996f, "-1.000"},
      {-2.9996f, "-3.000"},
      // the ends of the 16-bit domain, and what lies beyond
      {32767.5f, "32767.500"},
      {-32768.5f, "-32768.500"},
      {32768.0f, "-1000.000"},
      {-32769.0f, "-1000.000"},
      {inf, "-1000.000"},
      {-inf, "-1000.000"},
      {std::numeric_limits<float>::quiet_NaN(), "-1000.000"},
  };
  for (const Text& c : cases) EXPECT_EQ(text_of(c.celsius), c.text) << c.celsius;
}

// Every reading a 12-bit sensor can give, against decimal arithmetic on sixteenths.
TEST(TemperatureText, EverySixteenthOfADegreeRoundsHalvesUp) {
  for (int sixteenths = -128 * 16; sixteenths < 128 * 16; ++sixteenths) {
    const int magnitude = std::abs(sixteenths);
    const int thousandths = (magnitude % 16 * 125 + 1) / 2;  // x/16 = x * 62.5 thousandths, halves up
    char expected[20];
    std::snprintf(expected, sizeof expected, "%s%d.%03d", sixteenths < 0 ? "-" : "", magnitude / 16,
                  thousandths);
    EXPECT_EQ(text_of(static_cast<float>(sixteenths) / 16.0f), expected) << sixteenths << "/16";
  }
}

TEST(TemperatureText, NullBufferIsIgnored) { Kal_DS18XX_TempToStr(1.0f, nullptr); }

}  // namespace
