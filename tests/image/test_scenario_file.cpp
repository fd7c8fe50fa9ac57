// Scenario files: the board section through the options' own rows, the steps they spell, and the
// file:line:column of everything they refuse.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <variant>

#include "apps/run_options.h"
#include "tests/image/support.h"

namespace {

namespace step = board::step;

// Each test writes a YAML text to a temporary file, hands its path to parse_run_options through
// --scenario, and then examines either the returned RunOptions or the UsageError thrown. A valid
// text ends up in three places: board settings in o.scenario, limits in o.limits, and steps in a
// Script inside o.scripts. Steps are variants, so a test checks the number and names of the steps
// before it reads their fields with std::get. The file exists only while its ScenarioOnDisk object
// lives, so parsing must finish within that scope.
const apps::Program kNative{"tempnode-native", false, ""};

// Owns the file at path. The default initializer of path runs before the constructor body, so the
// name is ready when the text is written.
struct ScenarioOnDisk {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // parser then finds the complete text. Writing a std::string also keeps any NUL inside it.
  explicit ScenarioOnDisk(const std::string& text) { std::ofstream(path) << text; }
  // Runs during stack unwinding too, so a refused scenario leaves no file behind for the next
  // case, which uses the same name.
  ~ScenarioOnDisk() { std::remove(path.c_str()); }
  std::string path = image_test::temp_path("scenario.yaml");
};

// The return value is built before file is destroyed, so the options must hold everything they
// took from the text. A UsageError passes straight through to the caller.
apps::RunOptions run_with(const std::string& text) {
  ScenarioOnDisk file(text);
  return apps::parse_run_options(kNative, {"--scenario", file.path}, false);
}

TEST(ScenarioFile, TheBoardSectionSetsWhatTheOptionsSetAndTheStepsComeInOrder) {
  const apps::RunOptions o = run_with(R"(
name: everything
board:
  sensors:
    - {family: ds18b20, rom: 28FF4A2C0000007E, temperature: -10.5}
    - ds1822:220E6D33000000BB
  conversion-scale: 0.01
  no-crystal: true
  stuck-conversion: false
fail-serial: [error, oops]
steps:
  - delay: 0.5
  - wait-serial: "21.5"
  - wait-serial: {regex: "^2[0-9]\\.", timeout: 2}
  - expect-lines: {count: 2, temperature: 21.5, tolerance: 0.25}
  - write-serial: "hi\r"
  - set-temperature: {to: 30, over: 4, sensor: 28FF4A2C0000007E}
  - detach
  - attach: 220E6D33000000BB
  - short: forever
  - flip-bit: next
  - flip-bit: 17
  - flip-bit: {after: 300}
  - stuck-conversion: on
  - expect-pin: {pin: PD3, level: low}
  - mark: here
  - at: 3
    detach: all
)");
  // Stops the test here if the count is wrong, since the next lines index into the list. The two
  // entries use both spellings of a sensor: a map, and the family:ROM form.
  ASSERT_EQ(o.scenario.sensors.size(), 2u);
  // A single temperature becomes the first entry of a list, so it is read with at(0).
  EXPECT_EQ(o.scenario.sensors[0].temperature.at(0).celsius, -10.5);
  EXPECT_EQ(o.scenario.conversion_scale, 0.01);
  // The key is negative and the field positive: no-crystal: true has to arrive as crystal ==
  // false.
  EXPECT_FALSE(o.scenario.crystal);
  EXPECT_FALSE(o.scenario.sensors[0].stuck_conversion);
  ASSERT_EQ(o.scripts.size(), 1u);
  const board::Script& script = o.scripts[0];
  EXPECT_EQ(script.name, "everything");
  EXPECT_TRUE(script.ends_run);
  // fail-serial is a top-level key, beside board and steps, and its texts belong to the script and
  // not to the board.
  EXPECT_EQ(script.fail_serial, (std::vector<std::string>{"error", "oops"}));
  // Guards the fixed indexes up to 15 used below. A step inserted in the middle of the text moves
  // every later index.
  ASSERT_EQ(script.steps.size(), 16u);
  std::vector<std::string> names;
  // Names come from the parsed action, not from the text, so this list shows which kind of step
  // each entry became. A std::get for another kind would throw.
  for (const board::Step& s : script.steps) names.push_back(board::step_name(s.action));
  EXPECT_EQ(names,
            (std::vector<std::string>{"delay", "wait-serial", "wait-serial", "expect-lines", "write-serial",
                                      "set-temperature", "detach", "attach", "short", "flip-bit", "flip-bit",
                                      "flip-bit", "stuck-conversion", "expect-pin", "mark", "detach"}));
  EXPECT_EQ(script.steps[0].source.line, 12u);
  EXPECT_EQ(script.steps[0].source.column, 5u);
  // Plain numbers for times are seconds, so 0.5 is 500 ms.
  EXPECT_EQ(std::get<step::Delay>(script.steps[0].action).duration, board::ms(500));
  EXPECT_EQ(std::get<step::WaitSerial>(script.steps[1].action).timeout, board::seconds(10)) << "by default";
  EXPECT_TRUE(std::get<step::WaitSerial>(script.steps[2].action).regex);
  const auto& expect = std::get<step::ExpectLines>(script.steps[3].action);
  EXPECT_EQ(expect.count, 2u);
  EXPECT_EQ(expect.tolerance, 0.25);
  EXPECT_EQ(std::get<step::WriteSerial>(script.steps[4].action).bytes, "hi\r");
  const auto& ramp = std::get<step::SetTemperature>(script.steps[5].action);
  EXPECT_EQ(ramp.over, board::seconds(4));
  EXPECT_EQ(ramp.sensors.rom, board::parse_rom_code("28FF4A2C0000007E"));
  EXPECT_FALSE(std::get<step::Presence>(script.steps[6].action).sensors.rom) << "every sensor";
  // The words forever and next become plain values: kNever as the duration here, and slot 0 for
  // the flip-bit that follows.
  EXPECT_EQ(std::get<step::Short>(script.steps[8].action).duration, board::kNever);
  EXPECT_EQ(std::get<step::FlipBit>(script.steps[9].action).slot, 0u);
  EXPECT_EQ(std::get<step::FlipBit>(script.steps[10].action).slot, 17u);
  EXPECT_EQ(std::get<step::FlipBit>(script.steps[11].action).after, 300u);
  EXPECT_TRUE(std::get<step::StuckConversion>(script.steps[12].action).on);
  const auto& pin = std::get<step::ExpectPin>(script.steps[13].action);
  // PD3 splits into port letter D and pin number 3, and level: low becomes high == false.
  EXPECT_EQ(pin.port, 'D');
  EXPECT_EQ(pin.pin, 3u);
  EXPECT_FALSE(pin.high);
  // The step is written with at: before detach:, yet it is still named detach. The at key gives a
  // time to the step and is not a step itself.
  EXPECT_EQ(script.steps[15].at, board::seconds(3));
}

TEST(ScenarioFile, ResetStepsAndPowerCycles) {
  const apps::Program emu{"tempnode-emu", true, "/built/tempnode.elf"};
  // The file is created by hand because run_with is tied to kNative. It has to outlive the parse
  // call below.
  ScenarioOnDisk file(R"(
steps:
  - reset
  - {reset: , at: 1.5}
  - power-cycle
  - power-cycle: 0.25
)");
  const apps::RunOptions o = apps::parse_run_options(emu, {"--scenario", file.path}, false);
  const std::vector<board::Step>& steps = o.scripts.at(0).steps;
  ASSERT_EQ(steps.size(), 4u);
  std::vector<std::string> names;
  for (const board::Step& s : steps) names.push_back(board::step_name(s.action));
  EXPECT_EQ(names, (std::vector<std::string>{"reset", "reset", "power-cycle", "power-cycle"}));
  // Both spellings produce a step::Reset, and power_cycle tells them apart. A bare power-cycle
  // takes kDefaultPowerOff, while 0.25 gives 250 ms.
  EXPECT_FALSE(std::get<step::Reset>(steps[0].action).power_cycle);
  // The empty value in {reset: , at: 1.5} counts as no value, so the step is accepted and keeps
  // its time of 1.5 s.
  EXPECT_EQ(steps[1].at, board::ms(1500));
  EXPECT_TRUE(std::get<step::Reset>(steps[2].action).power_cycle);
  EXPECT_EQ(std::get<step::Reset>(steps[2].action).power_off, board::kDefaultPowerOff);
  EXPECT_EQ(std::get<step::Reset>(steps[3].action).power_off, board::ms(250));
}

// The limits section spells the limit options; a native run keeps them (and says it does not check them).
TEST(ScenarioFile, TheLimitsSectionSetsWhatTheLimitOptionsSet) {
  const apps::RunOptions o = run_with(R"(
limits:
  max-stack: 512
  max-interrupt-load: 40.5
  max-latency: 0.25
  max-cycles: {TIM7_IRQHandler: 80, main: 1000000}
steps: [delay: 1]
)");
  EXPECT_TRUE(o.scenario_limits);
  EXPECT_EQ(o.limits.stack_bytes, 512u);
  EXPECT_EQ(o.limits.interrupt_load, 40.5);
  // max-latency is in microseconds, unlike the times of steps: 0.25 becomes a quarter of us(1).
  EXPECT_EQ(o.limits.latency, board::us(1) / 4);
  // Each key under max-cycles is a function name, and the entries are expected in the order
  // written.
  ASSERT_EQ(o.limits.function_cycles.size(), 2u);
  EXPECT_EQ(o.limits.function_cycles[0].function, "TIM7_IRQHandler");
  EXPECT_EQ(o.limits.function_cycles[0].cycles, 80u);
  EXPECT_EQ(o.limits.function_cycles[1].function, "main");
  EXPECT_EQ(o.limits.function_cycles[1].cycles, 1000000u);
}

TEST(ScenarioFile, RefusedWithFileLineAndColumnOnOneLine) {
  using namespace std::string_literals;  // texts with a NUL in them
  // An unknown key is reported at the key, a bad value at the value: in "  conversion-scale: 0x10"
  // the key fills columns 3 to 19, so the value is at 21. A tab counts as one column. The text is
  // a std::string with the s suffix where it holds a NUL, which would otherwise end it early. One
  // literal is split after \x01 because the b behind it would be read as another hex digit.
  const struct {
    std::string text;
    const char* message;  // after "PATH:"
  } cases[] = {
      {"steps: [delay: 1]\nbogus: 1\n", "2:1: scenario: unknown key \"bogus\""},
      {"board:\n  cristal: true\nsteps: [delay: 1]\n", "2:3: board: unknown key \"cristal\""},
      {"board:\n  image: x.elf\nsteps: [delay: 1]\n", "2:3: board: unknown key \"image\""},
      {"board:\n  conversion-scale: 0x10\nsteps: [delay: 1]\n", "2:21: board: conversion-scale: \"0x10\""},
      {"board:\n  sensors:\n    - {family: ds1822, rom: 220E6D33000000BC}\nsteps: [delay: 1]\n",
       "3:7: board: sensor: "},
      {"board:\n  sensors:\n    - {family: ds18b20, rom: 220E6D33000000BB}\nsteps: [delay: 1]\n",
       "3:7: board: sensor: the ROM code's family byte is 22, but ds18b20 is family 28"},
      {"board: {no-crystal: maybe}\nsteps: [delay: 1]\n", "1:21: board: no-crystal: expected on or off"},
      {"steps:\n  - delay: soon\n", "2:12: delay: time \"soon\""},
      {"steps:\n  - dleay: 1\n", "2:5: steps: unknown step \"dleay\""},
      {"steps:\n  - wait-serial: {txt: a}\n", "2:19: wait-serial: unknown key \"txt\""},
      {"steps:\n  - wait-serial: {text: a, regex: b}\n", "2:18: wait-serial: needs text or regex"},
      {"steps:\n  - expect-lines: {count: 0, match: x}\n", "2:27: expect-lines: count: \"0\""},
      {"steps:\n  - expect-lines: {match: x, tolerance: 1}\n", "2:41: expect-lines: tolerance goes with"},
      {"steps:\n  - detach: 220E6D33000000BC\n", "2:13: detach: ROM code"},
      {"steps:\n  - expect-pin: {pin: PA0, level: high}\n", "2:23: expect-pin: pin \"PA0\""},
      {"steps:\n  - delay: 1\n    mark: x\n", "3:5: steps: delay and \"mark\" in one step"},
      {"steps:\n  - at: 1\n", "2:5: steps: a step needs a name"},
      {"steps:\n  - flip-bit: {}\n", "2:15: flip-bit: needs after"},
      {"steps:\n  - reset: 1\n", "2:12: reset: takes no value"},
      {"steps:\n  - power-cycle: soon\n", "2:18: power-cycle: seconds off: time \"soon\""},
      {"steps: []\n", "1:8: steps: expected a list of steps"},
      {"name: x\n", "1:1: a scenario needs steps"},
      {"steps: [delay: 1]\nsteps: [delay: 2]\n", "2:1: scenario: \"steps\" given twice"},
      {"steps: [\"unclosed\n", "2:1: end of sequence flow not found"},
      {"- just\n- a list\n", "1:1: expected a scenario"},
      {"", "1:1: expected a scenario"},
      {"steps:\n  - write-serial: \"a\\nb\"\n  - bad\xff\n", "3:5: steps: unknown step \"bad\\xFF\""},
      {"steps: [delay: 1]\n---\nsteps: [delay: 2]\n", "3:1: a second YAML document: a scenario is one"},
      {"name: !custom x\nsteps: [delay: 1]\n", "1:7: tag \"!custom\": a scenario takes no tags"},
      {"steps:\n  - delay: !!int 1\n", "2:12: tag \"tag:yaml.org,2002:int\": a scenario takes no tags"},
      {"steps:\n  - delay: \"\\\x1b\"\n", "2:14: a control byte \\x1B"},
      {"steps:\n  - set-temperature: 125.5\n",
       "2:22: set-temperature: temperature \"125.5\": outside the sensors' range, -55 to +125 degrees C"},
      {"board:\n  sensors:\n    - {family: ds1822, rom: 220E6D33000000BB, temperature: -273.15}\nsteps: "
       "[delay: 1]\n",
       "3:7: board: sensor: temperature \"-273.15\": outside the sensors' range"},
      {"limits: {max-stak: 1}\nsteps: [delay: 1]\n", "1:10: limits: unknown key \"max-stak\""},
      {"limits: {max-stack: 0}\nsteps: [delay: 1]\n", "1:21: limits: max-stack: \"0\" is not a whole number"},
      {"limits: {max-latency: soon}\nsteps: [delay: 1]\n", "1:23: limits: max-latency: \"soon\""},
      {"limits: {max-cycles: {f: x}}\nsteps: [delay: 1]\n", "1:26: limits: max-cycles: \"x\""},
      {"limits: [1]\nsteps: [delay: 1]\n", "1:9: limits: expected keys and values"},
      {"limits: {max-cycles: {main: 5, main: 6}}\nsteps: [delay: 1]\n",
       "1:32: limits: max-cycles: \"main\" given twice"},
      // Control bytes are refused where they stand, before YAML reads them (it took a NUL for an escape).
      {"steps:\n  - dela\0x79: 1\n"s, "2:9: a control byte \\x00: a scenario is text"},
      {"steps:\n  - d\0elay: 1\n"s, "2:6: a control byte \\x00"},
      {"name: a\x01"
       "b\nsteps: [delay: 1]\n",
       "1:8: a control byte \\x01"},
      {"steps: [delay: 1]\x7F\n", "1:18: a control byte \\x7F"},
      {"steps:\n\t- delay: 1\x1b\n", "2:12: a control byte \\x1B"},
  };
  // The trace names the failing text. Only UsageError is caught, so another exception type would
  // leave the loop and the remaining cases would not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      run_with(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const apps::UsageError& e) {
      const std::string message = e.what();
      // Rebuilds the path instead of asking for it, which works only if temp_path gives the same
      // result for the same name each time.
      const std::string expected = "--scenario: " + image_test::temp_path("scenario.yaml") + ":" + c.message;
      // rfind starting at 0 can match only at the beginning, so this is a prefix test: a case may
      // leave out the end of a message, but not the path or the position.
      EXPECT_EQ(message.rfind(expected, 0), 0u) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

}  // namespace
