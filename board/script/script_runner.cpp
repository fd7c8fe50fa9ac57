/*
 * Checks a script's steps up front, then runs them one at a time as a state machine driven by two
 * sources: scheduler wake-ups and the bytes and lines of USART3. advance() starts steps until one
 * has to wait; a wake-up, a byte or a line then finishes that step and calls advance() again, or
 * fails the script. Failures, recent output and progress go into the ScriptBook that all scripts
 * on the board share. Patterns are bounded and compiled once, before anything runs.
 */
#include "board/script/script_runner.h"

#include <regex.h>

#include <algorithm>
#include <cmath>

#include "board/chip/serial_rate.h"
#include "board/script/pattern_bounds.h"
#include "board/script/scenario.h"
#include "board/units.h"
#include "common/text.h"

namespace board {

namespace {

// Adds without overflowing: a sum that would reach kNever becomes kNever, which the scheduler
// takes as no wake-up at all. A step without a timeout thus waits for good.
Ticks later(Ticks now, Ticks duration) { return duration >= kNever - now ? kNever : now + duration; }

// The regular expression a step matches lines with, if it has one.
std::unique_ptr<LinePattern> pattern_of(const StepAction& action) {
  if (const auto* wait = std::get_if<step::WaitSerial>(&action); wait && wait->regex)
    return std::make_unique<LinePattern>(wait->text, false);
  if (const auto* expect = std::get_if<step::ExpectLines>(&action); expect && !expect->celsius)
    return std::make_unique<LinePattern>(expect->pattern, true);
  return nullptr;
}

}  // namespace

// ---- the shared book -----------------------------------------------------------------------------

bool ScriptBook::byte(std::uint8_t value) {
  // CR is dropped wherever it comes, so lines ending in LF and in CR LF read the same.
  if (value == '\r') return false;
  if (value != '\n') {
    // Bytes past the limit are lost but the line still ends at its LF, which bounds both the
    // memory used and the length a pattern is matched against.
    if (line.size() < kLongestLine) line += static_cast<char>(value);
    return false;
  }
  lines.push_back(std::move(line));
  line.clear();
  // The new line goes in before the oldest goes out, so lines.back() is the one just ended when
  // this returns true.
  if (lines.size() > kLastLines) lines.pop_front();
  return true;
}

std::vector<std::string> ScriptBook::last_lines() const {
  std::vector<std::string> all(lines.begin(), lines.end());
  if (!line.empty()) all.push_back(line);
  return all;
}

// ---- patterns -----------------------------------------------------------------------------------

struct LinePattern::Compiled {
  regex_t regex;
};

LinePattern::LinePattern(const std::string& pattern, bool whole) : compiled_(std::make_unique<Compiled>()) {
  try {
    // Has to come before regcomp, whose time and memory are what the bounds limit.
    check_pattern_bounds(pattern);
  } catch (const ScenarioError& e) {
    throw ScenarioError("regular expression " + common::quoted(pattern) + ": " + e.what());
  }
  // The group keeps the anchors around the whole pattern: a|b becomes ^(a|b)$, where ^a|b$ would
  // also accept "ax".
  const std::string text = whole ? "^(" + pattern + ")$" : pattern;
  if (const int error = regcomp(&compiled_->regex, text.c_str(), REG_EXTENDED | REG_NOSUB); error != 0) {
    char why[128];
    regerror(error, &compiled_->regex, why, sizeof why);
    // Throwing from the constructor means the destructor does not run, so regfree is called only
    // on an expression that compiled.
    throw ScenarioError("regular expression " + common::quoted(pattern) + ": " + why);
  }
}

LinePattern::~LinePattern() { regfree(&compiled_->regex); }

bool LinePattern::matches(std::string_view text) const {
  // With REG_STARTEND the span gives the range to search, so the text needs no terminating NUL and
  // may contain one.
  regmatch_t span{0, static_cast<regoff_t>(text.size())};
  return regexec(&compiled_->regex, text.data(), 1, &span, REG_STARTEND) == 0;
}

// ---- the runner ----------------------------------------------------------------------------------

ScriptRunner::ScriptRunner(ScriptPort& board, Script script, ScriptBook& book)
    : board_(board), script_(std::move(script)), book_(book) {
  for (const Step& step : script_.steps) {
    try {
      check(step);
      // One entry per step, null for steps without a pattern, so patterns_ and script_.steps share
      // the index next_.
      patterns_.push_back(pattern_of(step.action));
    } catch (const ScenarioError& e) {
      const std::string where = step.source.text();
      throw ScenarioError((where.empty() ? "" : where + ": ") + step_name(step.action) + ": " + e.what());
    }
  }
  for (const std::string& text : script_.fail_serial)
    longest_fail_text_ = std::max(longest_fail_text_, text.size());
  // The book is touched only once every step has passed, so a script that is refused leaves no
  // trace in it.
  if (script_.ends_run) ++book_.unfinished;
  // Kept as an index, not a reference, because the vector may move its elements when another
  // script adds its own.
  progress_ = book_.progress.size();
  book_.progress.emplace_back();
}

void ScriptRunner::check(const Step& step) const {
  if (step.at && *step.at >= kLatestTime)
    throw ScenarioError("at " + seconds_text(*step.at) + ": later than the board can run");
  std::visit(
      [&](const auto& action) {
        using Action = std::decay_t<decltype(action)>;
        if constexpr (requires { action.sensors; }) {
          // Called only for its exceptions; the list is worked out again when the step runs.
          sensors(action.sensors);
        } else if constexpr (std::is_same_v<Action, step::WriteSerial>) {
          if (action.usart != 1 && action.usart != 2 && action.usart != 3 && action.usart != 6)
            throw ScenarioError("USART" + std::to_string(action.usart) +
                                ": the board's serial ports are USART1, USART2, USART3 and USART6");
          if (action.baud == 0 || action.baud > kMaxSerialBaud)
            throw ScenarioError(std::to_string(action.baud) + " baud: must be 1 to " +
                                std::to_string(kMaxSerialBaud));
        } else if constexpr (std::is_same_v<Action, step::ExpectPin>) {
          if (action.port < 'A' || action.port > 'D' || action.pin > 15)
            throw ScenarioError(std::string("no pin P") + action.port + std::to_string(action.pin));
        } else if constexpr (std::is_same_v<Action, step::Reset>) {
          if (action.power_off >= kLatestTime)
            throw ScenarioError("without power for " + seconds_text(action.power_off) +
                                ": longer than the board can run");
        }
      },
      step.action);
}

std::vector<std::size_t> ScriptRunner::sensors(const SensorChoice& choice) const {
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < board_.sensor_count(); ++i) {
    // A ROM code takes precedence over the index. A negative index picks every sensor here, and
    // the test below then refuses those under -1. With three sensors, 2 is the last valid index.
    const bool wanted = choice.rom ? board_.sensor(i).setup().rom == *choice.rom
                                   : choice.index < 0 || static_cast<std::size_t>(choice.index) == i;
    if (wanted) chosen.push_back(i);
  }
  if (choice.rom && chosen.empty())
    throw ScenarioError("no sensor on the board has ROM code " + rom_text(*choice.rom));
  if (!choice.rom && (choice.index < -1 || choice.index >= static_cast<int>(board_.sensor_count())))
    throw ScenarioError("names sensor " + std::to_string(choice.index) + ", but there are " +
                        std::to_string(board_.sensor_count()) + " sensors");
  return chosen;
}

void ScriptRunner::start() { advance(); }

// Runs steps back to back at the same virtual time until one waits, fails or is the last. A step
// whose time has already passed starts at once.
void ScriptRunner::advance() {
  while (state_ == State::Ready) {
    if (next_ == script_.steps.size()) {
      state_ = State::Done;
      // The run stops when the last script that counts itself here is done. A failed script never
      // gets here; fail() asks for the stop itself.
      if (script_.ends_run && --book_.unfinished == 0) board_.request_stop("the scenario's steps are done");
      return;
    }
    const Step& step = script_.steps[next_];
    if (step.at && *step.at > board_.scheduler().now()) {
      state_ = State::Waiting;
      // The wake-up only makes the state Ready again; the loop then looks at this same step anew
      // and finds its time has come.
      board_.scheduler().wake(*this, *step.at);
      return;
    }
    // When begin() returns false the state is no longer Ready, which ends the loop; otherwise the
    // same step would begin again.
    if (begin(step)) finish_step();
  }
}

void ScriptRunner::finish_step() {
  // Drops the step's timeout, which would otherwise go off during a later step and be taken for
  // that one's. Callers outside advance() must call advance() afterwards to go on.
  board_.scheduler().cancel(*this);
  ++next_;
  book_.progress[progress_].finished.push_back(board_.scheduler().now());
  state_ = State::Ready;
}

bool ScriptRunner::begin(const Step& step) {
  const Ticks now = board_.scheduler().now();
  if (const auto* delay = std::get_if<step::Delay>(&step.action)) {
    state_ = State::Delaying;
    // Even a delay of 0 goes through the scheduler, so the next step starts from a wake-up and not
    // from this call.
    board_.scheduler().wake(*this, later(now, delay->duration));
    return false;
  }
  if (const auto* wait = std::get_if<step::WaitSerial>(&step.action)) {
    state_ = State::WaitingSerial;
    // Output from before the step must not satisfy it, not even the first part of a text that
    // straddles its start.
    seen_.clear();
    board_.scheduler().wake(*this, later(now, wait->timeout));
    return false;
  }
  if (const auto* expect = std::get_if<step::ExpectLines>(&step.action)) {
    state_ = State::ExpectingLines;
    lines_ok_ = 0;
    board_.scheduler().wake(*this, later(now, expect->timeout));
    return false;
  }
  apply(step);
  // Of the instant steps only expect-pin can fail, and fail() has then set the state.
  return state_ != State::Failed;
}

void ScriptRunner::apply(const Step& step) {
  const Ticks now = board_.scheduler().now();
  std::visit(
      [&](const auto& action) {
        using Action = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<Action, step::WriteSerial>) {
          board_.send_serial(action.usart, action.bytes, action.baud);
        } else if constexpr (std::is_same_v<Action, step::SetTemperature>) {
          for (const std::size_t i : sensors(action.sensors)) {
            Ds18x20& sensor = board_.sensor(i);
            if (action.over == 0) {
              sensor.set_temperature({{now, action.celsius}});
            } else {
              // The ramp starts from each sensor's own temperature at this moment. From 20 degrees
              // at 5 s, going to 30 over 10 s gives the points (5 s, 20) and (15 s, 30).
              sensor.set_temperature({{now, temperature_at(sensor.temperature(), now)},
                                      {later(now, action.over), action.celsius}});
            }
          }
        } else if constexpr (std::is_same_v<Action, step::Presence>) {
          for (const std::size_t i : sensors(action.sensors))
            action.attached ? board_.sensor(i).attach() : board_.sensor(i).detach();
        } else if constexpr (std::is_same_v<Action, step::Short>) {
          board_.short_line(action.duration);
        } else if constexpr (std::is_same_v<Action, step::FlipBit>) {
          // `after` counts the next slot as 1, hence the subtraction: with next_slot() at 41,
          // `after` 3 flips slot 43.
          board_.flip_slot(action.slot != 0 ? action.slot : board_.next_slot() + action.after - 1);
        } else if constexpr (std::is_same_v<Action, step::StuckConversion>) {
          for (const std::size_t i : sensors(action.sensors))
            board_.sensor(i).set_stuck_conversion(action.on);
        } else if constexpr (std::is_same_v<Action, step::ExpectPin>) {
          // The level is read once, at this instant; the step does not wait for the pin to change.
          const bool high = board_.pin_level(action.port, action.pin);
          if (high != action.high) {
            fail(std::string("P") + action.port + std::to_string(action.pin) + " is " +
                 (high ? "high" : "low") + ", expected " + (action.high ? "high" : "low"));
          }
        } else if constexpr (std::is_same_v<Action, step::Mark>) {
          board_.mark(action.name);
        } else if constexpr (std::is_same_v<Action, step::Reset>) {
          board_.reset(action.power_cycle ? ResetKind::PowerOn : ResetKind::Pin, action.power_off);
        }
      },
      step.action);
}

void ScriptRunner::on_time(Ticks) {
  // next_ is in range here: wake-ups are asked for only on behalf of the step at next_, and
  // finish_step() and fail() cancel them.
  const Step& step = script_.steps[next_];
  switch (state_) {
    case State::Waiting: state_ = State::Ready; break;
    case State::Delaying: finish_step(); break;
    case State::WaitingSerial: {
      const auto& wait = std::get<step::WaitSerial>(step.action);
      // For both serial waits the wake-up is the timeout, so reaching it is the failure.
      return fail("no " + std::string(wait.regex ? "line matching " : "") + common::quoted(wait.text) +
                  " within " + seconds_text(wait.timeout));
    }
    case State::ExpectingLines: {
      const auto& expect = std::get<step::ExpectLines>(step.action);
      return fail(std::to_string(lines_ok_) + " of " + std::to_string(expect.count) + " lines within " +
                  seconds_text(expect.timeout));
    }
    default: return;
  }
  advance();
}

void ScriptRunner::serial_byte(std::uint8_t byte) {
  // Forbidden texts are looked for in every state but Failed, so also after the script's own steps
  // are done.
  if (longest_fail_text_ != 0 && state_ != State::Failed) {
    tail_ += static_cast<char>(byte);
    for (const std::string& text : script_.fail_serial) {
      // An empty text would match after any byte, so it is skipped. Returning here lets a
      // forbidden text win over a wait that the same byte would have satisfied.
      if (!text.empty() && tail_.ends_with(text)) return fail("USART3 sent " + common::quoted(text), true);
    }
    // A match needs at most the last longest_fail_text_ bytes. Trimming only at twice that length
    // saves moving the string on every byte: with a longest text of 4, it grows to 8 and is cut
    // back to 4.
    if (tail_.size() >= 2 * longest_fail_text_) tail_.erase(0, tail_.size() - longest_fail_text_);
  }
  if (state_ != State::WaitingSerial) return;
  const auto& wait = std::get<step::WaitSerial>(script_.steps[next_].action);
  // Regular expressions are left to serial_line(), which has the complete line.
  if (wait.regex || wait.text.empty()) return;
  seen_ += static_cast<char>(byte);
  if (seen_.ends_with(wait.text)) {
    // The step ends in the middle of a line. An expect-lines right after it gets that line, whole,
    // as its first: waiting for "OK" and then expecting lines starts with the line that holds
    // "OK".
    finish_step();
    return advance();
  }
  if (seen_.size() >= 2 * wait.text.size()) seen_.erase(0, seen_.size() - wait.text.size());
}

void ScriptRunner::serial_line(const std::string& line) {
  if (state_ == State::WaitingSerial) {
    if (patterns_[next_] && patterns_[next_]->matches(line)) {
      finish_step();
      advance();
    }
    // A line is used up by the step it ends; the step that begins next sees only the lines after
    // it.
    return;
  }
  if (state_ != State::ExpectingLines) return;
  const auto& expect = std::get<step::ExpectLines>(script_.steps[next_].action);
  check_line(expect, line);
  // check_line() reports through the state, and a line that failed must not be counted.
  if (state_ == State::Failed) return;
  if (++lines_ok_ == expect.count) {
    finish_step();
    advance();
  }
}

void ScriptRunner::check_line(const step::ExpectLines& expect, const std::string& line) {
  const std::string which = "line " + std::to_string(lines_ok_ + 1) + " " + common::quoted(line);
  if (!expect.celsius) {
    if (!patterns_[next_]->matches(line)) fail(which + " does not match " + common::quoted(expect.pattern));
    return;
  }
  double value = 0;
  try {
    value = parse_celsius(line);
  } catch (const ScenarioError&) {
    return fail(which + " is not a temperature");
  }
  // Written as a negated "within" so that a value that is not a number fails too. With 21.5
  // expected and a tolerance of 0.5, 22 passes and 22.1 does not.
  if (!(std::fabs(value - *expect.celsius) <= expect.tolerance))
    fail(which + " is not within " + common::decimal_text(expect.tolerance) + " of " +
         common::decimal_text(*expect.celsius));
}

void ScriptRunner::fail(std::string reason, bool by_fail_serial) {
  state_ = State::Failed;
  board_.scheduler().cancel(*this);
  // Only the first failure on the board is recorded and asks for the stop; a script that fails
  // later just ends.
  if (book_.failure) return;
  // A forbidden text belongs to no step, and next_ may already be past the last one, so the report
  // then names "fail-serial" and has no source.
  const Step* step = by_fail_serial || next_ == script_.steps.size() ? nullptr : &script_.steps[next_];
  book_.failure = ScriptFailure{script_.name,
                                step ? step_name(step->action) : "fail-serial",
                                step ? step->source : StepSource{},
                                board_.scheduler().now(),
                                std::move(reason),
                                book_.last_lines()};
  board_.request_stop("an expectation failed");
}

}  // namespace board
