/*
 * Runs firmware on the simulated board under a time limit, and puts test devices on its 1-Wire
 * line. PresenceResponder watches the line's edges, recognises a reset by its length and hands the
 * answering pulses to its LineDriver, which pulls the line through timed wake-ups from the
 * scheduler. EdgeRecorder collects the resulting level changes. The devices hold references into
 * the board, so the board must outlive LineDriver and PresenceResponder.
 */
#include "board_run.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace test_board {

board::Scenario ideal_line() {
  board::Scenario scenario;
  scenario.bus_capacitance_farads = 0;
  return scenario;
}

board::Scenario with_sensor(board::Family family, const char* rom, double celsius) {
  board::Scenario scenario = ideal_line();
  board::SensorSpec sensor;
  sensor.family = family;
  sensor.rom = board::parse_rom_code(rom);
  sensor.temperature = {{0, celsius}};
  scenario.sensors.push_back(sensor);
  scenario.conversion_scale = 0.01;
  return scenario;
}

void run_clocked(board::Board& board, const std::function<void()>& firmware, board::Ticks limit) {
  board.stop_at(board.now() + limit);
  const std::string stopped = host::run(board, [&] {
    SystemInit();
    firmware();
  });
  // An empty string means the firmware returned; otherwise it holds the reason for the stop, which
  // fails the test without aborting it.
  if (!stopped.empty()) ADD_FAILURE() << "the run did not end by itself: " << stopped;
}

double elapsed_us(board::Ticks from, board::Ticks to) {
  return static_cast<double>(to - from) / static_cast<double>(board::kTicksPerUs);
}

LineDriver::LineDriver(board::Board& board)
    : scheduler_(board.parts().scheduler), bus_(board.parts().onewire.bus()) {}

// Cancels the pending wake-up and lets go of the line, which would otherwise stay low after the
// driver is gone.
LineDriver::~LineDriver() {
  scheduler_.cancel(*this);
  if (pulling_) bus_.pull(board::Party::Fault, false);
}

void LineDriver::low(board::Ticks from, board::Ticks to) {
  intervals_.emplace_back(std::max(from, scheduler_.now()), to);
  std::sort(intervals_.begin(), intervals_.end());
  schedule();
}

// Waits for the end of the first interval while pulling, else for its start. on_time() drops an
// interval once its end has passed, so the front is the one in progress or next.
void LineDriver::schedule() {
  if (intervals_.empty()) return;
  scheduler_.wake(*this, pulling_ ? intervals_.front().second : intervals_.front().first);
}

void LineDriver::on_time(board::Ticks) {
  pulling_ = !pulling_;
  bus_.pull(board::Party::Fault, pulling_);
  if (!pulling_) intervals_.erase(intervals_.begin());
  schedule();
}

PresenceResponder::PresenceResponder(board::Board& board, std::vector<Pulse> pulses)
    : bus_(board.parts().onewire.bus()), driver_(board), pulses_(std::move(pulses)) {
  bus_.attach(*this);
}

PresenceResponder::~PresenceResponder() { bus_.detach(*this); }

// A falling edge only stores its time; the rising edge measures the low. Lows under kResetLowMin
// are ordinary slots and do not count as resets.
void PresenceResponder::on_line(board::Ticks at, bool high) {
  if (!high) {
    low_since_ = at;
    return;
  }
  if (at - low_since_ < board::kResetLowMin) return;
  ++resets_;
  if (only_at_ != 0 && resets_ != only_at_) return;
  for (const Pulse& p : pulses_) driver_.low(at + us_f(p.after_us), at + us_f(p.after_us + p.length_us));
}

EdgeRecorder::EdgeRecorder(board::Board& board) {
  // The callback holds its own share of the edge list, so it stays valid even if the recorder goes
  // before the board.
  board.parts().onewire.bus().on_level_change([edges = edges_](board::Ticks at, bool high) {
    edges->push_back({at, high});
  });
}

std::vector<double> EdgeRecorder::low_phases_us() const {
  std::vector<double> lows;
  // A low phase needs its rising edge, so one still open at the end is left out.
  for (std::size_t i = 1; i < edges_->size(); ++i) {
    if ((*edges_)[i].high && !(*edges_)[i - 1].high)
      lows.push_back(elapsed_us((*edges_)[i - 1].at, (*edges_)[i].at));
  }
  return lows;
}

}  // namespace test_board
