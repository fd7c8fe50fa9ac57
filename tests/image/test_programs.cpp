// tempnode-emu as a user runs it: what goes to stdout and stderr, exit codes, clean ends on signals,
// the pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "apps/pty.h"
#include "tests/image/support.h"

namespace {

using image_test::emu_program;
using image_test::Finished;
using image_test::run_program;

std::size_t lines_in(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

TEST(Programs, StdoutCarriesExactlyTheSerialBytes) {
  REQUIRE_IMAGE();
  Finished run = run_program({emu_program(), "--lines", "2", "--conversion-scale", "0.01", "--fast"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "21.500\r\n21.500\r\n");
  EXPECT_EQ(run.err, "");
}

TEST(Programs, ExitCodesAndOneLineErrors) {
  REQUIRE_IMAGE();
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
    const char* message;
  } cases[] = {
      {{"--bogus"}, 2, "tempnode-emu: unknown option --bogus"},
      {{"--lines", "many"}, 2, "tempnode-emu: --lines: "},
      {{"--sensor", "ds1822:220E6D33000000BC"}, 2, "tempnode-emu: --sensor: "},
      {{"--vcd", "/nonexistent/dir/w.vcd"}, 2, "tempnode-emu: --vcd: "},
      {{"--image", "/nonexistent.elf"}, 4, "tempnode-emu: cannot load the image: /nonexistent.elf"},
      {{"--image", image_test::fixture("misplaced"), "--duration", "0.01"}, 4, "lies outside flash and RAM"},
      {{"--image", image_test::fixture("undefined"), "--duration", "0.01"},
       3,
       "tempnode-emu: the firmware stopped: HardFault (vector 3): undefined instruction at 0x"},
      {{"--image", image_test::fixture("unbound_irq"), "--duration", "0.01"}, 3, "IRQ 6 EXTI0 (vector 22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    std::vector<std::string> command{emu_program()};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    Finished run = run_program(command);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(lines_in(run.err), 1u) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST(Programs, HelpListsTheOptionsAndStatsReportTheRun) {
  REQUIRE_IMAGE();
  Finished help = run_program({emu_program(), "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--sensor FAMILY:ROMCODE[@TEMP]"), std::string::npos);
  EXPECT_NE(help.out.find(image_test::image_path()), std::string::npos) << "names the default image";

  Finished run = run_program({emu_program(), "--lines", "1", "--conversion-scale", "0.01", "--stats"});
  EXPECT_EQ(run.exit_code, 0);
  for (const char* item : {"stopped           USART3 sent 1 line", "virtual time", "instructions",
                           "interrupts taken", "bus resets        7", "bus slots", "wall time", "speed"}) {
    EXPECT_NE(run.err.find(item), std::string::npos) << item << " in\n" << run.err;
  }
}

TEST(Programs, SigtermEndsARunCleanlyWithStatsAndACompleteWaveform) {
  REQUIRE_IMAGE();
  std::string vcd = image_test::temp_path("sigterm.vcd");
  image_test::Running run(
      {emu_program(), "--realtime", "--conversion-scale", "0.01", "--vcd", vcd, "--stats"});
  ASSERT_TRUE(run.wait_for_output("21.500\r\n", 20));
  Finished end = run.stop(SIGTERM);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_NE(end.err.find("stopped           stopped by SIGTERM"), std::string::npos) << end.err;
  EXPECT_EQ(end.out.substr(end.out.size() - 2), "\r\n") << "whole lines up to the end";
  std::string wave = image_test::read_file(vcd);
  EXPECT_EQ(wave.rfind("$timescale 1 ns $end", 200) != std::string::npos, true);
  EXPECT_EQ(wave.back(), '\n');
  std::remove(vcd.c_str());
}

TEST(Programs, ThePseudoTerminalCarriesTheSerialPortBothWays) {
  REQUIRE_IMAGE();
  std::string link = image_test::temp_path("tty"), vcd = image_test::temp_path("pty.vcd");
  image_test::Running run(
      {emu_program(), "--pty-link", link, "--realtime", "--conversion-scale", "0.01", "--vcd", vcd});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::is_symlink(link) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int client = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(client, 0) << link;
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
  EXPECT_NE(got.find("21.500\r\n"), std::string::npos) << "CR LF untouched: " << got;
  EXPECT_NE(end.err.find("USART3 is on /dev/pts/"), std::string::npos) << end.err;
  EXPECT_FALSE(std::filesystem::exists(link)) << "the link goes with the run";
  // What the client typed reached the firmware's RX pin as serial frames.
  EXPECT_EQ(image_test::sigrok(vcd, {"-P", "uart:rx=usart3_rx:baudrate=115200", "-B", "uart=rx"}).out,
            "hi\r");
  std::remove(vcd.c_str());
}

TEST(PseudoTerminal, AnAbsentClientNeverBlocksAndDroppedBytesAreCounted) {
  apps::PseudoTerminal pty;
  const std::size_t total = 4 * apps::PseudoTerminal::kBacklogLimit;
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < total; ++i) pty.write(static_cast<std::uint8_t>('0' + i % 10));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The kernel takes some (about 16 KB), the backlog its limit, and the rest is counted as dropped.
  EXPECT_GT(pty.dropped(), 0u);
  EXPECT_LE(pty.dropped(), total - apps::PseudoTerminal::kBacklogLimit);
}

}  // namespace
