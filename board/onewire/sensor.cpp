/*
 * Turns text into sensor set-ups and refuses what the model could not honour, by throwing
 * InputError. parse_sensor splits a specification at its separators and hands each piece to its
 * own parser, while with_context puts the enclosing text in front of a nested error. Timings start
 * from a corner of the published windows and are then overridden key by key, each value checked
 * against its window. Temperature profiles are read separately, line by line from a stream, with
 * bounds on line length and line count.
 */
#include "board/onewire/sensor.h"

#include <algorithm>
#include <cstdio>

#include "board/onewire/line_facts.h"
#include "board/onewire/windows.h"
#include "board/units.h"
#include "common/text.h"

namespace board {

using common::InputError;

namespace {

std::string_view trim(std::string_view text) {
  // The carriage return is among the blanks so that files with CRLF line ends parse like those
  // with LF.
  constexpr std::string_view kBlanks = " \t\r";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The next line of `in` without its LF, read no further than `limit` characters; false at the end.
bool bounded_line(std::istream& in, std::string& line, std::size_t limit, const std::string& where) {
  line.clear();
  for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
    if (c == '\n') return true;
    // Tested before the character is added, so a line of exactly `limit` characters passes and
    // memory stays bounded even if the input has no LF at all.
    if (line.size() == limit)
      throw InputError(where + ": longer than " + std::to_string(limit) + " characters");
    line += static_cast<char>(c);
  }
  // A last line without an LF still counts. An empty line ended by an LF has returned true above,
  // so false means there is nothing left.
  return !line.empty();
}

// Prefixes a nested error with where it happened.
template <typename Parse>
auto with_context(const std::string& context, Parse parse) {
  try {
    return parse();
  } catch (const InputError& e) {
    throw InputError(context + ": " + e.what());
  }
}

}  // namespace

SensorSpec parse_sensor(std::string_view text) {
  const std::string what = "sensor " + common::quoted(text);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos)
    throw InputError(what + ": expected FAMILY:ROMCODE[@TEMP][/OPTION]...");
  // Both searches fall back to the end of the text, and `at` never lies beyond `slash`. An '@'
  // after the first '/' therefore belongs to an option, and without a temperature `at` equals
  // `slash`, which leaves the default temperature in place.
  const auto slash = std::min(text.find('/', colon), text.size());
  const auto at = std::min(text.find('@', colon), slash);
  SensorSpec sensor;
  sensor.family = with_context(what, [&] { return parse_family(text.substr(0, colon)); });
  sensor.rom = with_context(what, [&] { return parse_rom_code(text.substr(colon + 1, at - colon - 1)); });
  if (at != slash)
    sensor.temperature = {
        {0, with_context(what, [&] { return parse_sensor_celsius(text.substr(at + 1, slash - at - 1)); })}};
  // Each pass begins on a '/'. A trailing '/' yields an empty option, which parse_sensor_timing
  // refuses. A second timing option replaces the first entirely, because each is parsed from the
  // typical values.
  for (std::string_view rest = text.substr(slash); !rest.empty();) {
    rest.remove_prefix(1);
    const std::string_view option = rest.substr(0, rest.find('/'));
    rest.remove_prefix(option.size());
    if (option == "parasite") {
      sensor.parasite = true;
    } else {
      sensor.timing = with_context(what, [&] { return parse_sensor_timing(option); });
    }
  }
  with_context(what, [&] { check_family(sensor); });
  return sensor;
}

void check_family(const SensorSpec& sensor) {
  // The Family enumerators carry the family code as their value, so the cast gives the byte
  // expected at index 0.
  if (sensor.rom[0] != static_cast<std::uint8_t>(sensor.family))
    throw InputError("the ROM code's family byte is " + byte_hex(sensor.rom[0]) + ", but " +
                     family_name(sensor.family) + " is family " +
                     byte_hex(static_cast<std::uint8_t>(sensor.family)));
}

double parse_sensor_celsius(std::string_view text) {
  const double celsius = parse_celsius(text);
  if (celsius < kLowestCelsius || celsius > kHighestCelsius)
    throw InputError("temperature " + common::quoted(text) +
                     ": outside the sensors' range, -55 to +125 degrees C");
  return celsius;
}

SensorTiming sensor_timing(SlotTiming corner) {
  namespace w = onewire_windows;
  // Typical leaves the switch and takes its figures from the line's defaults; the two corners come
  // straight from the ends of the windows.
  switch (corner) {
    case SlotTiming::Earliest:
      return {us(w::kPresenceWait.low_us), us(w::kPresenceLow.low_us), us(w::kWriteSample.low_us),
              us(w::kRead0Hold.low_us) + 1};
    case SlotTiming::Latest:
      return {us(w::kPresenceWait.high_us), us(w::kPresenceLow.high_us), us(w::kWriteSample.high_us),
              us(w::kRead0Hold.high_us)};
    case SlotTiming::Typical: break;
  }
  namespace line = onewire_line;
  return {us(line::kTypicalPresenceWaitUs), us(line::kTypicalPresenceLowUs), us(line::kTypicalWriteSampleUs),
          us(line::kTypicalRead0HoldUs)};
}

SensorTiming parse_sensor_timing(std::string_view text) {
  const std::string what = "sensor timing " + common::quoted(text);
  struct Key {
    std::string_view name;
    // A pointer to member lets one lookup serve all four fields: the matching entry says where the
    // value is stored as well as its limits.
    Ticks SensorTiming::*field;
    Ticks min, max;
  };
  namespace w = onewire_windows;
  static constexpr auto key = [](std::string_view name, Ticks SensorTiming::*field, w::Window window) {
    return Key{name, field, us(window.low_us), us(window.high_us)};
  };
  static constexpr Key kKeys[] = {key("pdhigh", &SensorTiming::presence_wait, w::kPresenceWait),
                                  key("pdlow", &SensorTiming::presence_length, w::kPresenceLow),
                                  key("sample", &SensorTiming::write_sample, w::kWriteSample),
                                  key("hold", &SensorTiming::read0_hold, w::kRead0Hold)};
  SensorTiming timing = sensor_timing(SlotTiming::Typical);
  bool first = true;
  // One comma-separated item per pass. Only the first may be a corner, since a corner sets all
  // four fields and would wipe out keys given before it. "latest,hold=20" takes the latest figures
  // and then changes the hold alone.
  for (std::string_view rest = text;; first = false) {
    const std::string_view item = rest.substr(0, rest.find(','));
    const std::string name = common::lower_case(item.substr(0, item.find('=')));
    if (first && item.find('=') == std::string_view::npos &&
        (name == "earliest" || name == "typical" || name == "latest")) {
      timing = sensor_timing(name == "earliest" ? SlotTiming::Earliest
                             : name == "latest" ? SlotTiming::Latest
                                                : SlotTiming::Typical);
    } else {
      const Key* key =
          std::find_if(std::begin(kKeys), std::end(kKeys), [&](const Key& k) { return k.name == name; });
      if (key == std::end(kKeys) || item.find('=') == std::string_view::npos)
        throw InputError(what +
                         ": expected earliest, typical or latest, then KEY=MICROSECONDS items (pdhigh, "
                         "pdlow, sample, hold), separated by commas");
      const std::string_view value = item.substr(item.find('=') + 1);
      if (!common::plain_decimal(value))
        throw InputError(what + ": " + common::quoted(value) +
                         " is not a plain decimal number of microseconds");
      // parse_seconds is reused for microseconds: "30" is read as 30 s in ticks, and dividing by a
      // million, rounded to the nearest tick, leaves 30 µs. A value of more than 12 characters is
      // not converted but becomes kNever, which skips the rounding sum and then fails the range
      // check.
      const Ticks micros = value.size() > 12 ? kNever : parse_seconds(value);
      const Ticks ticks = micros == kNever ? kNever : (micros + 500'000) / 1'000'000;
      if (ticks < key->min || ticks > key->max)
        throw InputError(what + ": " + std::string(key->name) + " must lie from " +
                         std::to_string(key->min / kTicksPerUs) + " to " +
                         std::to_string(key->max / kTicksPerUs) + " µs");
      timing.*(key->field) = ticks;
    }
    // An item as long as the rest has no comma behind it and is the last. After a trailing comma
    // the rest is empty, so the next pass sees an empty item and throws.
    if (item.size() == rest.size()) return timing;
    rest.remove_prefix(item.size() + 1);
  }
}

std::vector<TemperaturePoint> parse_temperature_profile(std::istream& csv) {
  std::vector<TemperaturePoint> points;
  bool first_content = true;
  std::string line;
  for (std::uint64_t number = 1; bounded_line(csv, line, kMaxProfileLine, "line " + std::to_string(number));
       ++number) {
    if (number > kMaxProfileLines)
      throw InputError("temperature profile has more than " + std::to_string(kMaxProfileLines) + " lines");
    std::string_view content = line;
    // Without a '#' the find gives npos and the whole line is kept. Comment-only lines end up
    // empty and are skipped, though they still count towards the line limit.
    content = trim(content.substr(0, content.find('#')));
    if (content.empty()) continue;
    // Only the first line with content can be a header, and only if it holds no digit:
    // "seconds,celsius" is skipped there, but is an error further down.
    const bool header = first_content && std::none_of(content.begin(), content.end(), common::is_digit);
    first_content = false;
    if (header) continue;
    const std::string where = "line " + std::to_string(number);
    const auto comma = content.find(',');
    // Exactly one comma is required; a second would otherwise end up inside the temperature text.
    if (comma == std::string_view::npos || content.find(',', comma + 1) != std::string_view::npos)
      throw InputError(where + ": expected \"seconds,celsius\", got " + common::quoted(content));
    const TemperaturePoint point{
        with_context(where, [&] { return parse_seconds(trim(content.substr(0, comma))); }),
        with_context(where, [&] { return parse_sensor_celsius(trim(content.substr(comma + 1))); })};
    // Times must strictly increase, so two neighbouring points always span a nonzero time to
    // interpolate over.
    if (!points.empty() && point.at <= points.back().at)
      throw InputError(where + ": time " + common::quoted(trim(content.substr(0, comma))) +
                       " is not after the previous point's");
    points.push_back(point);
  }
  if (points.empty()) throw InputError("temperature profile has no points");
  return points;
}

}  // namespace board
