// The firmware image through resets of the chip at every stage of a reading — in the pause, in the
// slots of the transaction, in the conversion, in the middle of a line on USART3 — and through power
// cycles at the same points: no reading after the reset is ever wrong, and the emulated core's fast
// execution gives the reference's bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/script/script.h"
#include "tests/image/support.h"

namespace {

using image_test::ds1822;
using image_test::ImageRun;
using image_test::with_sensors;

constexpr const char* kBefore = "21.500";  // the temperature up to the reset
constexpr const char* kAfter = "30.000";   // from the reset on
constexpr const char* kError = "-1000.000";

// When the second line began and ended, and when the first ended: one reading's pause and transaction
// lie between the first line's end and the second line's start.
struct Reading {
  board::Ticks previous_end = 0, start = 0, end = 0;
  std::vector<board::Ticks> bytes;  // when the terminal had each byte of the second line
};

Reading second_reading() {
  ImageRun run(with_sensors({ds1822()}));
  std::vector<std::pair<std::uint8_t, board::Ticks>> bytes;
  run.board.on_serial_byte([&](int usart, std::uint8_t byte, board::Ticks at) {
    if (usart == 3) bytes.emplace_back(byte, at);
  });
  EXPECT_EQ(run.run_lines(2, board::seconds(1)).stop, emu::Stop::Board);
  Reading r;
  unsigned lines = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (lines == 1 && r.start == 0) r.start = bytes[i].second;
    if (lines == 1) r.bytes.push_back(bytes[i].second);
    if (bytes[i].first != '\n') continue;
    (++lines == 1 ? r.previous_end : r.end) = bytes[i].second;
  }
  return r;
}

// Where in that reading the reset comes: a fraction of the time from the first line's end to the second
// line's start (the pause, then the transaction with its conversion), or of the second line itself.
struct Point {
  const char* name;
  double fraction;
  bool in_line;
};
constexpr Point kPoints[] = {
    {"pause_early", 0.05, false},  {"pause_late", 0.25, false}, {"select", 0.36, false},
    {"conversion", 0.55, false},   {"poll_end", 0.85, false},   {"scratchpad_read", 0.97, false},
    {"second_read", 0.995, false}, {"line_start", 0.15, true},  {"line_middle", 0.55, true},
    {"line_end", 0.95, true},
};

board::Ticks time_of(const Point& p, const Reading& r) {
  const auto [from, to] = p.in_line ? std::pair(r.start, r.end) : std::pair(r.previous_end, r.start);
  return from + static_cast<board::Ticks>(static_cast<double>(to - from) * p.fraction);
}

// The lines of the run: the readings `before` the reset, then at most one line that the reset cut, then
// readings `after` or the error value, and at least one reading. A pin reset ends the line it cut (the
// firmware's CR LF at its restart): the cut line holds the part of a reading sent before the reset, or
// nothing. A power cycle the firmware cannot tell from its first start: the cut part runs into the next
// whole line, which the terminal saw a framing error in. A line without its CR LF at the end is no line.
bool expect_no_wrong_reading(const std::string& out, bool cut_line_ended, const std::string& before = kBefore,
                             const std::string& after = kAfter) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = out.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(out.substr(start, end - start));
  std::size_t i = 0;
  while (i < lines.size() && lines[i] == before) ++i;
  bool fresh = false, cut = false;
  auto part_of_before = [&](std::string part) {
    if (part.ends_with('\r')) part.pop_back();
    return before.starts_with(part);
  };
  for (std::size_t k = i; k < lines.size(); ++k) {
    const std::string& line = lines[k];
    bool whole = line == after || line == kError;
    if (!whole && k == i) {
      cut = true;
      if (cut_line_ended) {
        whole = part_of_before(line);
      } else {
        for (const std::string& tail : {after, std::string(kError)}) {
          if (line.size() > tail.size() && line.ends_with(tail))
            whole = whole || part_of_before(line.substr(0, line.size() - tail.size()));
        }
      }
    }
    EXPECT_TRUE(whole) << "line " << k << " \"" << line << "\" of\n" << out;
    fresh = fresh || line.ends_with(after);
  }
  EXPECT_TRUE(fresh) << "no reading after the reset in\n" << out;
  return cut;
}

struct Outcome {
  std::string out;
  board::Counters counters;
  board::Ticks now = 0;
};

Outcome run_with_reset(board::Ticks at, bool power_cycle, emu::Execution execution) {
  ImageRun probe(with_sensors({ds1822()}), [&] {
    emu::CoreOptions options;
    options.execution = execution;
    return options;
  }());
  board::Script script;
  script.name = "reset";
  script.steps.push_back({board::step::SetTemperature{30.0, 0, {}}, at, {}});
  script.steps.push_back({board::step::Reset{power_cycle, board::ms(10)}, at, {}});
  probe.board.run_script(script);
  probe.run_for(at + board::ms(150));
  return {std::string(probe.board.serial_output(3)), probe.board.counters(), probe.board.now()};
}

TEST(ImageResets, NoReadingAfterAResetIsWrongAndBothEnginesAgree) {
  REQUIRE_IMAGE();
  const Reading reading = second_reading();
  ASSERT_LT(reading.previous_end, reading.start);
  for (const bool power_cycle : {false, true}) {
    for (const Point& point : kPoints) {
      SCOPED_TRACE(std::string(power_cycle ? "power cycle, " : "pin reset, ") + point.name);
      const board::Ticks at = time_of(point, reading);
      const Outcome fast = run_with_reset(at, power_cycle, emu::Execution::Fast);
      // The terminal sees a line the reset cut as cut: the TX line falls as the chip lets it go, a frame
      // with a low stop bit.
      if (expect_no_wrong_reading(fast.out, !power_cycle)) {
        EXPECT_GE(fast.counters.serial_framing_errors, 1u);
      }
      EXPECT_EQ(fast.counters.resets[static_cast<std::size_t>(power_cycle ? board::ResetKind::PowerOn
                                                                          : board::ResetKind::Pin)],
                1u);
      const Outcome reference = run_with_reset(at, power_cycle, emu::Execution::Reference);
      EXPECT_EQ(fast.out, reference.out);
      EXPECT_EQ(fast.now, reference.now);
      EXPECT_EQ(fast.counters.interrupts_taken, reference.counters.interrupts_taken);
      EXPECT_EQ(fast.counters.bus_slots, reference.counters.bus_slots);
      EXPECT_EQ(fast.counters.serial_framing_errors, reference.counters.serial_framing_errors);
    }
  }
}

// A pin reset just after some bytes of a line, in the next byte's frame: the firmware ends the cut line
// at its restart, so that the terminal shows the part sent, then the next reading on a line of its own,
// never the two run together ("2" and "30.000" as 230.000).
TEST(ImageResets, APinResetInALineEndsTheCutLineBeforeTheNextReading) {
  REQUIRE_IMAGE();
  const Reading reading = second_reading();
  ASSERT_EQ(reading.bytes.size(), std::string(kBefore).size() + 2);
  for (const std::size_t sent : {1u, 2u, 5u, 7u}) {  // 7: between its CR and LF
    SCOPED_TRACE(std::to_string(sent) + " bytes sent");
    const Outcome run = run_with_reset(reading.bytes[sent - 1] + board::us(2), false, emu::Execution::Fast);
    const std::string line_start = std::string(kBefore) + "\r\n";
    ASSERT_EQ(run.out.rfind(line_start, 0), 0u) << run.out;
    EXPECT_EQ(run.out.substr(line_start.size(), sent + 2 + 8),
              (std::string(kBefore) + "\r").substr(0, sent) + "\r\n" + kAfter + "\r\n");
    EXPECT_EQ(run.counters.serial_framing_errors, 1u);
  }
}

// After "error" at start-up (nothing answered the first reset), a reset with the sensor back on the bus
// brings the readings.
TEST(ImageResets, AResetAfterTheErrorAtStartUpWithTheSensorBackGivesReadings) {
  REQUIRE_IMAGE();
  board::SensorSpec late = ds1822();
  late.attached_at_start = false;
  board::Scenario scenario = with_sensors({late});
  scenario.presence_changes.push_back({board::ms(200), true});
  scenario.resets.push_back({board::ms(300)});
  ImageRun run(scenario);
  run.run_for(board::ms(450));
  const std::string out(run.board.serial_output(3));
  ASSERT_EQ(out.rfind("error\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("21.500\r\n"), std::string::npos) << out;
  expect_no_wrong_reading(out.substr(7), true, "", "21.500");
}

}  // namespace
