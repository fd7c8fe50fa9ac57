// Running firmware code natively on the simulated board, and test devices on its 1-Wire line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "board/onewire/bus.h"
#include "board/parts.h"
#include "board/scheduler.h"
#include "board/script/scenario.h"
#include "cmsis_boot/system_stm32f4xx.h"
#include "host/native.h"

namespace test_board {

inline constexpr const char* kSensorText = "220E6D33000000BB";

// One sensor, with conversions shortened a hundredfold so that the runs stay short.
// A 1-Wire line without capacitance: its edges come exactly when a party pulls or lets go, as the
// timing tests here want them. The line's rise has its own tests (the board's and the image's).
board::Scenario ideal_line();
board::Scenario with_sensor(board::Family family = board::Family::DS1822, const char* rom = kSensorText,
                            double celsius = 21.5);

// Runs `firmware` on `board` after the clock set-up that every timing of the firmware depends on. A run
// that has not returned after `limit` of virtual time is stopped and fails the test.
void run_clocked(board::Board& board, const std::function<void()>& firmware,
                 board::Ticks limit = board::seconds(10));

double elapsed_us(board::Ticks from, board::Ticks to);
constexpr board::Ticks us_f(double micros) { return static_cast<board::Ticks>(micros * board::kTicksPerUs); }

// Pulls the 1-Wire line low over intervals of virtual time, as a fault on the wire would.
class LineDriver : private board::Timed {
 public:
  explicit LineDriver(board::Board& board);
  ~LineDriver();
  void low(board::Ticks from, board::Ticks to);  // from may lie in the past: then low from now

 private:
  void on_time(board::Ticks now) override;
  void schedule();

  board::Scheduler& scheduler_;
  board::OneWireBus& bus_;
  std::vector<std::pair<board::Ticks, board::Ticks>> intervals_;
  bool pulling_ = false;
};

// Answers every reset, or only the n-th, with a presence pulse of its own timing (and optionally pulls
// the line low once more later on), relative to the end of the master's reset pulse.
class PresenceResponder : public board::OneWireDevice {
 public:
  struct Pulse {
    double after_us;
    double length_us;
  };
  PresenceResponder(board::Board& board, std::vector<Pulse> pulses);
  ~PresenceResponder();
  void answer_with(std::vector<Pulse> pulses) { pulses_ = std::move(pulses); }
  void only_at_reset(unsigned nth) { only_at_ = nth; }  // the n-th reset from its attachment on, from 1
  void on_line(board::Ticks at, bool high) override;
  bool sending() const override { return false; }

 private:
  board::OneWireBus& bus_;
  LineDriver driver_;
  std::vector<Pulse> pulses_;
  board::Ticks low_since_ = 0;
  unsigned resets_ = 0;
  unsigned only_at_ = 0;  // 0: every reset
};

// The master's view of the line: the level changes, in order.
struct Edge {
  board::Ticks at;
  bool high;
};
class EdgeRecorder {
 public:
  explicit EdgeRecorder(board::Board& board);
  const std::vector<Edge>& edges() const { return *edges_; }
  std::vector<double> low_phases_us() const;  // lengths of the completed low phases
  void clear() { edges_->clear(); }

 private:
  std::shared_ptr<std::vector<Edge>> edges_ = std::make_shared<std::vector<Edge>>();
};

}  // namespace test_board
