#include "campaign/judge.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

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

}  // namespace

void Tally::add(const Tally& t) {
  runs += t.runs;
  lines += t.lines;
  true_readings += t.true_readings;
  errors += t.errors;
  no_device += t.no_device;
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
  Ticks from = 0;
  for (unsigned k = 0; k < out.lines; ++k) {
    const std::string text(out.text[k], strnlen(out.text[k], kLineText));
    ++j.tally.lines;
    const Ticks to = out.at[k];
    if (text == "-1000.000") {
      ++j.tally.errors;
      j.marks += 'e';
    } else if (text == "error") {
      ++j.tally.no_device;  // no presence at start-up: the firmware's one message
      j.marks += 'm';
    } else {
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      const double sixteenths = value * 16;
      const long q = std::lround(sixteenths);
      bool explained = false;
      if (!text.empty() && end != nullptr && *end == '\0' && std::fabs(sixteenths - q) < 0.02) {
        for (const Held& h : held(options.scenario, from, to))
          explained = explained || (q >= h.low && q <= h.high);
      }
      if (explained) {
        ++j.tally.true_readings;
        j.marks += 't';
      } else {
        ++j.tally.wrong;
        j.wrong_lines.push_back(text);
        j.marks += 'w';
      }
    }
    from = to;
  }
  if (out.lines < expected) {
    j.tally.missing += expected - out.lines;
    j.marks.append(expected - out.lines, '-');
  }
  return j;
}

}  // namespace campaign
