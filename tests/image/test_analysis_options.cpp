// tempnode-emu's options for watching a run of the image: --coverage, --profile, --profile-folded,
// --stats and --stats-json write what the run did; the limits (--max-*, a scenario's limits) fail it;
// bad values and unwritable outputs are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/image/support.h"

namespace {

using image_test::Finished;
using image_test::run_program;

// Both readings count in later checks: the first test expects exactly two 21.500 lines and a
// "readings" figure of 2, and the limits test's scenario expects two lines holding "21". Changing
// the count or the scale means changing those too.
const std::vector<std::string> kTwoReadings = {"--lines", "2", "--conversion-scale", "0.01", "--fast"};

// Builds the whole argument vector, program path first, then the shared options, then the
// caller's. The caller's come last, so a case's options always follow the ones that every run
// gets.
std::vector<std::string> emu_with(std::vector<std::string> options) {
  std::vector<std::string> command = {image_test::emu_program()};
  command.insert(command.end(), kTwoReadings.begin(), kTwoReadings.end());
  command.insert(command.end(), options.begin(), options.end());
  return command;
}

TEST(RunAnalysisOptions, CoverageProfileAndMetricsOfARun) {
  REQUIRE_IMAGE();
  const std::string info = image_test::temp_path("run.info"),
                    profile = image_test::temp_path("run.callgrind"),
                    folded = image_test::temp_path("run.folded"), json = image_test::temp_path("run.json");
  // All the outputs are asked for in a single run, so the exact comparison of standard output
  // below also shows that none of them prints there. The --stats text is looked for on standard
  // error.
  const Finished run = run_program(emu_with({"--coverage", info, "--profile", profile, "--profile-folded",
                                             folded, "--stats", "--stats-json", json}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "21.500\r\n21.500\r\n") << "the serial bytes are the run's alone";
  // A leading newline in a label pins it to the start of a line. The stack size has none, because
  // it is matched in the middle of one. Measured figures are left out or cut after "0.", so they
  // may shift without failing the test.
  for (const char* line : {"\ninterrupt load    IRQ 55 TIM7 (vector 71): ", "\nworst latency     0.",
                           "\ndeepest stack     ", " of 2048 bytes", "\nper reading       "}) {
    EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
  }
  // The coverage and profile files are checked by the tools that read them, which must be
  // installed at these absolute paths. A file that the tool rejects shows as a non-zero exit code.
  const Finished summary =
      run_program({"/usr/bin/lcov", "--summary", info, "--rc", "lcov_branch_coverage=1"});
  EXPECT_EQ(summary.exit_code, 0) << summary.err;
  EXPECT_NE(summary.out.find("lines......: "), std::string::npos) << summary.out;
  const Finished annotate = run_program({"/usr/bin/callgrind_annotate", profile});
  EXPECT_EQ(annotate.exit_code, 0) << annotate.err;
  // In a folded stack line semicolons part the frames and a space comes before the count. The
  // closing space in the pattern therefore keeps a longer function name with the same beginning
  // from matching.
  EXPECT_NE(image_test::read_file(folded).find("\nIRQ 55 TIM7 (vector 71);TIM7_IRQHandler "),
            std::string::npos);

  // Malformed JSON makes parse throw, which fails the test before any field is looked at.
  const nlohmann::json stats = nlohmann::json::parse(image_test::read_file(json));
  EXPECT_EQ(stats["program"], "tempnode-emu");
  EXPECT_EQ(stats["metrics"]["readings"], 2);
  EXPECT_GT(stats["metrics"]["stack"]["used_bytes"].get<unsigned>(), 0u);
  EXPECT_EQ(stats["metrics"]["handlers"][0]["name"], "IRQ 55 TIM7 (vector 71)");
  EXPECT_EQ(stats["limits_exceeded"].size(), 0u);
}

// Each limit set just below what the run reaches fails it with exit 1, naming the figure and the limit.
TEST(RunAnalysisOptions, ALimitBelowTheRunsFigureFailsItNamingBoth) {
  REQUIRE_IMAGE();
  const std::string json = image_test::temp_path("limits.json");
  // A first run without limits measures the figures from which the stack limits below are made.
  // This relies on later runs reaching the same stack depth.
  ASSERT_EQ(run_program(emu_with({"--stats-json", json})).exit_code, 0);
  const nlohmann::json m = nlohmann::json::parse(image_test::read_file(json))["metrics"];
  const unsigned stack = m["stack"]["used_bytes"];
  const std::string scenario = image_test::temp_path("limits.yaml");
  // The temporary stream is closed at the end of this statement, so the scenario is complete on
  // disk before a run opens it. The limit is one 32-bit word under the measured depth: 200 bytes
  // used would give 196.
  std::ofstream(scenario) << "limits: {max-stack: " << stack - 4
                          << "}\nsteps: [expect-lines: {count: 2, match: \"21\"}]\n";
  const struct {
    std::vector<std::string> options;
    std::vector<std::string> named;
  } cases[] = {
      {{"--scenario", scenario},
       {"limit: deepest stack " + std::to_string(stack) + " bytes (in ",
        "exceeds the limit of " + std::to_string(stack - 4) + " bytes"}},
      {{"--max-stack", std::to_string(stack - 4)}, {"deepest stack " + std::to_string(stack) + " bytes"}},
      {{"--max-interrupt-load", "10"}, {"limit: interrupt load ", "exceeds the limit of 10.0%"}},
      {{"--max-latency", "0.01"}, {"limit: worst interrupt latency 0.", "exceeds the limit of 0.010 us"}},
      {{"--max-cycles", "TIM7_IRQHandler=10"},
       {"limit: TIM7_IRQHandler took ", " cycles in one call, over the limit of 10 cycles"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.back());
    const Finished run = run_program(emu_with(c.options));
    // Exit code 1 also stands for an unwritable output, so the texts checked next are what tie the
    // failure to the limit.
    EXPECT_EQ(run.exit_code, 1) << run.err;
    // Each fragment is searched for separately, which leaves the measured value between two of
    // them free, such as the handler's cycle count.
    for (const std::string& text : c.named)
      EXPECT_NE(run.err.find(text), std::string::npos) << text << "\n" << run.err;
  }
  // A limit equal to the figure must pass while one 4 bytes lower fails, so only going over a
  // limit counts as exceeding it.
  EXPECT_EQ(run_program(emu_with({"--max-stack", std::to_string(stack)})).exit_code, 0) << "a limit met";
}

TEST(RunAnalysisOptions, BadValuesAndOutputsAreRefused) {
  REQUIRE_IMAGE();
  const std::string scenario = image_test::temp_path("bad-limits.yaml");
  // The layout of this first line matters: the expected message points at 1:39, the column where
  // the value 10 starts, so a change in spacing or names moves it.
  std::ofstream(scenario) << "limits: {max-cycles: {NoSuchFunction: 10}}\nsteps: [delay: 0.01]\n";
  const std::string fifo = image_test::temp_path("profile.fifo");
  // mkfifo fails if the path already exists, so one left by an earlier run is removed first. The
  // result is ignored because having nothing to remove is fine.
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // nobody reads it: opening it to write would wait forever
  // Exit code 2 goes with bad option values, bad scenario limits and two outputs naming one file;
  // 1 goes with outputs that cannot be written. /dev/full opens normally and fails only when
  // written to, so its cases reach the "could not be written" message, where a missing directory
  // gives "cannot be written".
  const struct {
    std::vector<std::string> options;
    int exit_code;
    std::string message;
  } cases[] = {
      {{"--max-stack", "0"}, 2, "tempnode-emu: --max-stack: \"0\" is not a whole number"},
      {{"--max-interrupt-load", "101"}, 2, "tempnode-emu: --max-interrupt-load: \"101\" is not a number"},
      {{"--max-cycles", "TIM7_IRQHandler"},
       2,
       "tempnode-emu: --max-cycles: \"TIM7_IRQHandler\" is not FUNCTION=CYCLES"},
      {{"--max-cycles", "NoSuchFunction=5"},
       2,
       "tempnode-emu: --max-cycles: a cycle limit names NoSuchFunction"},
      {{"--scenario", scenario},
       2,
       "tempnode-emu: --scenario: " + scenario +
           ":1:39: limits: max-cycles: a cycle limit names NoSuchFunction"},
      {{"--coverage", "/nonexistent/dir/run.info"},
       1,
       "tempnode-emu: --coverage: \"/nonexistent/dir/run.info\": cannot be written (No such file or "
       "directory)"},
      {{"--profile", "/nonexistent/dir/run.out"}, 1, "tempnode-emu: --profile: \"/nonexistent/dir/run.out\""},
      {{"--stats-json", "/nonexistent/dir/s.json"},
       1,
       "tempnode-emu: --stats-json: \"/nonexistent/dir/s.json\""},
      {{"--coverage", "/dev/full"}, 1, "tempnode-emu: --coverage: \"/dev/full\": could not be written"},
      {{"--profile", fifo}, 1, "tempnode-emu: --profile: \""},
      {{"--coverage", "same.out", "--profile", "same.out"},
       2,
       "tempnode-emu: --coverage \"same.out\" and --profile \"same.out\" are the same file"},
      {{"--profile", "/tmp"}, 1, "tempnode-emu: --profile: \"/tmp\": cannot be written (Is a directory)"},
      {{"--stats-json", fifo}, 1, "tempnode-emu: --stats-json: \""},
      {{"--profile-folded", "/dev/full"},
       1,
       "tempnode-emu: --profile-folded: \"/dev/full\": could not be written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.back());
    const Finished run = run_program(emu_with(c.options));
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    // Messages are matched as substrings, so a case may give just the start, as the fifo ones do
    // by stopping before the temporary path.
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

}  // namespace
