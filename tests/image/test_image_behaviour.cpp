// What the firmware image sends on USART3 on the simulated board, under the emulated core.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/image/support.h"

namespace {

using image_test::ds1822;
using image_test::ImageRun;

// The sensors at a corner of their published timing, on a short cable or on a slow line (4.7 kΩ and
// 1.1 nF: 5.7 µs to 2.2 V).
struct Wiring {
  const char* name;
  board::SlotTiming corner;
  double bus_capacitance_farads;
};
constexpr double kShortCable = 100e-12;
constexpr double kSlowRise = 1.1e-9;

class ImageReadings : public ::testing::TestWithParam<Wiring> {
 protected:
  board::Scenario with_sensors(std::vector<board::SensorSpec> sensors) const {
    for (board::SensorSpec& sensor : sensors) sensor.timing = board::sensor_timing(GetParam().corner);
    board::Scenario scenario = image_test::with_sensors(std::move(sensors));
    scenario.bus_capacitance_farads = GetParam().bus_capacitance_farads;
    return scenario;
  }
};

using image_test::with_sensors;

TEST(ImageBehaviour, WithoutAnAnsweringSensorItSendsOnlyTheErrorLine) {
  REQUIRE_IMAGE();
  board::SensorSpec late = ds1822();
  late.attached_at_start = false;
  board::Scenario attached_later = with_sensors({late});
  attached_later.presence_changes.push_back({board::ms(300), true});
  // Without the crystal the microsecond tick is 5.25 times too slow, the presence pulse is measured
  // too short and the firmware takes the bus for empty.
  board::Scenario no_crystal = with_sensors({ds1822()});
  no_crystal.crystal = false;
  const struct {
    const char* what;
    board::Scenario scenario;
  } cases[] = {
      {"no sensor", with_sensors({})},
      {"a sensor attached after start-up", attached_later},
      {"no crystal", no_crystal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImageRun run(c.scenario);
    ASSERT_EQ(run.run_for(board::seconds(1)).stop, emu::Stop::Board);
    EXPECT_EQ(run.board.serial_output(3), "error\r\n");
  }
}

TEST_P(ImageReadings, ASensorGivesALinePerPassWithItsTemperature) {
  REQUIRE_IMAGE();
  const struct {
    double celsius;
    const char* line;
  } cases[] = {
      {21.5, "21.500"}, {-10.125, "-10.125"}, {125.0, "125.000"}, {-0.5, "-0.500"}, {0.0625, "0.063"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ImageRun run(with_sensors({ds1822(c.celsius)}));
    ASSERT_EQ(run.run_lines(2, board::seconds(1)).stop, emu::Stop::Board);
    EXPECT_EQ(run.lines(), std::vector<std::string>(2, c.line));
    EXPECT_EQ(run.board.counters().bus_resets, 1 + 6 + 4u)
        << "the start-up reset, six for the first reading (it marks the sensor), four for the next";
  }
}

TEST_P(ImageReadings, DetachGivesTheErrorValueAttachReadings) {
  REQUIRE_IMAGE();
  board::Scenario scenario = with_sensors({ds1822()});
  scenario.presence_changes = {{board::ms(150), false}, {board::ms(300), true}};
  ImageRun run(scenario);
  ASSERT_EQ(run.run_for(board::ms(560)).stop, emu::Stop::Board);
  std::vector<std::string> lines = run.lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines.front(), "21.500");
  EXPECT_EQ(lines[lines.size() - 2], "21.500");
  EXPECT_EQ(lines.back(), "21.500");
  auto first_error = std::find(lines.begin(), lines.end(), "-1000.000");
  ASSERT_NE(first_error, lines.end());
  EXPECT_GE(std::count(lines.begin(), lines.end(), "-1000.000"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "error"), 0);
  for (const std::string& line : lines) {
    EXPECT_TRUE(line == "21.500" || line == "-1000.000") << line;
  }
}

TEST_P(ImageReadings, SerialInputChangesNothingOnTheOutput) {
  REQUIRE_IMAGE();
  board::Scenario quiet = with_sensors({ds1822()});
  board::Scenario talking = quiet;
  talking.serial_input = {{board::ms(30), "hello\r"}, {board::ms(60), std::string(40, 'x') + "\r\n\x01\xff"}};
  ImageRun plain(quiet), spoken_to(talking);
  ASSERT_EQ(plain.run_for(board::ms(250)).stop, emu::Stop::Board);
  ASSERT_EQ(spoken_to.run_for(board::ms(250)).stop, emu::Stop::Board);
  EXPECT_EQ(spoken_to.board.serial_output(3), plain.board.serial_output(3));
  EXPECT_GE(plain.lines().size(), 3u);
  EXPECT_EQ(spoken_to.core.stats().exceptions[16 + 39].taken, 6u + 44u) << "every byte was received";
}

INSTANTIATE_TEST_SUITE_P(, ImageReadings,
                         ::testing::Values(Wiring{"typical", board::SlotTiming::Typical, kShortCable},
                                           Wiring{"earliest", board::SlotTiming::Earliest, kShortCable},
                                           Wiring{"latest", board::SlotTiming::Latest, kShortCable},
                                           Wiring{"typical_slow_rise", board::SlotTiming::Typical, kSlowRise},
                                           Wiring{"earliest_slow_rise", board::SlotTiming::Earliest,
                                                  kSlowRise},
                                           Wiring{"latest_slow_rise", board::SlotTiming::Latest, kSlowRise}),
                         [](const auto& info) { return std::string(info.param.name); });

// The longest line the README promises, 1.7 nF at 4.7 kΩ and 800 pF at 10 kΩ (a rise of up to 8.8 µs to
// 2.2 V), reads right at every corner of the sensors' timing: a 1 has risen by the read slot's sample, and
// the latest sender's 0, let go 60 µs into the slot, has risen before the next slot falls. (Before the
// read slot's recovery was lengthened, a sensor at its latest hold failed from 1.5 nF at 4.7 kΩ.) On a
// longer line readings fail or start-up finds no sensor; no line gives a wrong value.
TEST(ImageBehaviour, TheLongestLineReadsRightAtEverySensorCorner) {
  REQUIRE_IMAGE();
  const struct {
    double ohms, farads;
    board::SlotTiming corner;
    bool reads;
  } cases[] = {
      {4700, 1.7e-9, board::SlotTiming::Typical, true},    {4700, 1.7e-9, board::SlotTiming::Earliest, true},
      {4700, 1.7e-9, board::SlotTiming::Latest, true},     {10000, 800e-12, board::SlotTiming::Typical, true},
      {10000, 800e-12, board::SlotTiming::Earliest, true}, {10000, 800e-12, board::SlotTiming::Latest, true},
      {4700, 2.0e-9, board::SlotTiming::Typical, false},   {4700, 2.0e-9, board::SlotTiming::Latest, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ohms << " ohms, " << c.farads * 1e12 << " pF, corner "
                                    << static_cast<int>(c.corner));
    board::SensorSpec sensor = ds1822();
    sensor.timing = board::sensor_timing(c.corner);
    board::Scenario scenario = with_sensors({sensor});
    scenario.pullup_ohms = c.ohms;
    scenario.bus_capacitance_farads = c.farads;
    ImageRun run(scenario);
    ASSERT_EQ(run.run_for(board::ms(200)).stop, emu::Stop::Board);
    const std::vector<std::string> lines = run.lines();
    ASSERT_GE(lines.size(), c.reads ? 2u : 1u) << "a first reading, which marks the sensor, and a plain one";
    for (const std::string& line : lines) {
      if (c.reads) {
        EXPECT_EQ(line, "21.500");
      } else {
        EXPECT_TRUE(line == "-1000.000" || line == "error") << line;
      }
    }
  }
}

TEST(ImageBehaviour, SkippingIdleLoopsChangesNeitherTheWaveformNorTheTiming) {
  REQUIRE_IMAGE();
  emu::CoreOptions running;
  running.execution = emu::Execution::Reference;
  std::ostringstream fast_wave, slow_wave;  // outlive the boards, which finish them
  ImageRun fast(with_sensors({ds1822()})), slow(with_sensors({ds1822()}), running);
  fast.board.record_vcd(fast_wave);
  slow.board.record_vcd(slow_wave);
  ASSERT_EQ(fast.run_lines(2, board::seconds(1)).stop, emu::Stop::Board);
  ASSERT_EQ(slow.run_lines(2, board::seconds(1)).stop, emu::Stop::Board);
  EXPECT_EQ(fast.board.now(), slow.board.now());
  EXPECT_EQ(fast.core.stats().instructions, slow.core.stats().instructions);
  EXPECT_EQ(fast_wave.str(), slow_wave.str());
  EXPECT_GT(fast.core.stats().skipped_cycles, fast.core.stats().cycles / 5);
}

// The firmware supports only sensors with their own supply: it never drives the strong pull-up a
// parasite-powered sensor needs to convert. Such a sensor leaves its completion poll high from the first
// slot and its scratchpad at the power-on +85 °C, which passes its CRC; a conversion never seen busy is
// not taken for one, so every reading is the error value, never 85.000.
TEST(ImageBehaviour, AParasitePoweredSensorGivesTheErrorValue) {
  REQUIRE_IMAGE();
  board::SensorSpec parasite = ds1822(21.5);
  parasite.parasite = true;
  ImageRun run(with_sensors({parasite}));
  ASSERT_EQ(run.run_lines(3, board::seconds(1)).stop, emu::Stop::Board);
  EXPECT_EQ(run.lines(), std::vector<std::string>(3, "-1000.000"));
}

}  // namespace
