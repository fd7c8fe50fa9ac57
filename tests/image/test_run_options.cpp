// The command line of tempnode-emu and tempnode-native.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "apps/run_options.h"
#include "tests/image/support.h"

namespace {

// The two programs the parser is tested for. kEmu carries a default image path, which must come
// back as options.image when --image is not given and must appear in its help. kNative has an
// empty path and must reject --image and resets. These tests handle the path only as text.
const apps::Program kEmu{"tempnode-emu", true, "/built/tempnode.elf"};
const apps::Program kNative{"tempnode-native", false, ""};

// Parses for kEmu and without a terminal unless a test says otherwise, so pacing comes out as Fast
// by default. A refused command line leaves as apps::UsageError, which the table of bad options
// below catches.
apps::RunOptions parse(std::vector<std::string> arguments, bool terminal = false) {
  return apps::parse_run_options(kEmu, arguments, terminal);
}

TEST(RunOptions, DefaultsAreOneDriftingDs1822RealtimeOnATerminalAndTheBuiltImage) {
  apps::RunOptions options = parse({});
  EXPECT_EQ(options.image, "/built/tempnode.elf");
  EXPECT_EQ(options.pacing, apps::Pacing::Fast);
  // The terminal flag alone changes the default: the same empty command line gives Fast without a
  // terminal and Realtime with one.
  EXPECT_EQ(parse({}, true).pacing, apps::Pacing::Realtime);
  EXPECT_FALSE(options.lines);
  EXPECT_FALSE(options.duration);
  ASSERT_EQ(options.scenario.sensors.size(), 1u);
  // A reference into options, valid only while options lives. The ASSERT on the size above has to
  // come first, as it ends the test before index 0 is used on an empty list.
  const board::SensorSpec& sensor = options.scenario.sensors[0];
  EXPECT_EQ(sensor.family, board::Family::DS1822);
  EXPECT_EQ(sensor.rom, board::parse_rom_code("220E6D33000000BB"));
  // Both start on the wrong side of the expected range, so the first point replaces both: a first
  // point of 21.0 gives low = min(100, 21) = 21 and high = max(-100, 21) = 21. If no point
  // replaced them, 100 and -100 would fail the checks below.
  double low = 100, high = -100;
  for (const board::TemperaturePoint& p : sensor.temperature) {
    low = std::min(low, p.celsius);
    high = std::max(high, p.celsius);
  }
  EXPECT_EQ(low, 21.0);
  EXPECT_EQ(high, 22.0);
  EXPECT_GE(sensor.temperature.back().at, board::seconds(3600)) << "drifts for hours";
}

// Table test: a row's arguments are parsed on their own, so a row sees only its own options on top
// of the defaults, and its check looks at the fields those options should have set.
TEST(RunOptions, EachOptionShapesTheRun) {
  struct Case {
    std::vector<std::string> arguments;
    // Returns void because ASSERT_* can be used only in a void function. A failed ASSERT leaves
    // just that row's check, and the loop goes on to the next row.
    std::function<void(const apps::RunOptions&)> check;
  };
  const Case cases[] = {
      {{"--sensor", "ds18b20:28FF4A2C0000007E@-10.5", "--sensor=ds18s20:10A1B2C3D4E5F649"},
       [](const apps::RunOptions& o) {
         // The two sensors are given as "--sensor VALUE" and "--sensor=VALUE". Both forms must add
         // to the same list, in command-line order.
         ASSERT_EQ(o.scenario.sensors.size(), 2u);
         EXPECT_EQ(o.scenario.sensors[0].family, board::Family::DS18B20);
         EXPECT_EQ(o.scenario.sensors[0].temperature.at(0).celsius, -10.5);
         EXPECT_EQ(o.scenario.sensors[1].family, board::Family::DS18S20);
       }},
      {{"--no-sensor"}, [](const apps::RunOptions& o) { EXPECT_TRUE(o.scenario.sensors.empty()); }},
      {{"--vcd", "w.vcd", "--sr", "w.sr"},
       [](const apps::RunOptions& o) {
         // With no --samplerate or --vcd-timescale, the defaults are 4 MHz and 1 ns.
         EXPECT_EQ(o.sr, "w.sr");
         EXPECT_EQ(o.samplerate_hz, 4'000'000u);
         EXPECT_EQ(o.vcd_timescale_ns, 1u);
       }},
      {{"--sr", "w.sr", "--samplerate", "24MHz", "--vcd", "w.vcd", "--vcd-timescale", "1us"},
       [](const apps::RunOptions& o) {
         EXPECT_EQ(o.samplerate_hz, 24'000'000u);
         EXPECT_EQ(o.vcd_timescale_ns, 1000u);
       }},
      {{"--sr", "w.sr", "--samplerate", "100 kHz", "--vcd", "w.vcd", "--vcd-timescale", "100 ns"},
       [](const apps::RunOptions& o) {
         // A space between number and unit is allowed. 100 kHz is also the lowest rate accepted:
         // the table of bad values has 50kHz refused for lying below it.
         EXPECT_EQ(o.samplerate_hz, 100'000u);
         EXPECT_EQ(o.vcd_timescale_ns, 100u);
       }},
      {{"--sr", "w.sr", "--samplerate", "168000000", "--vcd-from", "1"},
       [](const apps::RunOptions& o) {
         // A number without a unit is in hertz. This is the highest rate accepted, and at 2016 MHz
         // / 168 MHz it takes 12 board ticks a sample.
         EXPECT_EQ(o.samplerate_hz, 168'000'000u);
         // The window's start is accepted with --sr alone; this row has no --vcd.
         EXPECT_EQ(o.vcd_window.from, board::seconds(1));
       }},
      {{"--detach-at", "1.5", "--attach-at", "3"},
       [](const apps::RunOptions& o) {
         // --detach-at and --attach-at fill one list, told apart by the attached flag. Times are
         // in seconds, so 1.5 becomes 1500 ms.
         ASSERT_EQ(o.scenario.presence_changes.size(), 2u);
         EXPECT_EQ(o.scenario.presence_changes[0].at, board::ms(1500));
         EXPECT_FALSE(o.scenario.presence_changes[0].attached);
         EXPECT_TRUE(o.scenario.presence_changes[1].attached);
       }},
      {{"--short-at", "2", "--short-at", "4:0.25"},
       [](const apps::RunOptions& o) {
         // The value is START or START:LENGTH, in seconds. Without a length the line stays low for
         // good (kNever); "4:0.25" holds it from 4 s for 250 ms. Repeating the option adds an
         // entry, where --lines or --vcd given twice is an error.
         ASSERT_EQ(o.scenario.line_held_low.size(), 2u);
         EXPECT_EQ(o.scenario.line_held_low[0].duration, board::kNever);
         EXPECT_EQ(o.scenario.line_held_low[1].at, board::seconds(4));
         EXPECT_EQ(o.scenario.line_held_low[1].duration, board::ms(250));
       }},
      {{"--reset-at", "0.5", "--power-cycle-at", "1.25", "--reset-at", "2", "--power-cycle-at", "3:0.002"},
       [](const apps::RunOptions& o) {
         // Both kinds of reset share one list, with power_cycle telling them apart. "1.25" has no
         // length and takes kDefaultPowerOff, while "3:0.002" sets the power-off time to 2 ms.
         ASSERT_EQ(o.scenario.resets.size(), 4u);
         EXPECT_EQ(o.scenario.resets[0].at, board::ms(500));
         EXPECT_FALSE(o.scenario.resets[0].power_cycle);
         EXPECT_EQ(o.scenario.resets[1].at, board::ms(1250));
         EXPECT_TRUE(o.scenario.resets[1].power_cycle);
         EXPECT_EQ(o.scenario.resets[1].power_off, board::kDefaultPowerOff);
         EXPECT_EQ(o.scenario.resets[3].power_off, board::ms(2));
       }},
      {{"--flip-bit-at", "17", "--stuck-conversion", "--no-crystal", "--conversion-scale", "0.01"},
       [](const apps::RunOptions& o) {
         // The braces make a vector with the single element 17; parentheses would make one of 17
         // zeros.
         EXPECT_EQ(o.scenario.flipped_slots, std::vector<std::uint64_t>{17});
         // The row names no sensor, so the option must have reached the default one.
         EXPECT_TRUE(o.scenario.sensors.at(0).stuck_conversion);
         EXPECT_FALSE(o.scenario.crystal);
         EXPECT_EQ(o.scenario.conversion_scale, 0.01);
       }},
      {{"--rx", "hello\\r", "--rx", "a\\x40b@2.5"},
       [](const apps::RunOptions& o) {
         // The doubled backslashes are C++ escapes: the parser receives a backslash and an r, and
         // turns them into a carriage return. In the second value the \x40 is an @ that belongs to
         // the bytes, so only the plain @ starts the time: "a@b" at 2.5 s. Input without a time
         // goes in at 100 ms.
         ASSERT_EQ(o.scenario.serial_input.size(), 2u);
         EXPECT_EQ(o.scenario.serial_input[0].bytes, "hello\r");
         EXPECT_EQ(o.scenario.serial_input[0].at, board::ms(100));
         EXPECT_EQ(o.scenario.serial_input[0].usart, 3);
         EXPECT_EQ(o.scenario.serial_input[1].bytes, "a@b");
         EXPECT_EQ(o.scenario.serial_input[1].at, board::ms(2500));
       }},
      {{"--lines", "3", "--duration", "10", "--realtime", "--vcd", "w.vcd", "--stats", "--image", "x.elf"},
       [](const apps::RunOptions& o) {
         // Flags and options with values are mixed here on purpose of the check: --realtime and
         // --stats take no value, so the --vcd and --image that follow them must still be read as
         // options.
         EXPECT_EQ(o.lines, 3u);
         EXPECT_EQ(o.duration, board::seconds(10));
         EXPECT_EQ(o.pacing, apps::Pacing::Realtime);
         EXPECT_EQ(o.vcd, "w.vcd");
         EXPECT_TRUE(o.stats);
         EXPECT_EQ(o.image, "x.elf");
       }},
      {{"--pty-link", "/tmp/tty.tempnode"},
       [](const apps::RunOptions& o) {
         // --pty-link turns the pty on by itself, without --pty.
         EXPECT_TRUE(o.pty);
         EXPECT_EQ(o.pty_link, "/tmp/tty.tempnode");
       }},
      {{"--sensor", "ds1822:220E6D33000000BB/latest/parasite", "--sensor", "ds18b20:28FF4A2C0000007E",
        "--sensor-timing", "earliest,hold=20"},
       [](const apps::RunOptions& o) {
         // --sensor-timing fills in only for sensors whose own description has no timing. The
         // first has /latest and keeps it, though the general option comes later on the command
         // line; the second has none and takes "earliest,hold=20". Parasite power stays with the
         // sensor that names it.
         ASSERT_EQ(o.scenario.sensors.size(), 2u);
         EXPECT_EQ(o.scenario.sensors[0].timing, board::sensor_timing(board::SlotTiming::Latest))
             << "its own timing stands";
         EXPECT_TRUE(o.scenario.sensors[0].parasite);
         EXPECT_EQ(o.scenario.sensors[1].timing, board::parse_sensor_timing("earliest,hold=20"));
         EXPECT_FALSE(o.scenario.sensors[1].parasite);
       }},
      {{"--sensor-timing", "latest"},
       [](const apps::RunOptions& o) {
         // The general timing reaches the default sensor too, not only those given with --sensor.
         EXPECT_EQ(o.scenario.sensors.at(0).timing, board::sensor_timing(board::SlotTiming::Latest));
       }},
      {{"--crystal-startup", "12.5", "--pullup", "2200", "--bus-capacitance", "1500"},
       [](const apps::RunOptions& o) {
         // The option is in milliseconds, unlike the times in seconds above: 12.5 becomes 12,500
         // us.
         EXPECT_EQ(o.scenario.crystal_startup, board::us(12'500));
         EXPECT_EQ(o.scenario.pullup_ohms, 2200);
         // The option is in picofarads: 1500 is 1.5e-9 F. The comparison allows for rounding, as
         // such scaling need not be exact in a double.
         EXPECT_DOUBLE_EQ(o.scenario.bus_capacitance_farads, 1.5e-9);
       }},
      {{},
       [](const apps::RunOptions& o) {
         EXPECT_EQ(o.scenario.crystal_startup, board::ms(2));
         EXPECT_EQ(o.scenario.pll_lock, board::us(300));
         EXPECT_EQ(o.scenario.pullup_ohms, 4700);
         EXPECT_DOUBLE_EQ(o.scenario.bus_capacitance_farads, 100e-12);
       }},
      {{"--help"}, [](const apps::RunOptions& o) { EXPECT_TRUE(o.help); }},
  };
  for (const Case& c : cases) {
    // Adds the row's arguments to a failure's output, since the rows share the loop and would
    // otherwise be hard to tell apart.
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    c.check(parse(c.arguments));
  }
}

// The profile comes before the sensors on the command line and must still apply to them, so it can
// be handed out only once the sensors are known. It goes to the DS18B20, which has no temperature;
// the DS1822 with @30 keeps its single point.
TEST(RunOptions, AProfileDrivesTheSensorsWithoutATemperatureOfTheirOwn) {
  std::string path = image_test::temp_path("profile.csv");
  // The unnamed stream is destroyed at the end of this statement, which writes and closes the file
  // before parse opens it. Rows are seconds and degrees.
  std::ofstream(path) << "0,20\n60,25\n";
  apps::RunOptions o = parse({"--temp-profile", path, "--sensor", "ds18b20:28FF4A2C0000007E", "--sensor",
                              "ds1822:220E6D33000000BB@30"});
  ASSERT_EQ(o.scenario.sensors.size(), 2u);
  ASSERT_EQ(o.scenario.sensors[0].temperature.size(), 2u);
  EXPECT_EQ(o.scenario.sensors[0].temperature[1].celsius, 25.0);
  EXPECT_EQ(o.scenario.sensors[1].temperature.size(), 1u);
  EXPECT_EQ(o.scenario.sensors[1].temperature[0].celsius, 30.0);
  std::remove(path.c_str());
}

// What every refusal must keep to: a UsageError whose text starts as the row says, holds no
// newline and stays under 300 characters, whatever the input was.
TEST(RunOptions, BadOptionsAndValuesGetAOneLineErrorNamingThem) {
  struct Case {
    std::vector<std::string> arguments;
    // Only the start of the message is compared, so a row can pin the full wording or just the
    // option's name, as "--sensor: " does.
    const char* message_start;
  };
  // The --samplerate rows separate two rules. 5MHz is in range but takes 2016 / 5 = 403.2 ticks a
  // sample; 50kHz would take a whole 40,320 but is below the range. 1GHz breaks both and must get
  // the range message. /dev/zero never ends, so it has to be refused for its kind and not read to
  // its end.
  const Case cases[] = {
      {{"--bogus"}, "unknown option \"--bogus\""},
      {{"--bo\ngus"}, "unknown option \"--bo\\x0Agus\""},
      {{"--" + std::string(100'000, 'x')}, "unknown option \"--xxxx"},
      {{"--image", ""}, "--image needs a value, not an empty one"},
      {{"--vcd="}, "--vcd needs a value, not an empty one"},
      {{"--temp-profile", ""}, "--temp-profile needs a value"},
      {{"--temp-profile", "/dev/zero"}, "--temp-profile: \"/dev/zero\": is not a regular file"},
      {{"--temp-profile", "/tmp"}, "--temp-profile: \"/tmp\": is not a regular file"},
      {{"--conversion-scale", " 1"}, "--conversion-scale: \" 1\" is not a factor"},
      {{"--conversion-scale", "0x10"}, "--conversion-scale: \"0x10\" is not a factor"},
      {{"--rx", "abc@9150031776"}, "--rx: time \"9150031776\": later than the board can run"},
      {{"--detach-at", "9150000000"}, "--detach-at: time \"9150000000\": later than the board can run"},
      {{"--timeout-exit-code", "3"}, "--timeout-exit-code needs --timeout"},
      {{"--timeout", "1", "--timeout-exit-code", "256"}, "--timeout-exit-code: \"256\" is not an exit code"},
      {{"--scenario", "/nonexistent.yaml"}, "--scenario: \"/nonexistent.yaml\": cannot be opened"},
      {{"--scenario", "/dev/zero"}, "--scenario: \"/dev/zero\": is not a regular file"},
      {{"--lines"}, "--lines needs a value"},
      {{"--lines", "0"}, "--lines: \"0\" is not a whole number"},
      {{"--gdb", "65536"}, "--gdb: \"65536\" is not a TCP port from 0 to 65535"},
      {{"--gdb", "3\"3\x01"}, "--gdb: \"3\\\"3\\x01\" is not a TCP port"},  // quoted and escaped
      {{"--lines", "12x"}, "--lines: "},
      {{"--duration", "-1"}, "--duration: time \"-1\""},
      {{"--sensor", "ds18b20:28FF4A2C0000007F"}, "--sensor: "},
      {{"--sensor", "lm75:28FF4A2C0000007E"}, "--sensor: "},
      {{"--no-sensor", "--sensor", "ds1822:220E6D33000000BB"}, "--no-sensor and --sensor"},
      {{"--fast", "--realtime"}, "--realtime and --fast"},
      {{"--conversion-scale", "0"}, "--conversion-scale: "},
      {{"--conversion-scale", "nan"}, "--conversion-scale: "},
      {{"--flip-bit-at", "x"}, "--flip-bit-at: "},
      {{"--short-at", "1:x"}, "--short-at: time \"x\""},
      {{"--reset-at", "soon"}, "--reset-at: time \"soon\""},
      {{"--power-cycle-at", "1:-0.01"}, "--power-cycle-at: time \"-0.01\""},
      {{"--power-cycle-at", "1:9150000000"}, "--power-cycle-at: time \"9150000000\": later than the board"},
      {{"--rx", "a\\q"}, "--rx: unknown escape \\q"},
      {{"--rx", "a\\x4"}, "--rx: \\x needs two hex digits"},
      {{"--rx", "@1"}, "--rx: no bytes"},
      {{"--rx", "a@soon"}, "--rx: time \"soon\""},
      {{"--temp-profile", "/nonexistent.csv"}, "--temp-profile: \"/nonexistent.csv\": cannot be opened"},
      {{"--stats=yes"}, "--stats takes no value"},
      {{"--sensor-timing", "fast"}, "--sensor-timing: sensor timing \"fast\": expected earliest"},
      {{"--sensor", "ds1822:220E6D33000000BB/hold=70"},
       "--sensor: sensor \"ds1822:220E6D33000000BB/hold=70\": "
       "sensor timing \"hold=70\": hold must lie from 15 to 60"},
      {{"--crystal-startup", "-1"}, "--crystal-startup: \"-1\" is not a number of milliseconds"},
      {{"--crystal-startup", "2ms"}, "--crystal-startup: "},
      {{"--pullup", "0"}, "--pullup: \"0\" is not a number of ohms"},
      {{"--bus-capacitance", "inf"}, "--bus-capacitance: "},
      {{"--sensor", "ds1822:220E6D33000000BB@-300"},
       "--sensor: sensor \"ds1822:220E6D33000000BB@-300\": temperature \"-300\": outside the sensors' range, "
       "-55 to +125 degrees C"},
      {{"--sensor", "ds1822:220E6D33000000BB@125.0625"}, "--sensor: "},
      {{"--lines", "1", "--lines", "2"}, "--lines given twice: it takes one value"},
      {{"--vcd", "a.vcd", "--vcd=b.vcd"}, "--vcd given twice"},
      {{"--vcd", "a.vcd", "--vcd-from", "2", "--vcd-to", "1"},
       "the waveform's window ends (--vcd-to 1 s) before it starts (--vcd-from 2 s)"},
      {{"--sr", "a.sr", "--samplerate", "5MHz"},
       "--samplerate: \"5MHz\": is not a whole number of the board's ticks (2016 MHz / N) a sample"},
      {{"--sr", "a.sr", "--samplerate", "50kHz"},
       "--samplerate: \"50kHz\": must lie from 100 kHz to 168 MHz"},
      {{"--sr", "a.sr", "--samplerate", "1GHz"}, "--samplerate: \"1GHz\": must lie from 100 kHz to 168 MHz"},
      {{"--sr", "a.sr", "--samplerate", "0"}, "--samplerate: \"0\" is not a sample rate"},
      {{"--sr", "a.sr", "--samplerate", "1.5Hz"}, "--samplerate: \"1.5Hz\" is not a sample rate"},
      {{"--sr", "a.sr", "--samplerate", "fast"}, "--samplerate: \"fast\" is not a sample rate"},
      {{"--sr", "a.sr", "--samplerate", "4MHz", "--samplerate", "1MHz"}, "--samplerate given twice"},
      {{"--samplerate", "4MHz"}, "--samplerate needs --sr FILE"},
      {{"--vcd", "a.vcd", "--vcd-timescale", "2ns"},
       "--vcd-timescale: \"2ns\" is not a timescale: 1ns, 10ns, 100ns or 1us"},
      {{"--vcd", "a.vcd", "--vcd-timescale", "1 ms"}, "--vcd-timescale: \"1 ms\" is not a timescale"},
      {{"--vcd", "a.vcd", "--vcd-timescale", "1000ns"}, "--vcd-timescale: \"1000ns\" is not a timescale"},
      {{"--sr", "a.sr", "--vcd-timescale", "1us"}, "--vcd-timescale needs --vcd FILE"},
      {{"--sr", "a.sr", "--vcd", "a.sr"}, "--vcd \"a.sr\" and --sr \"a.sr\" are the same file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    try {
      parse(c.arguments);
      // Reached only if parse returned without throwing. It records the failure and lets the
      // remaining rows run.
      ADD_FAILURE() << "accepted";
    } catch (const apps::UsageError& e) {
      std::string message = e.what();
      // rfind with position 0 can match only at the very start, so the result is 0 for a message
      // with this prefix and npos for any other.
      EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
      // The row with a line break inside the option name tests this: the break must come out as
      // the text \x0A.
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      // The row with 100,000 x's tests this: the message must quote only a part of the name.
      EXPECT_LT(message.size(), 300u) << "quoted input is cut";
    }
  }
}

TEST(RunOptions, TheNativeProgramHasNoImageAndTheHelpListsEveryOption) {
  EXPECT_THROW(apps::parse_run_options(kNative, {"--image", "x.elf"}, false), apps::UsageError);
  // Options that the help of both programs must show. One that only a single program takes does
  // not belong here; --image is checked separately below.
  const char* shared[] = {"--sensor",
                          "--temp-profile",
                          "--no-sensor",
                          "--detach-at",
                          "--attach-at",
                          "--short-at",
                          "--flip-bit-at",
                          "--stuck-conversion",
                          "--no-crystal",
                          "--crystal-startup",
                          "--sensor-timing",
                          "--pullup",
                          "--bus-capacitance",
                          "--rx",
                          "--conversion-scale",
                          "--lines",
                          "--duration",
                          "--realtime",
                          "--fast",
                          "--pty",
                          "--pty-link",
                          "--vcd",
                          "--stats",
                          "--scenario",
                          "--expect-text",
                          "--fail-text",
                          "--timeout",
                          "--timeout-exit-code",
                          "--serial-log",
                          "--junit",
                          "--help"};
  std::string emu = apps::usage(kEmu), native = apps::usage(kNative);
  for (const char* option : shared) {
    // The two leading spaces look for the option as an indented entry of the list, not as a word
    // within a sentence.
    EXPECT_NE(emu.find(std::string("  ") + option), std::string::npos) << option;
    EXPECT_NE(native.find(std::string("  ") + option), std::string::npos) << option;
  }
  EXPECT_NE(emu.find("--image"), std::string::npos);
  EXPECT_NE(emu.find("/built/tempnode.elf"), std::string::npos) << "names the default image";
  // The name may not occur anywhere in the native help, descriptions of other options included.
  EXPECT_EQ(native.find("--image"), std::string::npos);
}

// The native run cannot start the firmware again as its start-up code would: every way of asking for a
// reset is refused there in one line that names the emulated run.
TEST(RunOptions, TheNativeProgramRefusesResets) {
  // A scenario file can ask for a power cycle too, so the refusal has to look at its steps as well
  // as at the options.
  const std::string scenario = image_test::temp_path("resets.yaml");
  std::ofstream(scenario) << "steps:\n  - delay: 0.1\n  - {power-cycle: 0.02, at: 0.5}\n";
  const struct {
    std::vector<std::string> arguments;
    // Searched for anywhere in the message, not just at its start, so other text may come before
    // it.
    const char* named;
  } cases[] = {
      {{"--reset-at", "1"}, "--reset-at: "},
      {{"--power-cycle-at", "1"}, "--power-cycle-at: "},
      {{"--scenario", scenario}, "power-cycle: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    // The emulated program must accept the same arguments. This shows that the refusal below comes
    // from the program chosen and not from a malformed value or file.
    EXPECT_NO_THROW(apps::parse_run_options(kEmu, c.arguments, false));
    try {
      apps::parse_run_options(kNative, c.arguments, false);
      ADD_FAILURE() << "accepted";
    } catch (const apps::UsageError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.named), std::string::npos) << message;
      EXPECT_NE(message.find("run the image with tempnode-emu"), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
  std::remove(scenario.c_str());
}

TEST(RunOptions, UnescapeTurnsEscapesIntoBytes) {
  // The length is given because the expected bytes include a NUL, at which a plain C string would
  // end after five. The seven are a, CR, LF, tab, backslash, NUL and 0xFF; the last is written
  // \xfF to show that hex digits of either case are read.
  EXPECT_EQ(apps::unescape("a\\r\\n\\t\\\\\\x00\\xfF"), std::string("a\r\n\t\\\0\xff", 7));
  // An @ means nothing to unescape; it marks a time only in the value of --rx.
  EXPECT_EQ(apps::unescape("plain @ text"), "plain @ text");
  // A backslash at the very end has no character to escape and is an error, not a literal
  // backslash.
  EXPECT_THROW(apps::unescape("end\\"), apps::UsageError);
}

}  // namespace
