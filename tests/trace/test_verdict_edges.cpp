// The edges of the verdict: a phase exactly on its window's bound, the one-sample tolerance, a phase
// in only one of two captures, and a serial line asked for but never judged.
#include <gtest/gtest.h>

#include <tuple>

#include "tests/trace/bus_generator.h"
#include "tests/trace/support.h"

namespace {

using trace_test::BusBuilder;
using trace_test::BusTiming;
using Json = nlohmann::json;

constexpr int k21_5 = 344;  // 1/16 °C

BusBuilder reading(const BusTiming& timing, bool with_line = false) {
  BusBuilder bus(timing);
  trace_test::skip_rom_reading(bus, k21_5);
  bus.idle(100);
  if (with_line) bus.serial("21.500");
  bus.idle(2000);
  bus.reset();
  return bus;
}

TEST(WindowBounds, APhaseExactlyOnItsBoundIsInside) {
  struct Case {
    const char* name;
    BusTiming timing;
    std::vector<std::pair<const char*, double>> phases;  // each phase's min or max, on its bound
  };
  for (const Case& c : {Case{"lower_bounds",
                             {.reset_low = 480,
                             .presence_wait = 15,
                             .presence_low = 60,
                             .write0_lows = {60},
                             .write1_lows = {1},
                             .slots = {61},
                             .read_lows = {1},
                             .read0_hold = 15},
                             {{"reset_low", 480},
                              {"presence_wait", 15},
                              {"presence_low", 60},
                              {"write0_low", 60},
                              {"write1_low", 1},
                              {"read_low", 1},
                              {"read0_low", 15},
                              {"recovery", 1}}},
                        Case{"upper_bounds",
                             {.reset_low = 960,
                             .presence_wait = 60,
                             .presence_low = 240,
                             .write0_lows = {120},
                             .slots = {121},
                             .read0_hold = 60},
                             {{"reset_low", 960},
                              {"presence_wait", 60},
                              {"presence_low", 240},
                              {"write0_low", 120},
                              {"read0_low", 60}}}}) {
    SCOPED_TRACE(c.name);
    const Json report = trace_test::judge_vcd(reading(c.timing).capture(), c.name, {}, 0);
    for (const auto& [phase, bound] : c.phases) {
      const Json& p = report["phases"][phase];
      EXPECT_TRUE(p["min_us"] == bound || p["max_us"] == bound) << phase << p;
      EXPECT_EQ(p["outside"], 0) << phase;
    }
  }
}

// At 1 MHz a phase one sample beyond its bound may be the sampling's rounding: inside; two samples beyond
// are outside.
TEST(WindowBounds, OneSampleBeyondABoundIsToleratedAndTwoAreNot) {
  struct Case {
    const char* name;
    BusTiming timing;
    const char* phase;  // outside; nothing: every phase inside
  };
  for (const Case& c : {Case{"one_below",
                             {.reset_low = 479, .presence_wait = 14, .presence_low = 59, .write0_lows = {59}},
                             nullptr},
                        Case{"one_above",
                             {.presence_wait = 61,
                             .presence_low = 241,
                             .write0_lows = {121},
                             .slots = {130},
                             .read0_hold = 61},
                             nullptr},
                        Case{"reset_two_below", {.reset_low = 478}, "reset_low"},
                        Case{"reset_two_above", {.reset_low = 962}, "reset_low"},
                        Case{"presence_wait_two_below", {.presence_wait = 13}, "presence_wait"},
                        Case{"presence_wait_two_above", {.presence_wait = 62}, "presence_wait"},
                        Case{"presence_low_two_below", {.presence_low = 58}, "presence_low"},
                        Case{"write0_two_below", {.write0_lows = {58}}, "write0_low"},
                        Case{"write0_two_above", {.write0_lows = {122}, .slots = {130}}, "write0_low"}}) {
    SCOPED_TRACE(c.name);
    const std::string file = trace_test::temp_path(std::string(c.name) + ".sr");
    trace_test::write_sr(reading(c.timing).capture(), 1'000'000, file);
    const Json report = trace_test::trace_json(file, {}, c.phase ? 1 : 0);
    for (const auto& [key, phase] : report["phases"].items())
      EXPECT_EQ(phase["outside"] != 0, c.phase && key == c.phase) << key << phase;
  }
}

// A phase that only one of the two captures shows is no agreement, whichever way round.
TEST(Against, APhaseInOnlyOneCaptureDiffers) {
  BusBuilder zeros;  // a Convert T poll answered 0 first: a sensor's hold
  zeros.reset();
  zeros.write_bytes({0xCC, 0x44});
  zeros.read_bit(false);
  zeros.read_bit(true);
  zeros.reset();
  BusBuilder ones;
  ones.reset();
  ones.write_bytes({0xCC, 0x44});
  ones.read_bit(true);
  ones.read_bit(true);
  ones.reset();
  const std::string with = trace_test::temp_path("with_hold.vcd"),
                    without = trace_test::temp_path("no_hold.vcd");
  trace_test::write_vcd(zeros.capture(), with);
  trace_test::write_vcd(ones.capture(), without);
  for (const auto& [one, other, only_in] :
       {std::tuple{with, without, "capture"}, std::tuple{without, with, "reference"}}) {
    SCOPED_TRACE(one);
    const Json report = trace_test::trace_json(one, {"--against", other}, 1);
    EXPECT_EQ(report["against"]["differs"], true);
    std::vector<std::string> differing;
    for (const Json& phase : report["against"]["phases"])
      if (phase["differs"] == true) differing.push_back(phase["phase"]);
    EXPECT_EQ(differing, std::vector<std::string>{"read0_low"});
    const trace_test::Finished done = trace_test::run_trace({one, "--against", other});
    EXPECT_NE(done.out.find("medians differ from"), std::string::npos) << done.out;
    EXPECT_NE(done.out.find("-          DIFFERS: only in the " + std::string(only_in) + "\n"),
              std::string::npos)
        << done.out;
  }
  EXPECT_EQ(trace_test::run_trace({with, "--against", with}).exit_code, 0) << "the same capture agrees";
}

// --uart asks for the lines to be judged: a channel with none, the wrong baud rate or the 1-Wire line
// itself judges nothing, and that fails.
TEST(SerialVerdict, NoLineJudgedIsNoPass) {
  const std::string silent = trace_test::temp_path("silent_tx.vcd"),
                    talking = trace_test::temp_path("tx.vcd");
  trace_test::write_vcd(reading({}).capture(), silent);
  trace_test::write_vcd(reading({}, true).capture(), talking);
  struct Case {
    const char* name;
    std::string file;
    const char* uart;
    int exit_code;
  };
  for (const Case& c : {Case{"silent", silent, "tx", 1}, Case{"wrong_baud", talking, "tx:9600", 1},
                        Case{"onewire_line", talking, "owr", 1}, Case{"judged", talking, "tx", 0}}) {
    SCOPED_TRACE(c.name);
    const Json report = trace_test::trace_json(c.file, {"--uart", c.uart}, c.exit_code);
    EXPECT_EQ(report["serial_judged"] == 0, c.exit_code == 1) << report["serial"];
    const trace_test::Finished done = trace_test::run_trace({c.file, "--uart", c.uart});
    EXPECT_EQ(done.out.find(", no serial line judged on") != std::string::npos, c.exit_code == 1) << done.out;
  }
}

// A master that reads the scratchpad twice after Convert T, as its whole cycles show: a short that cuts
// the second read off (at its reset, or anywhere before its command) makes the reading fail, and the
// probe prints the error value: that is what the line must say. Once both reads are done, a short takes
// nothing from the reading. Without a whole cycle to show how often the master reads, a short after a
// read leaves the line not judged.
TEST(SerialVerdict, AReadCutOffByAShortExpectsTheErrorValue) {
  const board::RomCode rom = trace_test::rom_code(0x22, 7);
  const std::vector<std::uint8_t> match{0x55, rom[0], rom[1], rom[2], rom[3], rom[4], rom[5], rom[6], rom[7]};
  const std::vector<std::uint8_t> skip{0xCC};
  struct Case {
    const char* name;
    int whole_reads;                              // before the short
    const std::vector<std::uint8_t>* addressing;  // of the read the short cuts
    int bits;  // of it sent before the short; -1: the short comes at its reset
    const char* line;
    std::optional<bool> matches;
    bool shorted = true;
    bool whole_cycle_before = true;
  };
  for (const Case& c : {Case{"cut_at_the_reset", 1, &match, -1, "-1000.000", true},
                        Case{"cut_after_the_presence", 1, &match, 0, "-1000.000", true},
                        Case{"cut_in_the_rom_command", 1, &match, 3, "-1000.000", true},
                        Case{"cut_in_the_rom_code", 1, &match, 14, "-1000.000", true},
                        Case{"cut_after_the_rom_code", 1, &match, 72, "-1000.000", true},
                        Case{"cut_after_skip_rom", 1, &skip, 8, "-1000.000", true},
                        Case{"cut_but_a_reading_printed", 1, &match, 14, "21.500", false},
                        Case{"cut_after_both_reads", 2, &match, -1, "21.500", true},
                        Case{"not_cut", 2, &match, -1, "21.500", true, false},
                        Case{"no_whole_cycle_seen", 1, &match, 14, "-1000.000", std::nullopt, true, false}}) {
    SCOPED_TRACE(c.name);
    BusBuilder bus;
    auto cycle = [&](int reads) {
      bus.reset();
      bus.write_bytes(match);
      bus.write_byte(0x44);
      bus.read_bit(true);
      for (int read = 0; read < reads; ++read) {
        bus.reset();
        bus.write_bytes(match);
        bus.write_byte(0xBE);
        bus.read_bytes(trace_test::scratchpad(k21_5));
      }
    };
    if (c.whole_cycle_before) {
      cycle(2);
      bus.reset();
      bus.idle(100);
      bus.serial("21.500");
      bus.idle(2000);
    }
    cycle(c.whole_reads);
    if (c.shorted) {
      if (c.bits >= 0) bus.reset();
      for (int bit = 0; bit < c.bits; ++bit) bus.write_bit(((*c.addressing)[bit / 8] >> (bit % 8)) & 1);
      bus.hold_low(600'000);
    } else {
      bus.reset();
    }
    bus.idle(100);
    bus.serial(c.line);
    bus.idle(2000);
    bus.reset();
    const Json report = trace_test::judge_vcd(bus.capture(), c.name, {"--uart", "tx"}, c.shorted ? 1 : 0);
    ASSERT_EQ(report["serial"].size(), c.whole_cycle_before ? 2u : 1u);
    const Json& last = report["serial"].back();
    EXPECT_EQ(last["matches"], c.matches ? Json(*c.matches) : Json(nullptr)) << last;
  }
}

}  // namespace
