// The whole firmware, from its main, on the simulated board: start-up order, lines, the error path.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "board_run.h"
#include "periph/system.h"

extern "C" void Delay(std::uint32_t passes);

namespace {

using test_board::with_sensor;

std::string run_main(board::Board& b) {
  host::run(b, [] { tempnode_main(); });
  return std::string(b.serial_output(3));
}

TEST(Main, WritesOneLinePerReading) {
  board::Scenario scenario = with_sensor(board::Family::DS1822, test_board::kSensorText, 25.0625);
  scenario.serial_input = {{board::ms(5), "ignored\r", 3, 115200}};  // characters sent to it change nothing
  board::Board b(scenario);
  b.stop_after_lines(3);
  EXPECT_EQ(run_main(b), "25.063\r\n25.063\r\n25.063\r\n");
}

TEST(Main, WithoutADeviceAtStartWritesErrorOnceAndThenNothing) {
  board::Scenario scenario = with_sensor();
  scenario.sensors[0].attached_at_start = false;
  scenario.presence_changes = {{board::ms(20), true}};  // attaching it later changes nothing
  board::Board b(scenario);
  b.stop_at(board::ms(300));
  EXPECT_EQ(run_main(b), "error\r\n");
}

TEST(Main, ASensorThatGoesAwayGivesErrorValuesUntilItIsBack) {
  board::Scenario scenario = with_sensor();
  scenario.presence_changes = {{board::ms(200), false}, {board::ms(360), true}};
  board::Board b(scenario);
  b.stop_after_lines(10);
  const std::string out = run_main(b);
  // The lines, with runs of equal ones taken as one.
  std::vector<std::string> runs;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line, '\n');) {
    if (runs.empty() || runs.back() != line) runs.push_back(line);
  }
  EXPECT_EQ(runs, (std::vector<std::string>{"21.500\r", "-1000.000\r", "21.500\r"})) << out;
}

// The native run cannot start the firmware again as its start-up code would: a reset, the firmware's own
// SYSRESETREQ or one on the board while it runs, ends the run as a fault that names the emulated run.
TEST(Main, TheNativeRunEndsAtAResetNamingTheEmulatedRun) {
  const struct {
    const char* name;
    std::function<void(board::Board&)> set_up;
    std::function<void()> firmware;
  } cases[] = {
      {"sysresetreq", [](board::Board&) {},
       [] {
         SCB->AIRCR = 0x05FA0004;
         for (;;) SCB->VTOR = 0;  // never reached
       }},
      {"a reset on the board", [](board::Board& b) { b.reset(board::ResetKind::Pin); },
       [] { tempnode_main(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board::Board b(with_sensor());
    c.set_up(b);
    b.stop_at(board::ms(50));
    const std::string reason = host::run(b, c.firmware);
    EXPECT_TRUE(b.stopped_by_fault());
    EXPECT_NE(reason.find("run the image with tempnode-emu"), std::string::npos) << reason;
    EXPECT_LT(b.now(), board::ms(1)) << "it ended at the reset";
  }
}

// The pause is a count of loop passes, each of which reads and writes the counter once.
TEST(Main, DelayMakesOnePassPerCount) {
  for (const std::uint32_t passes : {0u, 1u, 5u, 1000u}) {
    board::Board b;
    board::Ticks before = 0;
    board::Ticks after = 0;
    host::run(b, [&] {
      before = b.now();
      Delay(passes);
      after = b.now();
    });
    const board::Ticks per_pass =
        (host::kSharedReadCycles + host::kSharedWriteCycles) * (board::kTicksPerSecond / b.core_hz());
    EXPECT_EQ(after - before, (passes + 1) * per_pass) << passes;
  }
}

}  // namespace
