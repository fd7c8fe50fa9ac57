// Runs a Script's steps on the board, in virtual time, through the narrow port a script needs.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/onewire/ds18x20.h"
#include "board/scheduler.h"
#include "board/script/script.h"

namespace board {

// What every script on a board shares: the first failure, how many scripts that end the run are still
// going, and the last lines USART3 sent (for failure messages).
struct ScriptBook {
  static constexpr std::size_t kLastLines = 5;
  static constexpr std::size_t kLongestLine = 4096;  // a longer line is cut (a firmware without CR LF)

  bool byte(std::uint8_t value);                // from USART3; true when it ended a line (then lines.back())
  std::vector<std::string> last_lines() const;  // with the line under way, if any

  std::optional<ScriptFailure> failure;
  std::vector<ScriptProgress> progress;  // each script's, in the order they began
  unsigned unfinished = 0;
  std::deque<std::string> lines;
  std::string line;  // under way
};

// A POSIX extended regular expression, found anywhere in a text or matching it whole.
class LinePattern {
 public:
  LinePattern(const std::string& pattern, bool whole);  // ScenarioError when it does not compile
  ~LinePattern();
  LinePattern(const LinePattern&) = delete;
  LinePattern& operator=(const LinePattern&) = delete;
  bool matches(std::string_view text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

// What a script does to the board and sees of it: the sensors (presence, temperature, conversions),
// the 1-Wire line (shorts, flipped slots), resets and power cycles, serial input, a pin's level, waveform
// marks, and a stop.
class ScriptPort {
 public:
  virtual Scheduler& scheduler() = 0;
  virtual std::size_t sensor_count() const = 0;
  virtual Ds18x20& sensor(std::size_t index) = 0;
  virtual void short_line(Ticks duration) = 0;
  virtual void reset(ResetKind kind, Ticks power_off) = 0;  // Board::reset
  virtual void flip_slot(std::uint64_t number) = 0;
  virtual std::uint64_t next_slot() const = 0;  // the next slot to begin, counted from power-up
  virtual void send_serial(int usart, std::string_view bytes, std::uint32_t baud) = 0;
  virtual bool pin_level(char port, unsigned pin) const = 0;
  virtual void mark(const std::string& name) = 0;
  virtual void request_stop(std::string reason) = 0;

 protected:
  ~ScriptPort() = default;
};

class ScriptRunner final : private Timed {
 public:
  // Throws ScenarioError for a step the board cannot carry out (no such sensor, USART or baud; a bad
  // regular expression; a time beyond what the board can run), before anything has run.
  // Its progress is book.progress[progress()].
  ScriptRunner(ScriptPort& board, Script script, ScriptBook& book);
  std::size_t progress() const { return progress_; }
  void start();  // runs the steps that are due now
  // What USART3 sends: each byte, then the line it ends (without CR LF).
  void serial_byte(std::uint8_t byte);
  void serial_line(const std::string& line);

 private:
  enum class State : std::uint8_t { Ready, Waiting, Delaying, WaitingSerial, ExpectingLines, Done, Failed };

  void on_time(Ticks now) override;
  void advance();
  bool begin(const Step& step);  // false when the step waits
  void apply(const Step& step);  // an instant step
  void check_line(const step::ExpectLines& expect, const std::string& line);
  void finish_step();
  void fail(std::string reason, bool by_fail_serial = false);
  std::vector<std::size_t> sensors(const SensorChoice& choice) const;
  void check(const Step& step) const;

  ScriptPort& board_;
  const Script script_;
  ScriptBook& book_;
  std::vector<std::unique_ptr<LinePattern>> patterns_;  // per step, for those that match lines
  std::size_t next_ = 0;                                // the step under way or next
  std::size_t progress_ = 0;
  State state_ = State::Ready;
  std::string seen_;       // wait-serial: the end of what came since the step started
  unsigned lines_ok_ = 0;  // expect-lines: lines that matched
  std::string tail_;       // fail-serial: the end of the output so far
  std::size_t longest_fail_text_ = 0;
};

}  // namespace board
