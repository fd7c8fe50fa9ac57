// tempnode-emu as a user runs it: what goes to stdout and stderr, exit codes, clean ends on signals,
// the pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "apps/pty.h"
#include "tests/image/support.h"

namespace {

using image_test::emu_program;
using image_test::Finished;
using image_test::run_program;

// Counts newline characters, so text after the last newline adds nothing: "a\nb" gives 1. A check
// for exactly one line therefore also requires the message to end with its newline.
std::size_t lines_in(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

TEST(Programs, StdoutCarriesExactlyTheSerialBytes) {
  REQUIRE_IMAGE();
  // The run stops itself after two lines, so the expected text can be exact: a prompt, banner or
  // third line on either stream fails the test.
  Finished run = run_program({emu_program(), "--lines", "2", "--conversion-scale", "0.01", "--fast"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "21.500\r\n21.500\r\n");
  EXPECT_EQ(run.err, "");
}

TEST(Programs, ExitCodesAndOneLineErrors) {
  REQUIRE_IMAGE();
  const std::string huge = image_test::temp_path("huge.elf");
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, (1u << 20) + 1);  // sparse: larger than the chip's flash
  // The exit codes fall into groups: 2 for a bad option or value, 4 for an image that cannot be
  // loaded, 3 for firmware that stopped, 1 for an output that cannot be written. Each message is
  // matched as a substring, so a row may give just the start or the telling part of it. /dev/full
  // opens normally and fails on writing, which is why its rows need a short run. In the EXTI0 row,
  // vector 22 is IRQ 6 plus the 16 system vectors that come first on a Cortex-M.
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
    const char* message;
  } cases[] = {
      {{"--bogus"}, 2, "tempnode-emu: unknown option \"--bogus\""},
      {{"--image", "/tmp"}, 4, "tempnode-emu: cannot load the image: \"/tmp\": is not a regular file"},
      {{"--image", "/dev/zero"},
       4,
       "tempnode-emu: cannot load the image: \"/dev/zero\": is not a regular file"},
      {{"--rx", "abc@9150031776"},
       2,
       "tempnode-emu: --rx: time \"9150031776\": later than the board can run"},
      {{"--pty-link", "/tmp"}, 2, "tempnode-emu: --pty-link: \"/tmp\": exists and is not a symbolic link"},
      {{"--pty-link", "/nonexistent/dir/tty"},
       2,
       "tempnode-emu: --pty-link: \"/nonexistent/dir/tty\": cannot be made"},
      {{"--vcd", "/dev/full", "--duration", "0.01"},
       1,
       "tempnode-emu: --vcd: \"/dev/full\": cannot be written (No space left on device)"},
      {{"--sr", "/dev/full", "--duration", "0.01"},
       1,
       "tempnode-emu: --sr: \"/dev/full\": cannot be written (No space left on device)"},
      {{"--lines", "many"}, 2, "tempnode-emu: --lines: "},
      {{"--sensor", "ds1822:220E6D33000000BC"}, 2, "tempnode-emu: --sensor: "},
      {{"--vcd", "/nonexistent/dir/w.vcd"},
       1,
       "tempnode-emu: --vcd: \"/nonexistent/dir/w.vcd\": cannot be written (No such file or directory)"},
      {{"--image", "/nonexistent.elf"}, 4, "tempnode-emu: cannot load the image: \"/nonexistent.elf\""},
      {{"--image", image_test::fixture("misplaced"), "--duration", "0.01"}, 4, "lies outside flash and RAM"},
      {{"--image", image_test::fixture("undefined"), "--duration", "0.01"},
       3,
       "tempnode-emu: the firmware stopped: HardFault (vector 3): undefined instruction at 0x"},
      {{"--image", image_test::fixture("unbound_irq"), "--duration", "0.01"}, 3, "IRQ 6 EXTI0 (vector 22)"},
      {{"--image", image_test::fixture("slow_flash"), "--duration", "0.01"},
       3,
       "tempnode-emu: the firmware stopped: flash: HCLK 168 MHz with FLASH_ACR LATENCY 0"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its arguments, since the checks below are shared by the whole
    // table.
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    std::vector<std::string> command{emu_program()};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    Finished run = run_program(command);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Exactly one newline: neither a usage text nor a second error may follow the first, even
    // where the run had already begun.
    EXPECT_EQ(lines_in(run.err), 1u) << run.err;
    EXPECT_EQ(run.out, "");
  }
  std::remove(huge.c_str());
}

// What a careless or hostile user hands the programs instead of a file: each refused at once, before the
// run (no FIFO blocks it), with the documented exit code and one line naming the option and the path.
TEST(Programs, FifosDevicesAndSharedPathsAreRefusedAtOnce) {
  REQUIRE_IMAGE();
  // Nothing creates `file`: it serves only as a name, so its absence at the end shows that no
  // refused command opened it for writing.
  const std::string fifo = image_test::temp_path("fifo"), file = image_test::temp_path("out"),
                    link = image_test::temp_path("link-to-out");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The link dangles, so the two names can be found equal only by resolving the link itself;
  // comparing the inodes of existing files would find nothing to compare.
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);  // to a file not written yet
  const std::string quoted_fifo = "\"" + fifo + "\"";
  // Inputs must be regular files, while an output may be a FIFO if it has a reader, hence the two
  // different messages. The clashes between outputs name one file in three ways: the same text
  // twice, through the symbolic link, and through "..". In the last, "/x/out/../out" equals
  // "/x/out" only when worked out as text, because "out" does not exist as a directory. The row
  // with TEMPNODE_IMAGE gives no --image, so the image used by default must also be protected from
  // being an output.
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
    std::string message;
  } cases[] = {
      {{"--image", fifo}, 4, "cannot load the image: " + quoted_fifo + ": is not a regular file"},
      {{"--scenario", fifo}, 2, "--scenario: " + quoted_fifo + ": is not a regular file"},
      {{"--temp-profile", fifo}, 2, "--temp-profile: " + quoted_fifo + ": is not a regular file"},
      {{"--scenario", "/dev/zero"}, 2, "--scenario: \"/dev/zero\": is not a regular file"},
      {{"--vcd", fifo}, 1, "--vcd: " + quoted_fifo + ": is a FIFO that nobody reads"},
      {{"--serial-log", fifo}, 1, "--serial-log: " + quoted_fifo + ": is a FIFO that nobody reads"},
      {{"--sr", fifo}, 1, "--sr: " + quoted_fifo + ": is a FIFO that nobody reads"},
      {{"--vcd", file, "--sr", link},
       2,
       "--vcd \"" + file + "\" and --sr \"" + link + "\" are the same file"},
      {{"--junit", fifo}, 1, "--junit: " + quoted_fifo + ": is a FIFO that nobody reads"},
      {{"--junit", "/tmp"}, 1, "--junit: \"/tmp\": cannot be written (Is a directory)"},
      {{"--vcd", file, "--serial-log", file},
       2,
       "--vcd \"" + file + "\" and --serial-log \"" + file + "\" are the same file"},
      {{"--vcd", file, "--junit", file + "/../" + std::filesystem::path(file).filename().string()},
       2,
       "--vcd \"" + file + "\" and --junit"},
      {{"--vcd", file, "--junit", link},
       2,
       "--vcd \"" + file + "\" and --junit \"" + link + "\" are the same file"},
      {{"--junit", TEMPNODE_IMAGE}, 2, "--junit \"" TEMPNODE_IMAGE "\" and --image"},
      {{"--gdb", "0", "--gdb", "0"}, 2, "--gdb given twice: it takes one value"},
      {{"--scenario", fifo, "--scenario", fifo}, 2, "--scenario"},
      {{"--vcd-to", "1"}, 2, "--vcd-from and --vcd-to need --vcd FILE, --sr FILE or --report FILE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    // The short duration comes first in every command, so a row that was wrongly accepted would
    // run only briefly before the checks fail.
    std::vector<std::string> command{emu_program(), "--duration", "0.01"};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    Finished run = run_program(command, 20);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    // The program's name is put in front here, so each row's message must follow it directly and
    // cannot match somewhere later in the line.
    EXPECT_NE(run.err.find("tempnode-emu: " + c.message), std::string::npos) << run.err;
    EXPECT_EQ(lines_in(run.err), 1u) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // Writing a new file and renaming it over the path would leave a regular file here, even if the
  // command had reported an error.
  EXPECT_TRUE(std::filesystem::is_fifo(fifo)) << "refused, not replaced";
  // This covers the rows that use the link too, since writing through it would create the same
  // file.
  EXPECT_FALSE(std::filesystem::exists(file)) << "refused before it was written";
  std::remove(fifo.c_str());
  std::remove(link.c_str());
}

// A waveform window, from the command line or a scenario's board keys: the dump starts at its start with
// the levels then, and ends with a time stamp at its end.
TEST(Programs, TheWaveformWindowCoversOnlyItsTime) {
  REQUIRE_IMAGE();
  const std::string vcd = image_test::temp_path("window.vcd"),
                    scenario = image_test::temp_path("window.yaml");
  // The one step lasts 1 s, well past the window's end at 0.5 s, so the dump has to stop at the
  // window's end and not at the run's.
  std::ofstream(scenario)
      << "board: {vcd-from: 0.25, vcd-to: 0.5, conversion-scale: 0.01}\nsteps: [delay: 1]\n";
  // Both ways ask for the same window and the same conversion scale, so one set of checks serves
  // for the command line and the scenario.
  const std::vector<std::string> ways[] = {
      {"--vcd-from", "0.25", "--vcd-to", "0.5", "--duration", "1", "--conversion-scale", "0.01"},
      {"--scenario", scenario},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(testing::PrintToString(way));
    std::vector<std::string> command{emu_program(), "--vcd", vcd};
    command.insert(command.end(), way.begin(), way.end());
    const Finished run = run_program(command);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::string wave = image_test::read_file(vcd);
    std::vector<std::uint64_t> stamps;
    // A VCD time stamp is a line of '#' and a number. Searching for the newline as well skips a
    // '#' inside a line, where it may be a signal's identifier. `at + 2` steps over both
    // characters, and stoull stops at the first character that is no digit, so "\n#250000000\n1!"
    // gives 250000000.
    for (std::size_t at = wave.find("\n#"); at != std::string::npos; at = wave.find("\n#", at + 1))
      stamps.push_back(std::stoull(wave.substr(at + 2)));
    // An assertion that ends the test, because front() and back() on an empty vector are
    // undefined.
    ASSERT_GT(stamps.size(), 100u) << "the firmware's traffic in the window";
    // The stamps are in nanoseconds: 0.25 s is 250,000,000 and 0.5 s is 500,000,000. They count
    // from the start of the run and not from the start of the window.
    EXPECT_EQ(stamps.front(), 250'000'000u);
    EXPECT_EQ(stamps.back(), 500'000'000u);
  }
  std::remove(vcd.c_str());
  std::remove(scenario.c_str());
}

// --announce (which make run passes) says in one line what runs, and nothing else changes.
TEST(Programs, AnnounceSaysWhatRunsInOneLine) {
  REQUIRE_IMAGE();
  // The first row leaves sensor and pace at their defaults, so the line must spell out what was
  // chosen for the user; the second sets both and gives two sensors, listed in the order of the
  // options. "1 line" also checks the singular.
  const struct {
    std::vector<std::string> arguments;
    std::string line;
  } cases[] = {
      {{"--lines", "1"},
       "tempnode-emu: running \"" TEMPNODE_IMAGE "\" on the emulated Cortex-M4 with ds1822:220E6D33000000BB "
       "between 21 and 22 C, as fast as it goes, until 1 line; Ctrl-C stops it\n"},
      {{"--sensor", "ds18b20:28FF4A2C0000007E@-10.5", "--sensor", "ds1822:220E6D33000000BB@21.5",
        "--duration", "0.5", "--realtime"},
       "tempnode-emu: running \"" TEMPNODE_IMAGE
       "\" on the emulated Cortex-M4 with ds18b20:28FF4A2C0000007E at "
       "-10.5 C, ds1822:220E6D33000000BB at 21.5 C, paced to the wall clock, for 0.5 s of virtual time; "
       "Ctrl-C "
       "stops it\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> command{emu_program(), "--announce", "--conversion-scale", "0.01"};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    const Finished run = run_program(command);
    EXPECT_EQ(run.exit_code, 0);
    // Compared whole and not searched, so any other output on stderr, or a missing final newline,
    // fails.
    EXPECT_EQ(run.err, c.line);
  }
}

// Standard output is an output like the others: a full disk or a closed stdout ends the run with exit 1
// and says so, rather than losing every line in silence.
TEST(Programs, StdoutThatCannotBeWrittenIsExitOne) {
  REQUIRE_IMAGE();
  const std::string vcd = image_test::temp_path("closed-stdout.vcd");
  const struct {
    std::string redirect;
    std::string message;
  } cases[] = {
      {">/dev/full", "tempnode-emu: stdout: cannot be written (No space left on device)"},
      {">&-", "tempnode-emu: stdout is closed: the serial output would be lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirect);
    // With sh -c, the words after the script become $0 and $1, so the paths reach the command
    // without being parsed as shell text; only the redirection is pasted in. `exec` puts the
    // emulator in the shell's place, so the exit code is its own. With ">&-" descriptor 1 is free,
    // and the next file opened takes the lowest free number: without a check made beforehand, the
    // waveform file could become stdout and receive the serial bytes.
    Finished run = run_program(
        {"/bin/sh", "-c", "exec \"$0\" --fast --lines 2 --conversion-scale 0.01 --vcd \"$1\" " + c.redirect,
         emu_program(), vcd});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(lines_in(run.err), 1u) << run.err;
  }
  std::remove(vcd.c_str());
}

// A scenario's expectations and the peer-style options decide the exit code; a failure names the step, its
// file and line, the virtual time and the last lines; the JUnit report carries the same.
TEST(Programs, ExpectationsDecideTheExitCode) {
  REQUIRE_IMAGE();
  const std::string scenario = image_test::temp_path("failing.yaml"),
                    junit = image_test::temp_path("run.xml"), log = image_test::temp_path("serial.log");
  std::ofstream(scenario) << "name: a <wrong> expectation\n"
                             "board: {conversion-scale: 0.01}\n"
                             "steps:\n"
                             "  - expect-lines: {count: 1, temperature: 21.5, tolerance: 0}\n"
                             "  - expect-lines: {count: 1, match: \"-1000\\\\.000\"}\n";
  // An expectation still open when the run ends is a failure: --duration alone would end with 0,
  // but with --expect-text "never" it gives 1. A --timeout has an exit code of its own, here 7.
  // Messages that end in "failed at 0." pin the virtual time only to within the first second, so a
  // small shift in the firmware's timing does not break them.
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
    const char* message;
  } cases[] = {
      {{"--expect-text", "21.500\r\n", "--conversion-scale", "0.01"}, 0, ""},
      {{"--expect-text", "never", "--timeout", "0.2", "--timeout-exit-code", "7"},
       7,
       "reached the --timeout of 0.2 s"},
      {{"--fail-text", "21.5", "--conversion-scale", "0.01", "--duration", "1"},
       1,
       "fail-serial failed at 0."},
      {{"--expect-text", "never", "--duration", "0.2"}, 1, "before every expectation was met"},
      {{"--serial-log", "/dev/full", "--lines", "1", "--conversion-scale", "0.01"},
       1,
       "tempnode-emu: --serial-log: \"/dev/full\": cannot be written (No space left on device)"},
      {{"--scenario", scenario, "--junit", junit, "--serial-log", log},
       1,
       "failing.yaml:5:5: expect-lines failed at 0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    std::vector<std::string> command{emu_program()};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    Finished run = run_program(command);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // Only the last row names `junit` and `log`, so both files describe the scenario's run alone.
  const std::string report = image_test::read_file(junit);
  // A case per step: the first met, the second failed.
  EXPECT_NE(report.find("<testcase name=\"a &lt;wrong&gt; expectation: step 1, expect-lines (line 4)\""),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("<testcase name=\"a &lt;wrong&gt; expectation: step 2, expect-lines (line 5)\""),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("line 1 &quot;21.500&quot; does not match"), std::string::npos) << report;
  EXPECT_NE(report.find("last lines on USART3:\n21.500\n21.500</failure>"), std::string::npos) << report;
  // Two lines and no more: one for each step, and the run ends at the failure. The log keeps CR
  // LF, while the report above shows the same lines with plain newlines.
  EXPECT_EQ(image_test::read_file(log), "21.500\r\n21.500\r\n");
  for (const std::string& path : {scenario, junit, log}) std::remove(path.c_str());
}

TEST(Programs, HelpListsTheOptionsAndStatsReportTheRun) {
  REQUIRE_IMAGE();
  // Help was asked for, so it belongs on stdout with exit code 0; the statistics further down go
  // to stderr, which keeps stdout for the serial bytes.
  Finished help = run_program({emu_program(), "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--sensor FAMILY:ROMCODE[@TEMP]"), std::string::npos);
  EXPECT_NE(help.out.find(image_test::image_path()), std::string::npos) << "names the default image";

  Finished run = run_program({emu_program(), "--lines", "1", "--conversion-scale", "0.01", "--stats"});
  EXPECT_EQ(run.exit_code, 0);
  // The runs of spaces are part of the match, so the column layout is checked along with the
  // values. The count of 7 bus resets depends on the firmware's traffic up to its first line and
  // changes if that traffic does.
  for (const char* item : {"stopped           USART3 sent 1 line", "virtual time", "instructions",
                           "interrupts taken", "bus resets        7", "bus slots", "wall time", "speed"}) {
    EXPECT_NE(run.err.find(item), std::string::npos) << item << " in\n" << run.err;
  }
  // The newline in front is needed: "bus resets" is in the output and contains "resets " too, but
  // not at the start of a line.
  EXPECT_EQ(run.err.find("\nresets "), std::string::npos) << "no line for resets that never came";
}

// A scenario's reset steps and the options' resets, counted by kind in --stats; the readings go on.
TEST(Programs, AScenarioWithResetStepsReadsOnAndCountsThem) {
  REQUIRE_IMAGE();
  const std::string scenario = image_test::temp_path("resets.yaml");
  std::ofstream(scenario) << "name: resets\n"
                             "board: {conversion-scale: 0.01}\n"
                             "steps:\n"
                             "  - expect-lines: {count: 2, temperature: 21.5}\n"
                             "  - reset\n"
                             "  - expect-lines: {count: 1, match: \"\"}\n"  // the firmware ends a cut line
                             "  - expect-lines: {count: 2, temperature: 21.5}\n"
                             "  - reset\n"
                             "  - expect-lines: {count: 1, match: \"\"}\n"
                             "  - expect-lines: {count: 1, temperature: 21.5}\n"
                             "  - power-cycle: 0.005\n"
                             "  - expect-lines: {count: 2, temperature: 21.5}\n";
  Finished run = run_program({emu_program(), "--scenario", scenario, "--stats"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The scenario has two `reset` steps and one `power-cycle`, which gives 2 pin and 1 power-on;
  // the power-up that begins the run is not counted.
  EXPECT_NE(run.err.find("resets            2 pin, 1 power-on\n"), std::string::npos) << run.err;
  std::remove(scenario.c_str());
}

TEST(Programs, SigtermEndsARunCleanlyWithStatsAndACompleteWaveform) {
  REQUIRE_IMAGE();
  std::string vcd = image_test::temp_path("sigterm.vcd");
  // Neither --lines nor --duration is given, so nothing but the signal is meant to end this run.
  image_test::Running run(
      {emu_program(), "--realtime", "--conversion-scale", "0.01", "--vcd", vcd, "--stats"});
  // Waits for a whole reading first, so the signal arrives with the firmware at work and the
  // waveform under way, not during start-up.
  ASSERT_TRUE(run.wait_for_output("21.500\r\n", 20));
  Finished end = run.stop(SIGTERM);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_NE(end.err.find("stopped           stopped by SIGTERM"), std::string::npos) << end.err;
  // The subtraction relies on at least two bytes of output, which the wait above has already seen.
  EXPECT_EQ(end.out.substr(end.out.size() - 2), "\r\n") << "whole lines up to the end";
  std::string wave = image_test::read_file(vcd);
  // rfind with 200 accepts only a match that starts at offset 200 or before, so the timescale must
  // stand in the file's header.
  EXPECT_EQ(wave.rfind("$timescale 1 ns $end", 200) != std::string::npos, true);
  // A last record cut in the middle would leave the file without its final newline.
  EXPECT_EQ(wave.back(), '\n');
  std::remove(vcd.c_str());
}

TEST(Programs, ThePseudoTerminalCarriesTheSerialPortBothWays) {
  REQUIRE_IMAGE();
  std::string link = image_test::temp_path("tty"), vcd = image_test::temp_path("pty.vcd");
  image_test::Running run({emu_program(), "--pty-link", link, "--realtime", "--conversion-scale", "0.01",
                           "--vcd", vcd, "--stats"});
  // One deadline for both loops below: the time spent waiting for the link is taken from the time
  // left for the first line.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::is_symlink(link) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal, through
  // which it could receive signals.
  int client = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(client, 0) << link;
  // The carriage return is sent on purpose: a terminal left in its usual input mode would turn it
  // into a newline, and the decoded "hi\r" at the end would differ.
  ASSERT_EQ(write(client, "hi\r", 3), 3);
  std::string got;
  while (got.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    char chunk[64];
    ssize_t n = read(client, chunk, sizeof chunk);
    if (n > 0) got.append(chunk, n);
  }
  close(client);
  Finished end = run.stop(SIGINT);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  // A terminal's usual output processing puts a CR before each LF, so "\r\n" would arrive as
  // "\r\r\n" and not match.
  EXPECT_NE(got.find("21.500\r\n"), std::string::npos) << "CR LF untouched: " << got;
  EXPECT_NE(end.err.find("USART3 is on /dev/pts/"), std::string::npos) << end.err;
  EXPECT_NE(end.err.find(" bytes dropped while no client had it open, 0 behind a slow one"),
            std::string::npos)
      << end.err;
  EXPECT_FALSE(std::filesystem::exists(link)) << "the link goes with the run";
  // What the client typed reached the firmware's RX pin as serial frames.
  EXPECT_EQ(image_test::sigrok(vcd, {"-P", "uart:rx=usart3_rx:baudrate=115200", "-B", "uart=rx"}).out,
            "hi\r");
  std::remove(vcd.c_str());
}

// A client that types without pause: what the line cannot carry is dropped and counted, and the run
// keeps its pace.
TEST(Programs, AFloodFromThePseudoTerminalIsBoundedAndCounted) {
  REQUIRE_IMAGE();
  const std::string link = image_test::temp_path("flood-tty");
  image_test::Running run(
      {emu_program(), "--pty-link", link, "--fast", "--duration", "0.5", "--conversion-scale", "0.01"});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::is_symlink(link) && std::chrono::steady_clock::now() < deadline) {
    // A shorter pause than in the test above: with --fast, half a second of virtual time may pass
    // quickly, and the flood must begin while the link still exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Without O_NONBLOCK a write to a full queue would block, and the loop below could not notice
  // that the run had ended.
  int client = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(client, 0) << link;
  const std::string flood(4096, 'x');
  std::size_t sent = 0;
  // The link disappears when the run ends, so it serves as the signal to stop; the deadline only
  // bounds a run that never does.
  while (std::filesystem::is_symlink(link) && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = write(client, flood.data(), flood.size());
    // A full queue gives -1, which is not counted; the loop simply tries again, so `sent` holds
    // just the bytes the kernel accepted.
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  close(client);
  Finished end = run.stop(SIGTERM);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_NE(end.out.find("21.500\r\n"), std::string::npos) << "the firmware went on measuring";
  // At 115200 baud and ten bits a byte, the line carries 11,520 bytes a second, about 5,760 in the
  // 0.5 s of virtual time. More than 100,000 accepted bytes therefore means that the terminal was
  // being emptied far faster than the line could pass them on.
  EXPECT_GT(sent, 100'000u) << "the board kept reading";
  EXPECT_NE(end.err.find("typed faster than USART3 takes"), std::string::npos) << end.err;
}

// Reads what the client side holds now.
std::string read_now(int client) {
  std::string got;
  char chunk[256];
  // The loop ends when read returns 0 or -1, so the client must be open with O_NONBLOCK; on a
  // blocking descriptor it would hang once the queue was empty.
  for (ssize_t n; (n = read(client, chunk, sizeof chunk)) > 0;)
    got.append(chunk, static_cast<std::size_t>(n));
  return got;
}

// As a serial port nobody has open: bytes written before a client opens it, while it is closed, and
// those a client left unread when it closed are dropped and counted; a client that opens it sees only
// what comes from then on.
TEST(PseudoTerminal, DropsWhatArrivesWhileNoClientHasItOpen) {
  apps::PseudoTerminal pty;
  // Flushes after each text, so that its bytes are dealt with under the state the client is in
  // now, before the next open or close changes it.
  auto send = [&](std::string_view text) {
    for (const char c : text) pty.write(static_cast<std::uint8_t>(c));
    pty.flush();
  };
  send("before\r\n");
  int client = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(client, 0);
  send("one\r\n");
  // Exact equality: "before" was written with no client present and must not show up once one
  // opens the terminal.
  EXPECT_EQ(read_now(client), "one\r\n");
  send("unread\r\n");
  close(client);
  send("closed\r\n");
  client = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(client, 0);
  send("two\r\n");
  // Neither "unread", left by the previous client, nor "closed" may reach the new one.
  EXPECT_EQ(read_now(client), "two\r\n");
  close(client);
  // The unread bytes are counted as far as the kernel has them in the client side's queue already.
  EXPECT_GE(pty.dropped_closed(), 2 * 8u);
  EXPECT_LE(pty.dropped_closed(), 3 * 8u);
  EXPECT_EQ(pty.dropped_slow(), 0u);
}

// A client that holds the terminal open and never reads: writes go on without blocking (a hang would
// be the test's timeout), the kernel takes some (about 16 KB), the backlog its limit, the rest is
// dropped and counted.
TEST(PseudoTerminal, ASlowClientNeverBlocksTheWriterAndDroppedBytesAreCounted) {
  apps::PseudoTerminal pty;
  const int client = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(client, 0);
  // Four times the limit, so that the kernel's queue and the backlog together cannot hold it all
  // and some bytes have to be dropped.
  const std::size_t total = 4 * apps::PseudoTerminal::kBacklogLimit;
  for (std::size_t i = 0; i < total; ++i) pty.write(static_cast<std::uint8_t>('0' + i % 10));
  EXPECT_GT(pty.dropped_slow(), 0u);
  // At least a full backlog must have been kept, so at most three quarters of the bytes may be
  // counted as dropped. A higher count would mean that bytes were thrown away before the limit was
  // reached.
  EXPECT_LE(pty.dropped_slow(), total - apps::PseudoTerminal::kBacklogLimit);
  // The client had the terminal open all along, so its losses belong to the other counter. The
  // counters are read before the close, since closing with bytes unread could add to this one.
  EXPECT_EQ(pty.dropped_closed(), 0u);
  close(client);
}

}  // namespace
