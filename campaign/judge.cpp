#include "campaign/judge.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "board/onewire/ds18x20.h"
#include "board/units.h"

namespace campaign {

using board::Ticks;

namespace {

// The temperatures in 1/16 degree that the sensors held between `from` and `to`.
struct Held {
  int low, high;
};
std::vector<Held> held(const board::Scenario& scenario, Ticks from, Ticks to) {
  std::vector<Held> result;
  for (const board::SensorSpec& s : scenario.sensors) {
    double lo = board::temperature_at(s.temperature, from), hi = lo;
    auto take = [&](Ticks t) {
      const double c = board::temperature_at(s.temperature, t);
      lo = std::min(lo, c);
      hi = std::max(hi, c);
    };
    take(to);
    for (const board::TemperaturePoint& p : s.temperature)
      if (p.at > from && p.at < to) take(p.at);
    result.push_back({board::quantise(lo), board::quantise(hi)});
  }
  return result;
}

// The firmware's text of a temperature (a sign, digits, a point and three decimals) or its "error".
bool whole_line(const std::string& text) {
  if (text == "error") return true;
  const std::size_t digits_from = text.starts_with('-') ? 1 : 0, point = text.find('.');
  if (point == std::string::npos || point == digits_from || text.size() != point + 4) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits_from),
                     text.begin() + static_cast<std::ptrdiff_t>(point), digit) &&
         std::all_of(text.begin() + static_cast<std::ptrdiff_t>(point) + 1, text.end(), digit);
}

// The line to judge, or nothing when a reset cut it: a framing error after its first byte (its first
// part ran into what came after the reset), or one before it and then no whole line (the line the
// firmware ends after a reset). A framing error before a whole line lost nothing of it.
std::optional<std::string> uncut(const std::string& text) {
  const bool lost_before = text.starts_with(kFramingMark);
  std::string rest = lost_before ? text.substr(1) : text;
  if (rest.find(kFramingMark) != std::string::npos || (lost_before && !whole_line(rest))) return std::nullopt;
  return rest;
}

std::optional<Ticks> first_reset(const board::Scenario& scenario) {
  std::optional<Ticks> first;
  for (const board::ResetAt& r : scenario.resets) first = std::min(first.value_or(r.at), r.at);
  return first;
}

// What the judge asks of a run with a reset of the chip: a whole line after it, the first of them a
// reading or the error value; after "error" at start-up, a true reading.
struct AfterReset {
  bool error_before = false, first_seen = false, reading = false;

  void line(const std::string& text, bool after, bool true_reading, Judged& j) {
    if (!after) {
      error_before = error_before || text == "error";
      return;
    }
    if (!first_seen && text == "error") {
      j.tally.other += 1;
      j.wrong_lines.push_back("(\"error\" after the reset)");
    }
    first_seen = true;
    reading = reading || true_reading;
  }
  void end(Judged& j) const {
    if (first_seen && (reading || !error_before)) return;
    j.tally.other += 1;
    j.wrong_lines.push_back(first_seen ? "(no reading after the reset that followed \"error\")"
                                       : "(no line after the reset)");
  }
};

}  // namespace

void Tally::add(const Tally& t) {
  runs += t.runs;
  lines += t.lines;
  true_readings += t.true_readings;
  errors += t.errors;
  no_device += t.no_device;
  cut += t.cut;
  wrong += t.wrong;
  other += t.other;
  missing += t.missing;
}

Judged judge(const Run& run, const Outcome& out) {
  Judged j;
  j.tally.runs = 1;
  const apps::RunOptions options = options_of(run);
  const unsigned expected = options.lines.value_or(kMaxLines);
  if (!out.finished || out.fault) {
    j.tally.other += 1;
    j.wrong_lines.push_back(out.finished ? "(the firmware stopped)" : "(the run died)");
  }
  const std::optional<Ticks> reset = first_reset(options.scenario);
  AfterReset after_reset;
  Ticks from = 0;
  for (unsigned k = 0; k < out.lines; ++k) {
    const std::optional<std::string> line = uncut(std::string(out.text[k], strnlen(out.text[k], kLineText)));
    ++j.tally.lines;
    const Ticks to = out.at[k];
    bool true_reading = false;
    if (!line) {
      ++j.tally.cut;
      j.marks += 'c';
    } else if (*line == "-1000.000") {
      ++j.tally.errors;
      j.marks += 'e';
    } else if (*line == "error") {
      ++j.tally.no_device;  // no presence at start-up: the firmware's one message
      j.marks += 'm';
    } else {
      const std::string& text = *line;
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      const double sixteenths = value * 16;
      const long q = std::lround(sixteenths);
      if (!text.empty() && end != nullptr && *end == '\0' && std::fabs(sixteenths - q) < 0.02) {
        for (const Held& h : held(options.scenario, from, to))
          true_reading = true_reading || (q >= h.low && q <= h.high);
      }
      if (true_reading) {
        ++j.tally.true_readings;
        j.marks += 't';
      } else {
        ++j.tally.wrong;
        j.wrong_lines.push_back(text);
        j.marks += 'w';
      }
    }
    if (reset && line) after_reset.line(*line, to > *reset, true_reading, j);
    from = to;
  }
  if (reset) after_reset.end(j);
  if (out.lines < expected) {
    j.tally.missing += expected - out.lines;
    j.marks.append(expected - out.lines, '-');
  }
  return j;
}

}  // namespace campaign
