// The step engine: expectations on what USART3 sends, the faults it applies, and that a board ends
// cleanly at any moment with wake-ups pending.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "board_rig.h"

namespace board::testing {
namespace {

using namespace board::step;

// Each step carries the place s.yaml:line:5, so a test picks the line number here and looks for
// that same place in a failure or refusal message. The action is taken by value and moved on.
Step at_line(StepAction action, unsigned line) {
  return {std::move(action), std::nullopt, {"s.yaml", line, 5}};
}

// A board whose USART3 the test writes to as the firmware would.
struct Talking {
  // The clocks come first because the baud rate divides the peripheral clock. With OVER8, 0x2D5 is
  // 45 5/8, so a bit takes 8 * 45.625 = 365 clocks of 42 MHz, close to 115200 baud.
  explicit Talking(const Scenario& scenario = {}) : rig(scenario) {
    rig.start_clocks();
    rig.start_usart(3, 0x2D5, true);
  }
  // The extra millisecond lets the last bytes leave the pin and be decoded before the test looks;
  // a frame of ten bits takes about 87 µs.
  void say(const std::string& text) {
    for (const char c : text) rig.send(3, static_cast<std::uint8_t>(c));
    rig.run_for(ms(1));
  }
  Rig rig;
};

Script expecting(std::vector<Step> steps) { return Script{"s", std::move(steps), {}, true}; }

TEST(Script, StepsDoneEndTheRun) {
  Talking board;
  // The first step takes two lines that must equal 21.5 exactly (tolerance 0), the second waits
  // for a plain text, and the third for a regular expression. The $ straight after the digit shows
  // that the pattern sees the line without its CR LF.
  board.rig.board.run_script(
      expecting({at_line(ExpectLines{2, {}, 21.5, 0, kNever}, 1), at_line(WaitSerial{"ok", false, kNever}, 2),
                 at_line(WaitSerial{"^[a-z]+ [0-9]$", true, kNever}, 3)}));
  board.say("21.500\r\n21.500\r\nok\r\n");
  // Two of the three steps are done by now, and the wait for the expression still holds the run
  // open.
  EXPECT_FALSE(board.rig.board.stop_requested());
  board.say("done 1\r\n");
  EXPECT_TRUE(board.rig.board.stop_requested());
  EXPECT_EQ(board.rig.board.stop_reason(), "the scenario's steps are done");
  EXPECT_FALSE(board.rig.board.script_failure());
}

TEST(Script, AFailureNamesTheStepTheTimeAndTheLastLines) {
  // Each case sends "21.500" first, so the check on the oldest of the last lines holds for all of
  // them. The expected reasons quote the text as printed, with a backslash in a pattern doubled.
  const struct {
    const char* name;
    Script script;
    std::string said;
    std::string step, reason;
  } cases[] = {
      {"a temperature out of tolerance", expecting({at_line(ExpectLines{2, {}, 21.5, 0.1, kNever}, 7)}),
       "21.500\r\n-1000.000\r\n", "expect-lines", "line 2 \"-1000.000\" is not within 0.1 of 21.5"},
      {"a line that does not match", expecting({at_line(ExpectLines{1, "-1000\\.000", {}, 0, kNever}, 7)}),
       "21.500\r\n", "expect-lines", "line 1 \"21.500\" does not match \"-1000\\\\.000\""},
      {"a wait that times out", expecting({at_line(WaitSerial{"ok", false, ms(2)}, 7)}), "21.500\r\n",
       "wait-serial", "no \"ok\" within 0.002 s"},
      {"a text that must never appear",
       [] {
         // The one-second delay outlasts the few milliseconds this case runs, so the steps cannot
         // finish before the forbidden text arrives.
         Script s = expecting({at_line(Delay{seconds(1)}, 7)});
         s.fail_serial = {"error"};
         return s;
       }(),
       "21.500\r\nerror\r\n", "fail-serial", "USART3 sent \"error\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Talking board;
    board.rig.board.run_script(c.script);
    board.say(c.said);
    // The wait that times out needs this: its 2 ms must pass with no "ok" on the line.
    board.rig.run_for(ms(5));
    const auto& failure = board.rig.board.script_failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, c.step);
    EXPECT_EQ(failure->reason, c.reason);
    // A forbidden text belongs to the script as a whole and not to a step, so its failure has no
    // place to name.
    EXPECT_EQ(failure->source.text(), c.step == "fail-serial" ? "" : "s.yaml:7:5");
    EXPECT_GT(failure->at, 0u);
    EXPECT_EQ(failure->last_lines.front(), "21.500");
    EXPECT_EQ(board.rig.board.stop_reason(), "an expectation failed");
  }
}

TEST(Script, StepsTheBoardCannotCarryOutAreRefusedBeforeAnyRuns) {
  Scenario scenario;
  scenario.sensors.push_back({.family = Family::DS1822, .rom = parse_rom_code("220E6D33000000BB")});
  // In turn: a ROM code that is not among the board's sensors, a USART number the terminal does
  // not have, a baud rate of 0, and a pin on port E.
  const StepAction bad[] = {Presence{false, {parse_rom_code("28FF4A2C0000007E"), -1}},
                            WriteSerial{"x", 4, 115200}, WriteSerial{"x", 3, 0}, ExpectPin{'E', 3, true}};
  for (const StepAction& action : bad) {
    Board board(scenario);
    try {
      board.run_script(expecting({at_line(Mark{"first"}, 3), at_line(action, 4)}));
      ADD_FAILURE() << step_name(action) << " accepted";
    } catch (const ScenarioError& e) {
      // rfind with position 0 tests for a prefix: the message must begin with the place and the
      // step's name, and what follows is left open.
      EXPECT_EQ(std::string(e.what()).rfind("s.yaml:4:5: " + step_name(action) + ": ", 0), 0u) << e.what();
    }
  }
}

// Patterns whose compiling or matching has no useful bound are refused before the run, with the
// step's place; patterns within the bounds compile.
TEST(Script, RegularExpressionsOverTheirBoundsAreRefused) {
  // The cases sit on both sides of each bound. x{40}{40} expands to 1600 positions and passes,
  // while a{255}{8} makes 2040 and is refused although each repeat is within 255. In []a] the
  // first ] is a literal member of the set, so the parser must not end the set there.
  const struct {
    std::string pattern;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"-?[0-9]+\\.[0-9]{3}", nullptr},
      {"x{40}{40}", nullptr},
      {"[]a]{255}", nullptr},
      {"((a{1,255}){1,255}){1,255}",
       "its repeats expand it to more than 2000 positions (nested repeats multiply)"},
      {"a{255}{8}", "its repeats expand it to more than 2000 positions"},
      {"(a+){1000}", "repeat {1000}: more than 255"},
      {"(a)\\1", "back-reference \\1: matching it is unbounded"},
      {std::string(40, '(') + "a" + std::string(40, ')'), "groups nested deeper than 32"},
      {std::string(1025, 'a'), "longer than 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Board board;
    try {
      board.run_script(expecting({at_line(ExpectLines{1, c.pattern, std::nullopt, 0, kNever}, 7)}));
      EXPECT_EQ(c.refusal, nullptr) << "accepted";
    } catch (const ScenarioError& e) {
      // An assertion that leaves the test, because find below must not be given a null pointer.
      ASSERT_NE(c.refusal, nullptr) << e.what();
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("s.yaml:7:5: expect-lines: regular expression \"", 0), 0u) << message;
      EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
    }
  }
}

TEST(Script, FaultStepsActOnTheSensorsAndTheLine) {
  Scenario scenario;
  scenario.sensors.push_back({.family = Family::DS1822, .rom = parse_rom_code("220E6D33000000BB")});
  Rig rig(scenario);
  rig.board.run_script(
      expecting({at_line(SetTemperature{30, seconds(2), {}}, 1), at_line(StuckConversion{true, {}}, 2),
                 at_line(Short{ms(1)}, 3), at_line(ExpectPin{'D', 3, false}, 4), at_line(Delay{ms(2)}, 5),
                 at_line(ExpectPin{'D', 3, true}, 6)}));
  // The first step has already acted when run_script returns, so the ramp starts at time 0.
  // Halfway through its 2 s it stands at 21.5 + (30 - 21.5) / 2 = 25.75.
  Ds18x20& sensor = rig.parts.onewire.sensor(0);
  EXPECT_EQ(temperature_at(sensor.temperature(), seconds(1)), 25.75) << "half way up from 21.5";
  // The short does not hold up the steps after it: the pin is expected low at once, and high again
  // after the 2 ms delay, when the 1 ms short is over. Three milliseconds cover them all.
  rig.run_for(ms(3));
  EXPECT_TRUE(rig.board.scripts_done());
  EXPECT_FALSE(rig.board.script_failure());
}

TEST(Script, AMarkTogglesTheMarkerWireAndIsNamedAfterTheLastTimeStamp) {
  std::ostringstream vcd;
  Rig rig;
  rig.board.record_vcd(vcd);
  // The mark's text holds "$end", which would close the VCD comment early if written as it is;
  // spaces and the dollar sign come out as underscores.
  rig.board.run_script(expecting({at_line(Delay{us(5)}, 1), at_line(Mark{"sensor $end gone"}, 2)}));
  rig.run_for(us(10));
  rig.board.end_waveforms();
  const std::string text = vcd.str();
  EXPECT_NE(text.find("#5000\n1$\n"), std::string::npos) << text;
  // The comment must follow the closing time stamp, 10 µs, although the mark itself was made at 5
  // µs.
  EXPECT_EQ(text.substr(text.rfind("#")), "#10000\n$comment mark sensor__end_gone at 5000 ns $end\n");
}

// Parts end with wake-ups pending (the terminal sending, a sensor answering the reset that the end of a
// short makes, an outside encoder on the board's scheduler), and whatever goes first must not be read by
// what goes after.
TEST(Script, ARunMayEndAtAnyMomentWithWakeUpsPending) {
  Scenario scenario;
  scenario.sensors.push_back({.family = Family::DS1822, .rom = parse_rom_code("220E6D33000000BB")});
  // The times are chosen to overlap. The short lasts from 1000 to 1600 µs, the sensor comes back
  // during it at 1050, and the terminal starts sending at 1590, so its three frames run on to
  // about 1850 µs.
  scenario.serial_input = {{us(1590), "xyz"}};
  scenario.presence_changes = {{us(995), false}, {us(1050), true}};
  scenario.line_held_low = {{us(1000), us(600)}};
  // Steps of 7 µs are shorter than a bit at 115200 baud (8.7 µs), so the run is cut off inside
  // each bit of the terminal's frames as well as around the end of the short.
  for (Ticks end = us(1500); end < us(1900); end += us(7)) {
    auto board = std::make_unique<Board>(scenario);
    auto& parts = board->parts();
    // The core runs from the 16 MHz HSI here, 16 cycles to a microsecond: an end of 1500 µs is
    // 24000 cycles.
    board->run_cycles(end * 16 / kTicksPerUs);
    auto encoder = std::make_unique<SerialEncoder>(
        parts.scheduler, [](bool) {}, [] {});
    encoder->send('a', BitClock::of_baud(115200), board->now());
    // The encoder goes with its frame unfinished, and before the board, because the scheduler it
    // was built on belongs to the board.
    encoder.reset();
    board.reset();
  }
}

}  // namespace
}  // namespace board::testing
