// Captures of the simulated board (tempnode-emu --vcd, then converted by sigrok-cli or resampled; the
// programs' own --sr and a 1 us VCD) at 1, 4 and 24 MHz, as the VCD itself and as sigrok-cli's VCD: every
// phase inside its window, every line matched.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "apps/run_report.h"
#include "tests/trace/bus_generator.h"
#include "tests/trace/support.h"

namespace {

using Json = nlohmann::json;

TEST(BoardCaptures, PassAtEverySampleRateWithEveryLineMatched) {
  struct Case {
    const char* file;
    std::uint64_t rate;
  };
  for (const Case& c : {Case{"board.vcd", 1'000'000'000}, Case{"board-1mhz.sr", 1'000'000},
                        Case{"board-4mhz.sr", 4'000'000}, Case{"board-24mhz.sr", 24'000'000},
                        Case{"board-1mhz-sigrok.vcd", 1'000'000}, Case{"board-own-1mhz.sr", 1'000'000},
                        Case{"board-own-4mhz.sr", 4'000'000}, Case{"board-own-24mhz.sr", 24'000'000},
                        Case{"board-1us.vcd", 1'000'000}, Case{"native-4mhz.sr", 4'000'000}}) {
    SCOPED_TRACE(c.file);
    Json report = trace_test::trace_json(trace_test::board_capture(c.file), {"--uart", "usart3_tx"}, 0);
    EXPECT_EQ(report["samplerate_hz"], c.rate);
    EXPECT_EQ(report["onewire_channel"], "onewire");
    EXPECT_EQ(report["violations"], Json::array());
    for (const auto& [key, phase] : report["phases"].items()) {
      EXPECT_EQ(phase["outside"], 0) << key;
      EXPECT_GT(phase["count"], 0) << key;
    }
    std::size_t readings = 0;
    for (const Json& t : report["transactions"]) {
      if (t["function"] != "BE") continue;
      EXPECT_EQ(t["rom"], "220E6D33000000BB");
      EXPECT_EQ(t["crc_ok"], true);
      readings += t["temperature_c"] == 21.5;
    }
    EXPECT_EQ(readings, 6u) << "two reads a reading";
    // The run ends in the middle of the last stop bit, where a receiver takes the byte: that line too.
    ASSERT_EQ(report["serial"].size(), 3u);
    for (int i : {0, 1, 2}) {
      EXPECT_EQ(report["serial"][i]["text"], "21.500");
      EXPECT_EQ(report["serial"][i]["matches"], true);
    }
  }
}

TEST(BoardCaptures, AgainstComparesMediansWithinTwoSamplePeriods) {
  // The same run at 1 MHz and at 1 GHz agrees; a sensor at its latest corner differs from one at its
  // earliest in each phase that the sensor times.
  trace_test::Finished same = trace_test::run_trace(
      {trace_test::board_capture("board-1mhz.sr"), "--against", trace_test::board_capture("board.vcd")});
  EXPECT_EQ(same.exit_code, 0) << same.out;
  EXPECT_NE(same.out.find("medians agree with"), std::string::npos) << same.out;

  Json report = trace_test::trace_json(trace_test::board_capture("latest.vcd"),
                                       {"--against", trace_test::board_capture("earliest.vcd")}, 1);
  EXPECT_EQ(report["against"]["tolerance_us"], 0.002) << "two periods of 1 ns";
  std::vector<std::string> differing;
  for (const Json& phase : report["against"]["phases"])
    if (phase["differs"] == true) differing.push_back(phase["phase"]);
  EXPECT_EQ(differing, (std::vector<std::string>{"presence_wait", "presence_low", "read0_low", "recovery"}));
  // A sensor that lets go at the very end of its window leaves the line low for the rise time longer
  // (some 0.5 us through the pull-up): a 1 ns capture sees that, and says so.
  ASSERT_GT(report["violations"].size(), 0u);
  for (const Json& v : report["violations"]) {
    const double beyond = v["value_us"].get<double>() - v["window_us"][1].get<double>();
    EXPECT_TRUE(v["phase"] == "presence_low" || v["phase"] == "read0_low") << v;
    EXPECT_GT(beyond, 0.4) << v;
    EXPECT_LT(beyond, 0.6) << v;
  }
  EXPECT_EQ(trace_test::run_trace({trace_test::board_capture("earliest.vcd")}).exit_code, 0);

  trace_test::Finished tolerant =
      trace_test::run_trace({trace_test::board_capture("latest.vcd"), "--against",
                             trace_test::board_capture("earliest.vcd"), "--tolerance-us", "200"});
  EXPECT_NE(tolerant.out.find("medians agree with"), std::string::npos) << tolerant.out;
}

TEST(RunReports, ProgramsWriteTheReportAndJUnitNamesItAndTheWaveform) {
  const std::vector<std::vector<std::string>> programs{{TEMPNODE_EMU_PROGRAM, "--image", TEMPNODE_IMAGE},
                                                       {TEMPNODE_NATIVE_PROGRAM}};
  for (const std::vector<std::string>& program : programs) {
    SCOPED_TRACE(program[0]);
    const std::string report = trace_test::temp_path("run.html"), junit = trace_test::temp_path("run.xml"),
                      vcd = trace_test::temp_path("run.vcd");
    std::vector<std::string> command = program;
    command.insert(command.end(), {"--fast", "--conversion-scale", "0.05", "--expect-text", "21.500\r\n",
                                   "--report", report, "--junit", junit, "--vcd", vcd});
    const trace_test::Finished run = trace_test::run(command);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string page = trace_test::read_file(report);
    EXPECT_NE(page.find("<p class=\"verdict pass\" id=\"verdict\">PASS: "), std::string::npos);
    EXPECT_NE(page.find("id=\"diagram-"), std::string::npos);
    // The page names what ran, not the waveform's temporary file.
    EXPECT_NE(page.find("<th>program</th><td>" + std::filesystem::path(program[0]).filename().string()),
              std::string::npos);
    EXPECT_NE(page.find("--expect-text $&apos;21.500\\r\\n&apos;"), std::string::npos);
    if (program.size() > 1) {
      EXPECT_NE(page.find("<th>image</th><td>" + program[2]), std::string::npos);
    }
    EXPECT_EQ(page.find("tempnode-report-"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(report + ".part"));
    // After the serial output, at the end of the case's output.
    EXPECT_NE(trace_test::read_file(junit).find("\n[[ATTACHMENT|" + report + "]]\n[[ATTACHMENT|" + vcd +
                                                "]]\n</system-out>"),
              std::string::npos)
        << trace_test::read_file(junit);
    // Without --vcd the waveform goes to a temporary file, gone after the run.
    command.resize(command.size() - 2);
    ASSERT_EQ(trace_test::run(command).exit_code, 0);
    EXPECT_EQ(trace_test::read_file(junit).find("run.vcd"), std::string::npos);
  }
  const trace_test::Finished clash =
      trace_test::run({TEMPNODE_NATIVE_PROGRAM, "--lines", "1", "--vcd", "x.vcd", "--report", "x.vcd"});
  EXPECT_EQ(clash.exit_code, 2);
  EXPECT_NE(clash.err.find("--vcd \"x.vcd\" and --report \"x.vcd\" are the same file"), std::string::npos)
      << clash.err;
  const trace_test::Finished part_clash = trace_test::run(
      {TEMPNODE_NATIVE_PROGRAM, "--lines", "1", "--vcd", "x.html.part", "--report", "x.html"});
  EXPECT_EQ(part_clash.exit_code, 2);
  EXPECT_NE(part_clash.err.find("--report's page while written \"x.html.part\" and --vcd \"x.html.part\" are "
                                "the same file"),
            std::string::npos)
      << part_clash.err;
  const trace_test::Finished unwritable =
      trace_test::run({TEMPNODE_NATIVE_PROGRAM, "--fast", "--lines", "1", "--conversion-scale", "0.05",
                       "--report", "/dev/full"});
  EXPECT_EQ(unwritable.exit_code, 1);
  EXPECT_NE(unwritable.err.find("--report: \"/dev/full\": cannot be written (No space left on device)"),
            std::string::npos)
      << unwritable.err;
  EXPECT_FALSE(std::filesystem::exists("/dev/full.part"));
}

// A waveform the report cannot analyse still gives a page, saying why, and the one line says it plainly.
TEST(RunReports, AWaveformThatCannotBeAnalysedGivesAPageSayingWhy) {
  trace_test::BusBuilder bus;
  bus.reset();
  const std::string vcd = trace_test::temp_path("other_names.vcd");
  trace_test::write_vcd(bus.capture(), vcd);
  std::ostringstream page;
  const std::string problem = apps::write_run_report({vcd, "tempnode-emu", "", {}, "", 10}, page);
  EXPECT_EQ(problem,
            "the run's waveform: channel \"onewire\": no such channel (there are 0 \"owr\", 1 \"tx\")");
  EXPECT_NE(page.str().find("<p class=\"verdict fail\">No analysis: the run&apos;s waveform: channel"),
            std::string::npos)
      << page.str();
}

}  // namespace
