// --fit-sensor: the simulated sensor's settings fitted to a capture's sensors, taken by tempnode-emu as
// printed; a run with them shows the sensor-driven phases as the capture did.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "tests/trace/bus_generator.h"
#include "tests/trace/support.h"
#include "trace/report_text.h"

namespace {

using trace_test::BusBuilder;
using trace_test::BusTiming;
using Json = nlohmann::json;

// 21.5 * 16 = 344. It has to agree with the 21.5 that run_board's default steps expect, so that
// captures made by hand and by the board hold the same reading.
constexpr int k21_5 = 344;                                                          // 1/16 °C
// Written in the order the bytes go over the bus: family code first, CRC last.
const board::RomCode kProbeSensor{0x22, 0x0E, 0x6D, 0x33, 0x00, 0x00, 0x00, 0xBB};  // the one the image reads

struct Fit {
  std::vector<std::string> options;  // for tempnode-emu, as printed
  std::string board;                 // the scenario's board lines, as printed
};

// Runs the fit and splits what it prints into the two forms the emulator accepts. Failures are
// recorded with EXPECT, so the caller still gets a Fit, perhaps with empty members.
Fit fitted(const std::string& capture) {
  const trace_test::Finished done = trace_test::run_trace({capture, "--fit-sensor"});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  Fit fit;
  std::istringstream lines(done.out);
  bool board = false;
  for (std::string line; std::getline(lines, line);) {
    // Tested before the flag is updated, so the heading itself stays out of the scenario. The two
    // characters cut off are the print's indentation; the rest of the line keeps its own, which
    // YAML needs.
    if (board) fit.board += line.substr(2) + "\n";
    board = board || line == "scenario file:";
    // The prefix matches both --sensor and --sensor-timing. Splitting at blanks turns one printed
    // line into separate arguments, as a shell would: the option, then its value.
    if (line.rfind("  --sensor", 0) != 0) continue;
    std::istringstream words(line);
    for (std::string word; words >> word;) fit.options.push_back(word);
  }
  EXPECT_FALSE(fit.options.empty()) << done.out;
  EXPECT_FALSE(fit.board.empty()) << done.out;
  return fit;
}

// The image's run with `settings` (options, or a scenario's board lines), one reading; its waveform.
std::string run_board(const std::string& name, const std::vector<std::string>& settings,
                      const std::string& board = "",
                      const char* steps = "  - expect-lines: {count: 1, temperature: 21.5, tolerance: 1}\n") {
  // The name goes into both the waveform's and the scenario's path, so runs whose files are needed
  // together must have different names.
  const std::string vcd = trace_test::temp_path(name + ".vcd");
  std::vector<std::string> command{TEMPNODE_EMU_PROGRAM, "--image", TEMPNODE_IMAGE, "--fast",
                                   "--conversion-scale", "0.05",    "--vcd",        vcd};
  command.insert(command.end(), settings.begin(), settings.end());
  if (!board.empty()) {
    const std::string scenario = trace_test::temp_path(name + ".yaml");
    // The stream is a temporary that closes at the end of this statement, so the scenario is fully
    // written before the emulator opens it.
    std::ofstream(scenario) << "name: fitted sensor\n" << board << "steps:\n" << steps;
    command.insert(command.end(), {"--scenario", scenario});
  } else {
    // Without a scenario there are no steps to end the run, so the line count does.
    command.insert(command.end(), {"--lines", "1"});
  }
  const trace_test::Finished done = trace_test::run(command);
  EXPECT_EQ(done.exit_code, 0) << done.err;
  return vcd;
}

// Each sensor-driven phase of `capture` against `reference`: whether its medians differ.
std::map<std::string, bool> sensor_phases_differ(const std::string& capture, const std::string& reference,
                                                 double tolerance_us) {
  const trace_test::Finished done = trace_test::run_trace(
      {capture, "--against", reference, "--tolerance-us", std::to_string(tolerance_us), "--json", "-"});
  std::map<std::string, bool> differ;
  // Throws if the run printed no valid JSON, which ends the test here instead of returning an
  // empty map.
  const Json report = Json::parse(done.out);
  // Phases driven by the master are left out: the capture may come from a master with other
  // timing, and those differences say nothing about the sensor. The map sorts by name, so the
  // report's order does not matter.
  for (const Json& p : report["against"]["phases"])
    if (p["driven_by"] == "sensor") differ[p["phase"]] = p["differs"];
  return differ;
}

// A sensor polled busy and read after Match ROM, by a master of other timing than the image's.
trace::Capture other_master(const BusTiming& timing) {
  BusBuilder bus(timing);
  // Reset, Match ROM and the code are needed before both commands, since a reset drops the earlier
  // selection.
  auto select = [&] {
    bus.reset();
    bus.write_byte(0x55);
    bus.write_bytes({kProbeSensor.begin(), kProbeSensor.end()});
  };
  select();
  bus.write_byte(0x44);
  // A sensor answers 0 while it converts and 1 when done. The two zeros also give read slots in
  // which the sensor holds the line, which the hold figure is measured from.
  for (bool done : {false, false, true}) bus.read_bit(done);
  select();
  bus.write_byte(0xBE);
  bus.read_bytes(trace_test::scratchpad(k21_5));
  bus.idle(2000);
  bus.reset();
  return bus.capture();
}

TEST(SensorFit, ARunWithTheFitShowsTheSensorDrivenPhasesAsTheCaptureDid) {
  // The image's bus with a sensor of its own timing, sampled at 1 MHz; and another master's, at 4 MHz.
  const std::string board_capture = trace_test::temp_path("own_sensor.sr"),
                    other_capture = trace_test::temp_path("other_master.sr");
  // The board's waveform is read back and sampled again at 1 MHz, so the fit sees edges rounded to
  // whole microseconds.
  trace_test::write_sr(
      trace::read_capture(run_board("own_sensor", {"--sensor-timing", "pdhigh=20,pdlow=100,hold=25"})),
      1'000'000, board_capture);
  trace_test::write_sr(other_master({.reset_low = 600,
                                     .presence_wait = 42,
                                     .presence_low = 150,
                                     .write0_lows = {62},
                                     .slots = {66},
                                     .read_lows = {3},
                                     .read0_hold = 22}),
                       4'000'000, other_capture);
  struct Case {
    const char* name;
    std::string capture;
    // The tolerance is one sample period: 1 us at 1 MHz, 0.25 us at 4 MHz. Keep it in step with
    // the rates passed to write_sr above.
    double sample_us;
    bool by_scenario;  // the fit's board lines, else its option
  };
  for (const Case& c :
       {Case{"own_sensor", board_capture, 1.0, false}, Case{"other_master", other_capture, 0.25, true}}) {
    SCOPED_TRACE(c.name);
    const Fit fit = fitted(c.capture);
    // Between them the two cases send the fit back through both printed forms, the options and the
    // scenario's board lines.
    const std::string run = c.by_scenario ? run_board(std::string(c.name) + "_fitted", {}, fit.board)
                                          : run_board(std::string(c.name) + "_fitted", fit.options);
    const std::map<std::string, bool> differ = sensor_phases_differ(c.capture, run, c.sample_us);
    // Comparing the whole map also fails when a phase is missing from the report, which a check of
    // single entries could pass over.
    EXPECT_EQ(differ, (std::map<std::string, bool>{
                          {"presence_wait", false}, {"presence_low", false}, {"read0_low", false}}));
    // The sensor at its typical figures does not pass for it: the comparison can tell.
    const std::map<std::string, bool> typical =
        sensor_phases_differ(c.capture, run_board(std::string(c.name) + "_typical", {}), c.sample_us);
    EXPECT_EQ(typical, (std::map<std::string, bool>{
                           {"presence_wait", true}, {"presence_low", true}, {"read0_low", true}}));
  }
}

TEST(SensorFit, SensorsHoldingDifferentlyGetATimingEachByROMCode) {
  const board::RomCode b20 = trace_test::rom_code(0x28, 3);
  struct Case {
    const char* name;
    double second_hold;
    std::vector<std::string> options;
  };
  // The fitted figures lie 0.516 us below the lows the builder was given: a hold of 20 gives
  // 19.484 and one of 40 gives 39.484. When both sensors hold for 20, a single --sensor-timing
  // serves for both.
  for (const Case& c :
       {Case{"different",
             40,
             {"--sensor", "ds1822:220E6D33000000BB/pdhigh=30.000,pdlow=119.484,hold=19.484", "--sensor",
              "ds18b20:" + trace::hex_bytes(b20) + "/pdhigh=30.000,pdlow=119.484,hold=39.484"}},
        Case{"alike", 20, {"--sensor-timing", "pdhigh=30.000,pdlow=119.484,hold=19.484"}}}) {
    SCOPED_TRACE(c.name);
    BusBuilder bus({.read0_hold = 20});
    for (const board::RomCode* rom : {&kProbeSensor, &b20}) {
      // Replaces the whole timing, not just the hold. The other fields fall back to the same
      // defaults the constructor call left them at, so the two sensors differ in nothing else.
      if (rom == &b20) bus.set_timing({.read0_hold = c.second_hold});
      bus.reset();
      bus.write_byte(0x55);
      bus.write_bytes({rom->begin(), rom->end()});
      bus.write_byte(0xBE);
      bus.read_bytes(trace_test::scratchpad(k21_5));
    }
    bus.reset();
    const std::string file = trace_test::temp_path(std::string(c.name) + "_two_sensors.vcd");
    trace_test::write_vcd(bus.capture(), file);
    const Fit fit = fitted(file);
    EXPECT_EQ(fit.options, c.options);
    // Taken as printed, on the command line and in a scenario.
    std::vector<std::string> settings = fit.options;
    // A short run is enough here: what counts is that the emulator accepts the settings and exits
    // with 0.
    settings.insert(settings.end(), {"--duration", "0.01"});
    run_board(std::string(c.name) + "_options", settings);
    // The delay replaces the default step, which would wait for a reading of 21.5.
    run_board(std::string(c.name) + "_scenario", {}, fit.board, "  - delay: 0.01\n");
  }
}

// What the model cannot take, or the capture does not show, is said with the figure given instead.
TEST(SensorFit, AFigureOutsideTheModelOrNotSeenIsSaid) {
  struct Case {
    const char* name;
    BusTiming timing;
    bool any_zero;  // a 0 read at all
    const char* option;
    const char* said;
  };
  // A presence pulse of 300 us is measured as 299.484 and cut to the bound of 240; the two pulses
  // are those of the two resets below. With no 0 read the hold is the typical 30.000, not a
  // measured figure, so it lacks the 0.516 us offset.
  for (const Case& c :
       {Case{"presence_too_long",
             {.presence_low = 300},
             true,
             "pdhigh=30.000,pdlow=240.000,hold=29.484",
             "presence low  240.000 us from 2 presence pulses; the fit, 299.484 us, lies outside "
             "the model's 60-240 us and is set to its bound\n"},
        Case{"no_zero_read",
             {},
             false,
             "pdhigh=30.000,pdlow=119.484,hold=30.000",
             "hold          30.000 us: not seen (no read slots answered 0), the typical "
             "figure\n"}}) {
    SCOPED_TRACE(c.name);
    BusBuilder bus(c.timing);
    bus.reset();
    bus.write_bytes({0xCC, 0x44});
    // Eight slots read 0 when any_zero is set and 1 otherwise, so the second case has read slots
    // but no hold to measure.
    for (int slot = 0; slot < 8; ++slot) bus.read_bit(!c.any_zero);
    bus.read_bit(true);
    bus.reset();
    const std::string file = trace_test::temp_path(std::string(c.name) + ".vcd");
    trace_test::write_vcd(bus.capture(), file);
    const trace_test::Finished done = trace_test::run_trace({file, "--fit-sensor"});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_NE(done.out.find(c.said), std::string::npos) << done.out;
    EXPECT_NE(done.out.find("  --sensor-timing " + std::string(c.option) + "\n"), std::string::npos)
        << done.out;
  }
}

TEST(SensorFit, NothingToFitWhereNoSensorAnswered) {
  BusBuilder bus;
  // The argument leaves out the presence pulse: the master resets and writes, and nothing answers.
  bus.reset(false);
  bus.write_bytes({0xCC, 0x44});
  bus.reset(false);
  const std::string file = trace_test::temp_path("unanswered.vcd");
  trace_test::write_vcd(bus.capture(), file);
  const trace_test::Finished done = trace_test::run_trace({file, "--fit-sensor"});
  EXPECT_EQ(done.exit_code, 1);
  // Standard output stays empty on failure, so whoever takes the options from it gets none instead
  // of half a fit.
  EXPECT_EQ(done.out, "");
  EXPECT_NE(done.err.find("--fit-sensor: nothing to fit: no sensor answered in \"" + file + "\""),
            std::string::npos)
      << done.err;
}

TEST(SensorFit, TakesNoComparison) {
  const std::string file = trace_test::temp_path("fit_alone.vcd");
  trace_test::write_vcd(other_master({}), file);
  // The capture has presence pulses and could be fitted, so the refusal comes from the pair of
  // options. Exit code 2 sets it apart from the 1 of a capture with nothing to fit.
  const trace_test::Finished done = trace_test::run_trace({file, "--fit-sensor", "--against", file});
  EXPECT_EQ(done.exit_code, 2);
  EXPECT_NE(done.err.find("--fit-sensor prints no comparison"), std::string::npos) << done.err;
}

}  // namespace
