// Synthetic captures of other masters than tempnode's: their transactions decoded, their phases
// measured, their serial lines matched.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/trace/bus_generator.h"
#include "tests/trace/support.h"
#include "trace/report_text.h"

namespace {

using trace_test::BusBuilder;
using trace_test::BusTiming;
using trace_test::trace_json;
using Json = nlohmann::json;

// One overload per container, so that expected bytes and ROM codes are both spelled by the same
// function as the report's own text.
std::string hex(const std::vector<std::uint8_t>& bytes) { return trace::hex_bytes(bytes); }
std::string hex(const board::RomCode& code) { return trace::hex_bytes(code); }

// 0x81 and 0x02 differ in their lowest bit, 1 and 0. A search takes the low bit first and the 0
// branch before the 1, so kSecond is found before kFirst.
const board::RomCode kFirst = trace_test::rom_code(0x28, 0x81), kSecond = trace_test::rom_code(0x28, 0x02);
// In sixteenths: 21.5 * 16 = 344 and -10.125 * 16 = -162.
constexpr int k21_5 = 344, kMinus10_125 = -162;  // 1/16 °C

// Search ROM for both sensors, Skip ROM and Convert T for all (busy twice, then done), Match ROM and
// Read Scratchpad for each, with a serial line after each reading.
BusBuilder two_sensor_master(BusTiming timing, const std::string& first_line = "21.500") {
  BusBuilder bus(timing);
  const std::vector<board::RomCode> sensors{kFirst, kSecond};
  // One pass finds one sensor, so two passes are needed. They must run on the same builder: the
  // second is expected to find the other code.
  for (int pass = 0; pass < 2; ++pass) {
    bus.reset();
    bus.write_byte(0xF0);
    bus.search_pass(sensors);
  }
  bus.reset();
  bus.write_bytes({0xCC, 0x44});
  for (const bool done : {false, false, true, true}) bus.read_bit(done);
  // The reading and its serial line are paired by hand, so a changed first_line makes the first
  // line disagree with its scratchpad while the second still matches.
  for (const auto& [code, reading, line] :
       {std::tuple{kFirst, k21_5, first_line}, {kSecond, kMinus10_125, std::string("-10.125")}}) {
    bus.reset();
    bus.write_byte(0x55);
    bus.write_bytes(std::vector<std::uint8_t>(code.begin(), code.end()));
    bus.write_byte(0xBE);
    bus.read_bytes(trace_test::scratchpad(reading));
    // The line starts after the read has ended and is followed by a long pause, so it lies between
    // this read and the next reset.
    bus.idle(200);
    bus.serial(line);
    bus.idle(2000);
  }
  // Adds a transaction with no ROM command, the sixth after two searches, one conversion and two
  // reads.
  bus.reset();
  return bus;
}

// A master's timing with the figures the report should measure for it, in microseconds.
struct MasterCase {
  const char* name;
  BusTiming timing;
  double read_low_min, read_low_max, write1_low_median;
};

class OtherMasters : public ::testing::TestWithParam<MasterCase> {};

TEST_P(OtherMasters, DecodeTwoSensorsWithinTheirWindows) {
  const MasterCase& c = GetParam();
  const trace::Capture capture = two_sensor_master(c.timing).capture();
  const std::string vcd = trace_test::temp_path(std::string(c.name) + ".vcd");
  const std::string sr = trace_test::temp_path(std::string(c.name) + ".sr");
  trace_test::write_vcd(capture, vcd);
  trace_test::write_sr(capture, 4'000'000, sr, 64 * 1024);  // several chunks
  // Both files hold the same capture, so one set of expectations must pass for either format.
  for (const std::string& file : {vcd, sr}) {
    SCOPED_TRACE(file);
    // No --onewire is given, so the tool has to pick the channel itself; the serial line must not
    // be mistaken for the bus.
    Json report = trace_json(file, {"--uart", "tx"}, 0);
    EXPECT_EQ(report["onewire_channel"], "owr") << "found as the one channel carrying 1-Wire traffic";
    EXPECT_EQ(report["search"], Json::array({hex(kSecond), hex(kFirst)})) << "the 0 branch first";
    const Json& t = report["transactions"];
    ASSERT_EQ(t.size(), 6u);
    for (int i : {0, 1}) {
      EXPECT_EQ(t[i]["rom_command"], "F0");
      // For a search this is the check of the code that was found, as no scratchpad is read.
      EXPECT_EQ(t[i]["crc_ok"], true);
    }
    EXPECT_EQ(t[2]["rom_command"], "CC");
    EXPECT_EQ(t[2]["rom"], nullptr);
    EXPECT_EQ(t[2]["function"], "44");
    EXPECT_EQ(t[2]["crc_ok"], nullptr) << "nothing to check";
    EXPECT_EQ(t[2]["temperature_c"], nullptr);
    EXPECT_EQ(t[3]["rom"], hex(kFirst));
    EXPECT_EQ(t[3]["function"], "BE");
    EXPECT_EQ(t[3]["read"], hex(trace_test::scratchpad(k21_5)));
    EXPECT_EQ(t[3]["crc_ok"], true);
    EXPECT_EQ(t[3]["temperature_c"], 21.5);
    EXPECT_EQ(t[4]["rom"], hex(kSecond));
    EXPECT_EQ(t[4]["temperature_c"], -10.125);
    EXPECT_EQ(t[5]["rom_command"], nullptr) << "a reset on its own";
    const Json& phases = report["phases"];
    // 0.25 us is one sample period at 4 MHz, the most the .sr file's rounding may move a figure.
    EXPECT_NEAR(phases["read_low"]["min_us"].get<double>(), c.read_low_min, 0.25);
    EXPECT_NEAR(phases["read_low"]["max_us"].get<double>(), c.read_low_max, 0.25);
    EXPECT_NEAR(phases["write1_low"]["median_us"].get<double>(), c.write1_low_median, 0.25);
    // Neither case sets read0_hold, so both show the builder's default of 30.
    EXPECT_NEAR(phases["read0_low"]["median_us"].get<double>(), 30, 0.25);
    // A null bound means there is no upper limit: a read low must last at least 1 us.
    EXPECT_EQ(phases["read_low"]["window_us"], Json::array({1, nullptr}));
    EXPECT_EQ(phases["presence_wait"]["window_us"], Json::array({15, 60}));
    EXPECT_EQ(report["violations"].size(), 0u);
    // One line per reading. That the second matches too shows it is compared with the second
    // sensor's reading and not with the first's.
    ASSERT_EQ(report["serial"].size(), 2u);
    EXPECT_EQ(report["serial"][0]["text"], "21.500");
    EXPECT_EQ(report["serial"][0]["matches"], true);
    EXPECT_EQ(report["serial"][1]["matches"], true);
  }
}

// In short_reads the lows run from 1 to 3 us, and the write-1 median of 6 is the builder's
// default. In ten_us_slots both kinds of slot start with the same 10 us low, so the low's length
// cannot tell a read from a written 1. The last argument names the tests after their cases.
INSTANTIATE_TEST_SUITE_P(
    , OtherMasters,
    ::testing::Values(MasterCase{"short_reads", {.read_lows = {1, 2, 3, 1.5, 2.5}}, 1, 3, 6},
                      MasterCase{"ten_us_slots", {.write1_lows = {10}, .read_lows = {10}}, 10, 10, 10}),
    [](const auto& info) { return info.param.name; });

TEST(Windows, PhasesOutsideTheirWindowsAreListedWithTheirTimesAndFailTheRun) {
  struct Case {
    const char* name;
    BusTiming timing;
    const char* phase;
    double value;
  };
  // One phase is pushed out of its window per case. Where a low grows, the slot grows with it, as
  // with 130 us in a slot of 140, so that the line still has time to recover before the next slot.
  for (const Case& c : {Case{"late_presence", {.presence_wait = 70}, "presence_wait", 70},
                        Case{"long_hold", {.slots = {90}, .read0_hold = 60.8}, "read0_low", 60.8},
                        Case{"short_reset", {.reset_low = 400}, "reset_low", 400},
                        Case{"long_write0", {.write0_lows = {130}, .slots = {140}}, "write0_low", 130}}) {
    SCOPED_TRACE(c.name);
    const std::string file = trace_test::temp_path(std::string(c.name) + ".vcd");
    trace_test::write_vcd(two_sensor_master(c.timing).capture(), file);
    // Exit code 1 is expected although the transactions decode without trouble.
    Json report = trace_json(file, {}, 1);
    ASSERT_GT(report["violations"].size(), 0u);
    // Every entry must name the phase that was changed, so a side effect on another phase fails
    // the test.
    for (const Json& v : report["violations"]) {
      EXPECT_EQ(v["phase"], c.phase);
      EXPECT_NEAR(v["value_us"].get<double>(), c.value, 0.01);
      EXPECT_GT(v["at_s"].get<double>(), 0);
    }
    // The phase's own count has to agree with the list, which holds no other phase here.
    EXPECT_EQ(report["phases"][c.phase]["outside"], report["violations"].size());
    // Index 3 is the first Match ROM read, after the two searches and the conversion.
    EXPECT_EQ(report["transactions"][3]["temperature_c"], 21.5) << "still decoded";
  }
}

TEST(Readings, AFailedCrcExpectsTheErrorValueOnTheSerialLine) {
  struct Case {
    const char* printed;
    bool matches;
    int exit_code;
  };
  // Both cases use the same damaged scratchpad. The error value is what the line should say, so it
  // passes, while the plausible 21.500 makes the run fail with 1.
  for (const Case& c : {Case{"-1000.000", true, 0}, Case{"21.500", false, 1}}) {
    SCOPED_TRACE(c.printed);
    BusBuilder bus;
    std::vector<std::uint8_t> bytes = trace_test::scratchpad(k21_5);
    // The temperature bytes stay intact. This is why temperature_c still shows 21.5 below while
    // the expected line is the error value.
    bytes[8] ^= 0x01;  // a bad CRC byte
    bus.reset();
    bus.write_bytes({0xCC, 0xBE});
    bus.read_bytes(bytes);
    bus.idle(100);
    bus.serial(c.printed);
    bus.idle(100);
    bus.reset();
    const std::string file = trace_test::temp_path("crc.vcd");
    trace_test::write_vcd(bus.capture(), file);
    // The option is given here in its joined form with a baud rate; the other tests pass the
    // channel as a word of its own.
    Json report = trace_json(file, {"--uart=tx:115200"}, c.exit_code);
    EXPECT_EQ(report["transactions"][0]["crc_ok"], false);
    EXPECT_EQ(report["transactions"][0]["temperature_c"], 21.5) << "the bytes as read";
    EXPECT_EQ(report["serial"][0]["expected"], "-1000.000");
    EXPECT_EQ(report["serial"][0]["matches"], c.matches);
  }
}

TEST(Readings, ALineReportsTheReadsAfterTheLastConversionWhenAllAgree) {
  // 85 * 16 = 1360 and 22 * 16 = 352 sixteenths, against 344 for 21.5.
  constexpr int k85 = 85 * 16, k22 = 22 * 16;
  struct Case {
    const char* what;
    std::vector<int> before, after;  // scratchpads read before and after Convert T
    const char* expected;
  };
  // In the first case the 85 degrees read before Convert T is left out and the two later reads of
  // 344 agree, giving 21.500. With 344 and 352 the reads disagree, and with none after the
  // conversion the earlier 344 does not count; both give the error value.
  for (const Case& c :
       {Case{"power-up read, then two alike", {k85}, {k21_5, k21_5}, "21.500"},
        Case{"two that differ", {}, {k21_5, k22}, "-1000.000"}, Case{"one read", {}, {k22}, "22.000"},
        Case{"no read after the conversion", {k21_5}, {}, "-1000.000"}}) {
    SCOPED_TRACE(c.what);
    BusBuilder bus;
    // One transaction per call: reset, Skip ROM, Read Scratchpad and the nine bytes.
    auto read = [&](int sixteenths) {
      bus.reset();
      bus.write_bytes({0xCC, 0xBE});
      bus.read_bytes(trace_test::scratchpad(sixteenths));
    };
    for (const int value : c.before) read(value);
    bus.reset();
    bus.write_bytes({0xCC, 0x44});
    for (const int value : c.after) read(value);
    bus.reset();
    // The line sent is the expected one, so the run has to exit with 0 as well as report the same
    // text.
    bus.serial(c.expected);
    bus.idle(2000);
    const std::string file = trace_test::temp_path("reads.vcd");
    trace_test::write_vcd(bus.capture(), file);
    Json report = trace_json(file, {"--uart", "tx"}, 0);
    EXPECT_EQ(report["serial"][0]["expected"], c.expected);
  }
}

TEST(Readings, SerialGarbageIsEscapedInEveryReport) {
  BusBuilder bus;
  bus.reset();
  bus.write_bytes({0xCC, 0x44});
  bus.reset();
  // 0xFF and 0x80 on their own are not valid UTF-8, 0x1B starts a terminal's escape sequence, and
  // <b> is an HTML tag: one hazard for each kind of report.
  bus.serial("\xFF\x1B[2J<b>\x80");
  bus.idle(2000);
  const std::string file = trace_test::temp_path("garbage.vcd"), page = trace_test::temp_path("garbage.html");
  trace_test::write_vcd(bus.capture(), file);
  Json report = trace_json(file, {"--uart", "tx"}, 1);
  // JSON must be valid UTF-8, so the two stray bytes are replaced. The escape character is valid
  // there and comes back unchanged after parsing.
  EXPECT_EQ(report["serial"][0]["text"], "\xEF\xBF\xBD\x1B[2J<b>\xEF\xBF\xBD")
      << "U+FFFD for bytes not UTF-8";
  EXPECT_EQ(report["serial"][0]["matches"], false);
  const trace_test::Finished text = trace_test::run_trace({file, "--uart", "tx", "--html", page});
  // The text report shows raw bytes as \x escapes, so the original values stay readable and no
  // control character reaches the terminal.
  EXPECT_NE(text.out.find("\"\\xFF\\x1B[2J<b>\\x80\" DIFFERS"), std::string::npos) << text.out;
  // The page needs both steps: the \x escapes and the replaced angle brackets, without which the
  // tag would take effect.
  EXPECT_NE(trace_test::read_file(page).find("\\xFF\\x1B[2J&lt;b&gt;\\x80"), std::string::npos);
}

TEST(Truncation, ACaptureCutOffMidByteKeepsTheWholeBytesAndSaysWhatIsLeft) {
  BusBuilder bus;
  bus.reset();
  bus.write_byte(0x55);
  bus.write_bytes(std::vector<std::uint8_t>(kFirst.begin(), kFirst.end()));
  bus.write_byte(0xBE);
  const std::vector<std::uint8_t> bytes = trace_test::scratchpad(k21_5);
  // Four whole bytes include the two of the temperature, so a reading is still possible, but the
  // CRC in the ninth byte is missing.
  bus.read_bytes({bytes.begin(), bytes.begin() + 4});
  // Sends the low half of the fifth byte, low bit first as on the bus. These four bits make no
  // whole byte and must show up in the notes, not in the bytes read.
  for (int b = 0; b < 4; ++b) bus.read_bit((bytes[4] >> b) & 1);
  const std::string file = trace_test::temp_path("cut.sr");
  trace_test::write_sr(bus.capture(5), 1'000'000, file);
  Json report = trace_json(file, {}, 0);
  ASSERT_EQ(report["transactions"].size(), 1u);
  const Json& t = report["transactions"][0];
  EXPECT_EQ(t["read"], hex({bytes.begin(), bytes.begin() + 4}));
  EXPECT_EQ(t["temperature_c"], 21.5);
  EXPECT_EQ(t["crc_ok"], true) << "the ROM code's; the scratchpad's cannot be checked";
  EXPECT_EQ(t["notes"], Json::array({"4 bits after the last whole byte"}));
}

TEST(Truncation, AVcdCutOffInsideARecordEndsThere) {
  // A writer stopped mid-write leaves half a time stamp ("#12345" of "#1234567").
  const std::string whole = trace_test::temp_path("whole.vcd"), cut = trace_test::temp_path("cut.vcd");
  trace_test::write_vcd(two_sensor_master({}).capture(), whole);
  const std::string text = trace_test::read_file(whole);
  // Looks for a time stamp from the middle of the file on, so that a good part of the traffic
  // stays in front of the cut.
  const std::size_t stamp = text.find('#', text.size() / 2);
  // Keeps the # and the three characters after it. The stream is a temporary and closes here,
  // before the file is read.
  std::ofstream(cut) << text.substr(0, stamp + 4);
  Json report = trace_json(cut, {}, 0);
  // A lower bound, because how many transactions fit before the cut depends on the file's layout.
  EXPECT_GE(report["transactions"].size(), 2u);
  EXPECT_NE(
      std::find(report["limitations"].begin(), report["limitations"].end(),
                "The file ends inside a record, as if its writer was stopped; its last word is left out."),
      report["limitations"].end())
      << report["limitations"];
}

TEST(Channels, SeveralOneWireLinesNeedOneNamedAndAnUnknownNameListsThem) {
  trace::Capture capture = two_sensor_master({}).capture();
  // Copying an element of the vector into itself is allowed: push_back keeps the value valid even
  // when the storage moves. The copy carries the same traffic, so nothing but the name tells the
  // two lines apart.
  capture.channels.push_back(capture.channels[0]);
  capture.channels.back().name = "second";
  const std::string file = trace_test::temp_path("two_lines.vcd");
  trace_test::write_vcd(capture, file);
  // With two equal candidates the tool must not pick one; it exits with 2 and names both.
  trace_test::Finished done = trace_test::run_trace({file});
  EXPECT_EQ(done.exit_code, 2);
  EXPECT_NE(done.err.find("several channels carry 1-Wire traffic (\"owr\", \"second\")"), std::string::npos)
      << done.err;
  done = trace_test::run_trace({file, "--onewire", "nothing"});
  EXPECT_EQ(done.exit_code, 2);
  EXPECT_NE(done.err.find("no such channel (there are 0 \"owr\", 1 \"tx\", 2 \"second\")"), std::string::npos)
      << done.err;
  // A channel may be given by its name or by the index that the message above lists, so "2" and
  // "second" mean the same line.
  for (const char* name : {"second", "2"}) {
    done = trace_test::run_trace({file, "--onewire", name});
    EXPECT_EQ(done.exit_code, 0) << done.err;
  }
  // The channel exists, so this is not a usage error with 2. The run fails with 1 because it has
  // no transaction to judge.
  done = trace_test::run_trace({file, "--onewire", "tx"});
  EXPECT_EQ(done.exit_code, 1) << "a line without a reset shows nothing that could pass";
  EXPECT_NE(done.out.find("FAIL: no 1-Wire reset on \"tx\""), std::string::npos) << done.out;
}

}  // namespace
