/*
 * Feeds text to the parsers of sensor, ROM code, time, temperature and profile settings and checks
 * the values or the refusals that come back. Tests go mostly by tables, a row holding an input and
 * its expected result. For refusals, error_of() turns a thrown ScenarioError into its message,
 * which is compared whole or searched for its telling part. The larger parsers build on the
 * smaller ones, so a sensor's message contains that of its ROM code or temperature. The CRC and
 * the quoting of text in messages are tested directly.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "board/script/scenario.h"
#include "board/units.h"

namespace board {
namespace {

// The message of the ScenarioError that `parse` throws, or "" when it throws none.
template <typename Parse>
std::string error_of(Parse parse) {
  // Catches nothing but ScenarioError: another exception type escapes and fails the test. Input
  // that is wrongly accepted gives "", which matches no expected message.
  try {
    parse();
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "";
}

TEST(Crc8, PublishedCheckValues) {
  const struct {
    std::vector<std::uint8_t> data;
    std::uint8_t crc;
  } cases[] = {
      {{0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00}, 0xA2},
      {{0x22, 0x0E, 0x6D, 0x33, 0x00, 0x00, 0x00}, 0xBB},
      {std::vector<std::uint8_t>(8, 0xFF), 0xC9},
      {std::vector<std::uint8_t>(8, 0x00), 0x00},
      {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xA1},
      {{0x22, 0x0E, 0x6D, 0x33, 0x00, 0x00, 0x00, 0xBB}, 0x00},  // a good transfer including its CRC
  };
  // The last row is the second one with its CRC, 0xBB, appended. Running the CRC over both gives
  // 0, which is how a receiver checks a transfer without comparing bytes.
  for (const auto& c : cases) EXPECT_EQ(crc8(c.data.data(), c.data.size()), c.crc);
}

TEST(ParseRomCode, AcceptsEitherCaseWithAValidCrc) {
  // Bytes stand in the order written: the family code 0x22 first, the CRC 0xBB last.
  const RomCode expected{0x22, 0x0E, 0x6D, 0x33, 0x00, 0x00, 0x00, 0xBB};
  EXPECT_EQ(parse_rom_code("220E6D33000000BB"), expected);
  EXPECT_EQ(parse_rom_code("220e6d33000000bb"), expected);
}

// Length is checked before digits, and digits before the CRC. Positions count from 1, so the G is
// character 12. A newline counts as one character but is shown as \x0A, which keeps the message on
// one line.
TEST(ParseRomCode, RefusesWithAMessageNamingTheValue) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"220E6D33000000B", R"(ROM code "220E6D33000000B": expected 16 hex digits, got 15 characters)"},
      {"220E6D33000000BB0", R"(ROM code "220E6D33000000BB0": expected 16 hex digits, got 17 characters)"},
      {"", R"(ROM code "": expected 16 hex digits, got 0 characters)"},
      {"220E6D33000G00BB", R"(ROM code "220E6D33000G00BB": character 12 "G" is not a hex digit)"},
      {"220E6D33 00000BB", R"(ROM code "220E6D33 00000BB": character 9 " " is not a hex digit)"},
      {std::string("220E6D33\n00000BB"),
       R"(ROM code "220E6D33\x0A00000BB": character 9 "\x0A" is not a hex digit)"},
      {"220E6D330000000F", R"(ROM code "220E6D330000000F": CRC byte is 0F, expected BB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { parse_rom_code(c.text); }), c.message) << c.text;
}

TEST(ParseFamily, NamesRoundTripInAnyCase) {
  for (const Family family : {Family::DS18B20, Family::DS1822, Family::DS18S20}) {
    EXPECT_EQ(parse_family(family_name(family)), family);
    std::string upper = family_name(family);
    // toupper() is undefined for negative values other than EOF, and char may be signed, hence the
    // cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(parse_family(upper), family);
  }
  EXPECT_EQ(family_name(Family::DS18S20), "ds18s20");
  // Surrounding blanks are not trimmed, and a family's code number is not taken for its name.
  for (const char* bad : {"", "ds18x20", "ds1822 ", "28"})
    EXPECT_NE(error_of([&] { parse_family(bad); }).find("expected ds18b20, ds1822 or ds18s20"),
              std::string::npos)
        << bad;
}

// A microsecond is 2016 ticks, so half a tick is about 0.24801587301 ns and the rows on either
// side of it round to 0 and 1. The row after them would round to 1 if its digits past the 18th
// counted. The last row is about 1.84464e19 ticks, just below 2^64, about 1.84467e19.
TEST(ParseSeconds, ExactToTheTick) {
  const struct {
    const char* text;
    Ticks ticks;
  } cases[] = {
      {"0", 0},
      {"2", seconds(2)},
      {"0.5", ms(500)},
      {".5", ms(500)},
      {"5.", seconds(5)},
      {"007.250", ms(7250)},
      {"0.000001", us(1)},
      {"1.2345678", seconds(1) + us(234567) + 1613},  // 0.8 µs = 1612.8 ticks, rounded
      {"0.000000000248015873", 0},                    // just under half a tick
      {"0.000000000248015874", 1},                    // just over
      {"0.0000000002480158739999", 0},                // digits past the 18th are ignored
      {"9150000000", seconds(9150000000)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_seconds(c.text), c.ticks) << c.text;
}

TEST(ParseSeconds, RefusesAnythingButAPlainNonNegativeDecimal) {
  for (const char* bad : {"", "abc", "-1", "+1", "nan", "inf", "1e-3", "1.2.3", ".", " 1", "1s", "0x10"})
    EXPECT_NE(error_of([&] { parse_seconds(bad); }).find("expected a plain decimal number of seconds"),
              std::string::npos)
        << bad;
  // Well-formed, so the message is about size instead. 9160000000 s would be about 1.8467e19
  // ticks, more than 64 bits hold; the longer number is out of reach even before the conversion to
  // ticks.
  for (const char* huge : {"9160000000", "99999999999999999999999"})
    EXPECT_EQ(error_of([&] { parse_seconds(huge); }), "time \"" + std::string(huge) + "\": too large");
}

// Unlike a time, a temperature may carry one sign. The rest is as strict: no exponent, no decimal
// comma, no blanks.
TEST(ParseCelsius, SignedDecimals) {
  const struct {
    const char* text;
    double celsius;
  } cases[] = {{"21.5", 21.5}, {"-10.125", -10.125}, {"+3", 3}, {"0", 0}, {"-.5", -0.5}, {"125", 125}};
  for (const auto& c : cases) EXPECT_EQ(parse_celsius(c.text), c.celsius) << c.text;
  for (const char* bad : {"", "-", "abc", "nan", "-inf", "1e3", "21,5", "--1", "1 "})
    EXPECT_NE(error_of([&] { parse_celsius(bad); }).find("expected a decimal number of degrees"),
              std::string::npos)
        << bad;
  // The form is right, but 1e400 lies beyond the largest double, about 1.8e308.
  EXPECT_NE(error_of([] { parse_celsius("1" + std::string(400, '0')); }).find("out of range"),
            std::string::npos);
}

TEST(ParseSensor, FamilyRomCodeAndOptionalTemperature) {
  const SensorSpec plain = parse_sensor("DS1822:220E6D33000000BB");
  EXPECT_EQ(plain.family, Family::DS1822);
  EXPECT_EQ(plain.rom, parse_rom_code("220E6D33000000BB"));
  // A sensor without a temperature still gets a profile of one point, at 21.5 °C. The ASSERT
  // guards the indexing that follows.
  ASSERT_EQ(plain.temperature.size(), 1u);
  EXPECT_EQ(plain.temperature[0].celsius, 21.5);

  const SensorSpec warm = parse_sensor("ds18b20:28FF000000000048@-10.25");
  EXPECT_EQ(warm.family, Family::DS18B20);
  EXPECT_EQ(warm.temperature[0].celsius, -10.25);
}

TEST(ParseSensor, TimingAndParasiteOptions) {
  const SensorSpec sensor = parse_sensor("ds1822:220E6D33000000BB@-10/earliest,hold=20.5/parasite");
  EXPECT_EQ(sensor.temperature[0].celsius, -10);
  EXPECT_TRUE(sensor.parasite);
  // The corner name fills in the four times, then hold replaces one of them: 20.5 µs is 20 µs plus
  // half of kTicksPerUs.
  SensorTiming expected = sensor_timing(SlotTiming::Earliest);
  expected.read0_hold = us(20) + kTicksPerUs / 2;
  EXPECT_EQ(sensor.timing, expected);
  EXPECT_EQ(parse_sensor("ds1822:220E6D33000000BB/latest").timing, sensor_timing(SlotTiming::Latest));
  EXPECT_FALSE(parse_sensor("ds1822:220E6D33000000BB/latest").parasite);
}

// The values stand in the order pdhigh, pdlow, sample, hold. The windows include their ends:
// pdhigh=15, pdlow=240 and hold=60 are accepted. The earliest hold is one tick above 15 µs.
TEST(ParseSensorTiming, CornersAndExplicitValuesInsideTheirWindows) {
  EXPECT_EQ(parse_sensor_timing("typical"), (SensorTiming{us(30), us(120), us(30), us(30)}));
  EXPECT_EQ(parse_sensor_timing("Earliest"), (SensorTiming{us(15), us(60), us(15), us(15) + 1}));
  EXPECT_EQ(parse_sensor_timing("latest"), (SensorTiming{us(60), us(240), us(60), us(60)}));
  EXPECT_EQ(parse_sensor_timing("pdhigh=15,pdlow=240,sample=59.5,hold=60"),
            (SensorTiming{us(15), us(240), us(59) + kTicksPerUs / 2, us(60)}));
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"slow",
       "sensor timing \"slow\": expected earliest, typical or latest, then KEY=MICROSECONDS items "
       "(pdhigh, pdlow, sample, hold), separated by commas"},
      {"hold=14.9", "sensor timing \"hold=14.9\": hold must lie from 15 to 60 µs"},
      {"pdlow=241", "sensor timing \"pdlow=241\": pdlow must lie from 60 to 240 µs"},
      {"sample=-1", "sensor timing \"sample=-1\": \"-1\" is not a plain decimal number of microseconds"},
      {"hold=20,latest",
       "sensor timing \"hold=20,latest\": expected earliest, typical or latest, then "
       "KEY=MICROSECONDS items (pdhigh, pdlow, sample, hold), separated by commas"},
      {"hold=99999999999999", "sensor timing \"hold=99999999999999\": hold must lie from 15 to 60 µs"},
  };
  // A corner name is taken only as the first item, so "hold=20,latest" is refused. "-1" fails as a
  // number before its window matters, while a huge hold is reported as outside its window, not as
  // an overflow.
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { parse_sensor_timing(c.text); }), c.message);
}

TEST(ParseSensor, RefusesWithTheSensorAndTheReason) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"220E6D33000000BB", R"(sensor "220E6D33000000BB": expected FAMILY:ROMCODE[@TEMP][/OPTION]...)"},
      {"ds18b20:220E6D33000000BB",
       R"(sensor "ds18b20:220E6D33000000BB": the ROM code's family byte is 22, but ds18b20 is family 28)"},
      {"ds1820:220E6D33000000BB",
       R"(sensor "ds1820:220E6D33000000BB": sensor family "ds1820": expected ds18b20, ds1822 or ds18s20)"},
      {"ds1822:220E6D33000000BC",
       R"(sensor "ds1822:220E6D33000000BC": ROM code "220E6D33000000BC": CRC byte is BC, expected BB)"},
      {"ds1822:220E6D33000000BB@",
       R"(sensor "ds1822:220E6D33000000BB@": temperature "": expected a decimal number of degrees Celsius, like 21.5 or -10)"},
  };
  // The outer message names the whole sensor text and then carries the inner parser's message
  // unchanged. An "@" with nothing after it is an error, whereas leaving the "@" out gives the
  // default temperature.
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { parse_sensor(c.text); }), c.message);
}

std::vector<TemperaturePoint> profile(const std::string& text) {
  std::istringstream in(text);
  return parse_temperature_profile(in);
}

TEST(ParseTemperatureProfile, PointsWithHeaderCommentsAndBlankLines) {
  const auto points = profile(
      "time,temp\r\n"
      "# warming up\n"
      "\n"
      "0, 20\r\n"
      "  1.5 ,-3.25   # falls\n"
      "60,85\n");
  // Six lines give three points: the header, the comment and the blank line give none. Carriage
  // returns, blanks around a field and a comment behind the values are dropped.
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0].at, 0u);
  EXPECT_EQ(points[0].celsius, 20);
  EXPECT_EQ(points[1].at, ms(1500));
  EXPECT_EQ(points[1].celsius, -3.25);
  EXPECT_EQ(points[2].at, seconds(60));
}

TEST(ParseTemperatureProfile, ErrorsNameTheLine) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "temperature profile has no points"},
      {"# nothing\ntime,temp\n", "temperature profile has no points"},
      {"0,20\n1\n", R"(line 2: expected "seconds,celsius", got "1")"},
      {"0,20\n1,2,3\n", R"(line 2: expected "seconds,celsius", got "1,2,3")"},
      {"time,temp\n\nx1,20\n",
       R"(line 3: time "x1": expected a plain decimal number of seconds, like 2 or 0.5)"},
      {"0,20\nseconds,celsius\n",
       R"(line 2: time "seconds": expected a plain decimal number of seconds, like 2 or 0.5)"},
      {"0,20\n1,warm\n",
       R"(line 2: temperature "warm": expected a decimal number of degrees Celsius, like 21.5 or -10)"},
      {"0,20\n2,21\n2,22\n", R"(line 3: time "2" is not after the previous point's)"},
      {"5,20\n1,21\n", R"(line 2: time "1" is not after the previous point's)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { profile(c.text); }), c.message) << c.text;
  // Endless input is read no further than the bound.
  EXPECT_EQ(error_of([] { profile("0,20\n" + std::string(100'000, '1')); }),
            "line 2: longer than 256 characters");
  // Blank lines count towards the bound too, so input without a single point also comes to an end.
  EXPECT_EQ(error_of([] { profile(std::string(kMaxProfileLines + 1, '\n')); }),
            "temperature profile has more than 1000000 lines");
}

TEST(Quoted, OneLineAndCut) {
  EXPECT_EQ(common::quoted("a\nb\"c"), R"("a\x0Ab\"c")");
  // The closing quote stands before the note, and the note gives the full length, not the length
  // shown.
  EXPECT_EQ(common::quoted(std::string(100, 'x')),
            "\"" + std::string(common::kQuotedLength, 'x') + "\" (cut, 100 characters)");
}

// A path stays whole however deep its folder, escaped as any text; only one beyond the system's
// longest is cut.
TEST(Quoted, PathsWholeUpToTheLongestPath) {
  // This path has 1 + 300 + 34 = 335 characters. quoted() would cut it, as it cuts the 100
  // characters above; quoted_path() has the larger bound.
  std::string deep = "/";
  deep.append(300, 'd').append("/build/image/firmware/tempnode.elf");
  EXPECT_EQ(common::quoted_path(deep), '"' + deep + '"');
  EXPECT_EQ(common::quoted_path("/a\nb\"c"), R"("/a\x0Ab\"c")");
  std::string cut = "\"";
  cut.append(common::kQuotedPathLength, 'p').append("\" (cut, 5000 characters)");
  EXPECT_EQ(common::quoted_path(std::string(5000, 'p')), cut);
}

}  // namespace
}  // namespace board
