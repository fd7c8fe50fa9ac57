// Broken buses and captures that make no sense: each fails (exit 1) or is refused (exit 2) with one line
// saying why, never passed; and glitches named, with the slots around them judged as the master meant.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "tests/trace/bus_generator.h"
#include "tests/trace/support.h"
#include "trace/report_text.h"

namespace {

using trace_test::BusBuilder;
using Json = nlohmann::json;

// The temperature in sixteenths of a degree: 21.5 * 16 = 344.
constexpr int k21_5 = 344;  // 1/16 °C

void reading(BusBuilder& bus) { trace_test::skip_rom_reading(bus, k21_5); }

// Each case puts one fault on a bus, then runs the tool twice on the same file: once for the JSON,
// where the fault's list and kind are checked, and once for the text, where the verdict line is.
// Both runs must exit with 1.
TEST(BrokenBuses, FailWithTheFaultNamed) {
  struct Case {
    const char* name;
    std::function<void(BusBuilder&)> bus;
    // Passed to `capture()`; only the line stuck low to the end takes a long one, 5000 us.
    double tail_us;
    const char* json_list;  // "violations" or "faults"
    const char* kind;       // its phase or kind
    const char* why;        // in the summary's verdict line
  };
  // Every case includes a good reading, so the tool has normal traffic from which to choose the
  // line by itself: no case passes --onewire.
  const std::vector<Case> cases{
      {"short",
       [](BusBuilder& bus) {
         reading(bus);
         bus.idle(100);
         // The length is in microseconds: this low of 0.6 s is reported as 600000.000 us.
         bus.hold_low(600'000);
         bus.idle(500);
         reading(bus);
       },
       100, "violations", "reset_low",
       "reset low 600000.000 us, window 480-960 us: the line held low past any reset"},
      {"reset_past_960_us",
       [](BusBuilder& bus) {
         // 40 us beyond the window's upper limit of 960 us.
         bus.set_timing({.reset_low = 1000});
         reading(bus);
       },
       100, "violations", "reset_low", "a parasite-powered sensor loses its power"},
      {"stuck_low_to_the_end",
       [](BusBuilder& bus) {
         reading(bus);
         bus.idle(100);
         bus.hold_low_to_end();
       },
       5000, "faults", "held_low", "to the end of the capture (6.000 ms): a short, or a device stuck low"},
      {"no_presence",
       [](BusBuilder& bus) {
         reading(bus);
         bus.reset(false);
         bus.write_bytes({0xCC, 0x44});
       },
       100, "faults", "no_presence", "has no presence pulse: no sensor answered it"},
      {"write_low_no_sensor_reads",
       [](BusBuilder& bus) {
         // Half of the 60 us that a write-0 must last at least.
         bus.set_timing({.write0_lows = {30}});
         reading(bus);
       },
       100, "violations", "write0_low",
       "write-0 low 30.000 us, window 60-120 us: a sensor sampling it 15-60 us after the fall may read "
       "either bit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BusBuilder bus;
    c.bus(bus);
    bus.reset();
    const std::string file = trace_test::temp_path(std::string(c.name) + ".vcd");
    trace_test::write_vcd(bus.capture(c.tail_us), file);
    const Json report = trace_test::trace_json(file, {}, 1);
    EXPECT_EQ(report["passed"], false);
    ASSERT_GT(report[c.json_list].size(), 0u);
    // Entries of "violations" are told apart by their phase, entries of "faults" by their kind.
    // Every entry of the chosen list must match, so a second, different finding in that list fails
    // the case.
    const char* field = std::string(c.json_list) == "faults" ? "kind" : "phase";
    for (const Json& entry : report[c.json_list]) EXPECT_EQ(entry[field], c.kind) << entry;
    const trace_test::Finished done = trace_test::run_trace({file});
    EXPECT_EQ(done.exit_code, 1);
    EXPECT_NE(done.out.find(c.why), std::string::npos) << done.out;
    // Searching from size - 2 steps over the final newline and finds the one before the last line;
    // one further is where that line starts. For "a\nFAIL: b\n", 10 characters, the search from 8
    // finds 1, and "FAIL: " stands at 2. With a single line, npos + 1 wraps to 0, which is right
    // too.
    EXPECT_EQ(done.out.rfind("FAIL: "), done.out.rfind('\n', done.out.size() - 2) + 1) << "the last line";
  }
}

TEST(BrokenBuses, ALineHeldLowFromTheStartOrNeverLowFails) {
  BusBuilder bus;
  bus.hold_low(2000);
  bus.idle(100);
  reading(bus);
  bus.reset();
  trace::Capture capture = bus.capture();
  // The start level and the edge list must agree. With the first fall erased, the first edge left
  // is the rise that ends the low, so the level before it has to be low. The low then also covers
  // the 10 us of idle ahead of the fall: 10 + 2000 us is the 2.010 ms in the message.
  capture.channels[0].initial = false;  // the capture begins inside the low
  capture.channels[0].edges.erase(capture.channels[0].edges.begin());
  Json report = trace_test::judge_vcd(capture, "held_from_start", {}, 1);
  ASSERT_EQ(report["faults"].size(), 1u);
  EXPECT_EQ(report["faults"][0]["kind"], "held_low");
  EXPECT_EQ(
      report["faults"][0]["what"],
      "the line is held low from the start of the capture for 2.010 ms: a short, or a device stuck low");

  capture.channels[0].initial = true;  // stuck high: no traffic at all
  capture.channels[0].edges.clear();
  // Naming the channel makes the tool judge a line without traffic, which fails with 1. Left to
  // choose for itself, as in the next run on the same file, it finds no candidate and refuses with
  // 2.
  report = trace_test::judge_vcd(capture, "stuck_high", {"--onewire", "owr"}, 1);
  EXPECT_EQ(report["transactions"], Json::array());
  const trace_test::Finished found = trace_test::run_trace({trace_test::temp_path("stuck_high.vcd")});
  EXPECT_EQ(found.exit_code, 2) << "no line to choose";
  EXPECT_NE(found.err.find("no channel carries 1-Wire traffic"), std::string::npos) << found.err;
}

// A one-sample pulse splits a phase: named, and the phases judged as if it were not there.
TEST(Glitches, AreNamedAndThePhasesAroundThemJudgedAsTheMasterMeantThem) {
  struct Case {
    const char* name;
    double at_us;  // from the start of the Read Scratchpad transaction's reset
    const char* level;
  };
  // The same traffic without a glitch is the reference: its transactions must come out equal to
  // those decoded from each glitched capture.
  BusBuilder clean;
  reading(clean);
  clean.reset();
  const Json expected = trace_test::judge_vcd(clean.capture(), "no_glitch", {}, 0);
  // The third offset, 1606 us, is made of 1000 us for the reset and its presence, 8 slots of 72 us
  // for CC, and 30 us into the next slot. BE goes out lowest bit first and its bit 0 is 0, so the
  // line is low there and the glitch is a high one. At 900 us the line is idle and high, so the
  // glitch is a low one.
  for (const Case& c : {Case{"inside_the_reset", 250, "high"},
                        Case{"inside_a_write_0", 500 + 500 + 8 * 72 + 30, "high"},  // bit 0 of BE
                        Case{"while_idle", 500 + 400, "low"}}) {
    // Rate 0 stands for the VCD at 1 ns; 4 MHz goes through a resampled .sr file.
    for (const std::uint64_t rate : {std::uint64_t{0}, std::uint64_t{4'000'000}}) {
      SCOPED_TRACE(std::string(c.name) + (rate ? " at 4 MHz" : " at 1 GHz"));
      // Written out step by step instead of calling `reading()`, because the glitch has to be
      // placed between the two transactions: its offset counts from the reset that follows. The
      // traffic must stay the same as in `reading()`, or the comparison with the reference fails.
      BusBuilder bus;
      bus.reset();
      bus.write_bytes({0xCC, 0x44});
      bus.read_bit(true);
      // One sample long in either file: 250 ns at 4 MHz, 1 ns at 1 GHz.
      bus.glitch(c.at_us, rate ? 250 : 1);
      bus.reset();
      bus.write_bytes({0xCC, 0xBE});
      bus.read_bytes(trace_test::scratchpad(k21_5));
      bus.reset();
      const std::string file = trace_test::temp_path(std::string(c.name) + (rate ? ".sr" : ".vcd"));
      if (rate)
        trace_test::write_sr(bus.capture(), rate, file);
      else
        trace_test::write_vcd(bus.capture(), file);
      const Json report = trace_test::trace_json(file, {}, 1);
      ASSERT_EQ(report["glitches"].size(), 1u) << report["glitches"];
      const Json& glitch = report["glitches"][0];
      EXPECT_EQ(glitch["level"], c.level);
      EXPECT_NEAR(glitch["length_us"].get<double>(), rate ? 0.25 : 0.001, 1e-9);
      // Before the second reset come 10 us of idle, a 1000 us reset, 16 written slots and one read
      // slot of 72 us, 2234 us in all; the glitch inside the reset is thus due at 2484 us. The
      // tolerance of 0.3 us leaves room for one 4 MHz sample period, 0.25 us.
      EXPECT_NEAR(glitch["at_s"].get<double>(), 1e-6 * (10 + 500 + 500 + 2 * 8 * 72 + 72 + c.at_us), 0.3e-6);
      EXPECT_EQ(report["violations"], Json::array());
      EXPECT_EQ(report["faults"], Json::array());
      ASSERT_EQ(report["transactions"].size(), expected["transactions"].size());
      for (std::size_t i = 0; i < expected["transactions"].size(); ++i) {
        for (const char* field : {"rom_command", "function", "written", "read", "temperature_c", "notes"})
          EXPECT_EQ(report["transactions"][i][field], expected["transactions"][i][field]) << i << field;
      }
      const trace_test::Finished done = trace_test::run_trace({file});
      EXPECT_NE(done.out.find(std::string("glitches: 1")), std::string::npos) << done.out;
      // No phase is outside its window, so the glitch alone makes the run fail.
      EXPECT_NE(done.out.find("FAIL: 0 phases outside their windows, 1 glitches"), std::string::npos)
          << done.out;
    }
  }
}

// A time base wrong by a factor of a million either way, or a capture missing a middle part: refused
// with what was measured, not analysed into a pass.
TEST(ImpossibleCaptures, AreRefusedWithWhatWasMeasured) {
  BusBuilder bus;
  // This traffic has the 220 low phases that the messages count. One reading has 19 in its first
  // transaction (reset, presence, 16 written bits, one read bit) and 90 in its second (reset,
  // presence, 16 written bits, 72 read bits). Two readings make 218, and the last reset with its
  // presence adds 2.
  for (int i = 0; i < 2; ++i) reading(bus);
  bus.reset();
  const std::string vcd = trace_test::temp_path("time_base.vcd");
  trace_test::write_vcd(bus.capture(), vcd);
  const std::string text = trace_test::read_file(vcd);
  struct Case {
    const char* timescale;
    std::vector<std::string> options;
    const char* message;
  };
  // The messages follow from scaling the 1 ns ticks. A 6 us low is 6000 ticks, which is 6000 s at
  // a timescale of 1 s; the 500 us reset is 500,000 ticks, which is 500 ps at 1 fs.
  for (const Case& c :
       {Case{"1 s",
             {"--onewire", "owr"},
             "the time base makes no 1-Wire sense: all 220 low phases on \"owr\" last longer than any "
             "reset (960 us): the shortest 6000.000 s; is the time base (the VCD's timescale, the sample "
             "rate) right?"},
        Case{"1 ms", {}, "no channel carries 1-Wire traffic"},
        Case{"1 ms", {}, "; all 220 low phases on \"owr\" last longer than any reset (960 us)"},
        Case{"1 fs",
             {"--onewire", "owr"},
             "last at most 500.000 ps (one sample is 0.001 ps), shorter than any 1-Wire phase"}}) {
    SCOPED_TRACE(c.timescale);
    std::string changed = text;
    // Only the unit in the header changes; the tick numbers of the edges stay as they were.
    changed.replace(changed.find("1 ns"), 4, c.timescale);
    const std::string file = trace_test::temp_path("time_base_" + std::string(c.timescale) + ".vcd");
    std::ofstream(file) << changed;
    std::vector<std::string> arguments{file};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const trace_test::Finished done = trace_test::run_trace(arguments);
    EXPECT_EQ(done.exit_code, 2);
    EXPECT_EQ(done.out, "");
    EXPECT_NE(done.err.find(c.message), std::string::npos) << done.err;
    EXPECT_EQ(std::count(done.err.begin(), done.err.end(), '\n'), 1) << done.err;
  }

  const std::string gap = trace_test::temp_path("gap.sr");
  // Parts of 4096 samples with the second left out. The third is still there, and that is what
  // shows the gap.
  trace_test::write_sr(bus.capture(), 1'000'000, gap, 4096, 2);
  const trace_test::Finished done = trace_test::run_trace({gap});
  EXPECT_EQ(done.exit_code, 2);
  EXPECT_NE(done.err.find("has no member \"logic-1-2\" but has \"logic-1-3\": a capture with a part missing "
                          "cannot be judged"),
            std::string::npos)
      << done.err;
  // At 1 MHz a microsecond is one sample, so this is the number of parts, rounded up: 10,000
  // samples would give 14,095 / 4096 = 3. Without the last part no later one betrays a gap, and
  // the file reads as a shorter but valid capture.
  const std::size_t chunks =
      (static_cast<std::size_t>(bus.capture().seconds(bus.capture().samples) * 1e6) + 4095) / 4096;
  trace_test::write_sr(bus.capture(), 1'000'000, gap, 4096, chunks);  // the last: a shorter capture
  EXPECT_EQ(trace_test::run_trace({gap}).exit_code, 0);
}

}  // namespace
