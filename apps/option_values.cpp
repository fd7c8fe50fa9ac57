/*
 * Turns the text of option values into numbers, times, limits and scripts, and throws a UsageError
 * for text it refuses. Number parsers check the form first and the range second, so the casts to
 * narrower types lose nothing. Values with two parts are split at a separator, and the parts go to
 * the simpler parsers. The functions keep no state and can be called in any order.
 */
#include "apps/option_values.h"

#include <charconv>
#include <cstdio>
#include <sstream>

#include "board/io/sigrok_session.h"
#include "board/io/vcd.h"
#include "board/units.h"
#include "common/files.h"
#include "common/text.h"
#include "trace/srzip_reader.h"

namespace apps {

namespace {

constexpr board::Ticks kDefaultRxTime = board::ms(100);  // after the firmware has set its port up
constexpr double kMaxConversionScale = 1e6;
// 64 MiB, the most read_profile lets a temperature file bring into memory.
constexpr std::size_t kMaxProfileBytes = 64 << 20;

// A plain decimal number (common::plain_decimal), or nothing.
std::optional<double> plain_number(const std::string& text) {
  double value = 0;
  // from_chars by itself would also take forms such as "inf", "nan" or "1e5", so the form is
  // tested before it runs.
  if (!common::plain_decimal(text)) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: the error code reports a value out of range, the end pointer tells of
  // text left over after the number.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::uint64_t parse_count(const std::string& text, std::uint64_t max) {
  return common::parse_whole_number(text, 1, max, "a whole number");
}

double parse_decimal(const std::string& text, double min, double max, const std::string& unit) {
  const std::optional<double> value = plain_number(text);
  if (!value || *value < min || *value > max) {
    char range[64];
    // %g shortens large limits: 100 and 1e6 read " from 100 to 1e+06". Two such numbers fit well
    // within the 64 bytes.
    std::snprintf(range, sizeof range, " from %g to %g", min, max);
    throw UsageError(common::quoted(text) + " is not a number of " + unit + range);
  }
  return *value;
}

double parse_scale(const std::string& text) {
  const std::optional<double> value = plain_number(text);
  // Not done through parse_decimal, whose lower bound is inclusive: 0 must be refused here.
  // Written as !(x > 0), the test would refuse a NaN too.
  if (!value || !(*value > 0) || *value > kMaxConversionScale) {
    throw UsageError(common::quoted(text) + " is not a factor above 0 and at most 1000000");
  }
  return *value;
}

std::uint16_t parse_port(const std::string& text) {
  return static_cast<std::uint16_t>(common::parse_whole_number(text, 0, 65535, "a TCP port"));
}

int parse_exit_code(const std::string& text) {
  return static_cast<int>(common::parse_whole_number(text, 0, 255, "an exit code"));
}

board::Ticks parse_time(std::string_view text) {
  const board::Ticks at = board::parse_seconds(text);
  // The latest time itself is refused as well. Values read by board::parse_seconds directly, such
  // as the duration of a short, do not meet this bound.
  if (at >= board::kLatestTime)
    throw UsageError("time " + common::quoted(text) + ": later than the board can run (" +
                     board::seconds_text(board::kLatestTime) + ")");
  return at;
}

std::uint64_t parse_samplerate(const std::string& text) {
  const std::uint64_t hz = trace::parse_samplerate(text);
  // Zero is the reader's sign for text it could not read. A rate that reads well may still be one
  // the session cannot have, which the next check explains in its own words.
  if (hz == 0) throw UsageError(common::quoted(text) + " is not a sample rate (4MHz, 500kHz, 1000000)");
  const std::string problem = board::samplerate_problem(hz);
  if (!problem.empty()) throw UsageError(common::quoted(text) + ": " + problem);
  return hz;
}

std::uint64_t parse_vcd_timescale(const std::string& text) {
  for (const std::uint64_t ns : board::kVcdTimescalesNs) {
    std::string spaced = board::timescale_text(ns), joined = spaced;
    // Makes "1ns" from "1 ns", so both spellings match. The erase needs a space to be there: at
    // npos it would throw.
    joined.erase(joined.find(' '), 1);
    if (text == spaced || text == joined) return ns;
  }
  throw UsageError(common::quoted(text) + " is not a timescale: 1ns, 10ns, 100ns or 1us");
}

std::optional<bool> reference_engine(std::string_view name) {
  if (name == "fast") return false;
  if (name == "reference") return true;
  return std::nullopt;
}

bool parse_engine(const std::string& text) {
  if (const std::optional<bool> reference = reference_engine(text)) return *reference;
  throw UsageError("--engine: " + common::quoted(text) + " is neither fast nor reference");
}

bool names_timing(std::string_view sensor) {
  for (auto slash = sensor.find('/'); slash != std::string_view::npos; slash = sensor.find('/', slash + 1)) {
    // Takes the text between this slash and the next. After the last slash the count becomes huge
    // and substr cuts it at the end. For "F:R/parasite/latest" the first piece is passed over and
    // the second returns true.
    const std::string_view option = sensor.substr(slash + 1, sensor.find('/', slash + 1) - slash - 1);
    if (option != "parasite") return true;
  }
  return false;
}

board::SerialInput parse_rx(const std::string& text) {
  board::SerialInput input{kDefaultRxTime, {}};
  std::string_view bytes = text;
  // The last '@' separates the time, so "a@b@2" sends "a@b" at 2 s. Unescaping comes after the
  // split, which is why \x40 can stand for an '@' in the text.
  if (auto at = bytes.rfind('@'); at != std::string_view::npos) {
    input.at = parse_time(bytes.substr(at + 1));
    bytes = bytes.substr(0, at);
  }
  input.bytes = unescape(bytes);
  // Catches "@2" and an empty value, which would schedule nothing.
  if (input.bytes.empty()) throw UsageError("no bytes to send");
  return input;
}

board::LineHeldLow parse_short(const std::string& text) {
  std::string_view value = text;
  auto colon = value.find(':');
  // Without a colon, substr(0, npos) is the whole text and the duration keeps its default.
  board::LineHeldLow held{parse_time(value.substr(0, colon))};
  if (colon != std::string_view::npos) held.duration = board::parse_seconds(value.substr(colon + 1));
  return held;
}

board::ResetAt parse_power_cycle(const std::string& text) {
  std::string_view value = text;
  auto colon = value.find(':');
  // The `true` tells a power cycle from the plain reset of --reset-at, which goes into the same
  // list with a time alone.
  board::ResetAt cycle{parse_time(value.substr(0, colon)), true, board::kDefaultPowerOff};
  if (colon != std::string_view::npos) cycle.power_off = parse_time(value.substr(colon + 1));
  return cycle;
}

analysis::FunctionLimit parse_function_limit(const std::string& text) {
  // The last '=' splits, so a name may contain the sign: "operator===100" gives "operator==" and
  // 100.
  const auto equals = text.rfind('=');
  if (equals == std::string::npos || equals == 0)
    throw UsageError(common::quoted(text) + " is not FUNCTION=CYCLES");
  return {text.substr(0, equals), parse_count(text.substr(equals + 1), std::uint64_t{1} << 40)};
}

std::vector<board::TemperaturePoint> read_profile(const std::string& path) {
  try {
    std::istringstream csv(common::read_bounded(path, kMaxProfileBytes));
    return board::parse_temperature_profile(csv);
  } catch (const board::ScenarioError& e) {
    // A message that opens with a quote is left as it is; otherwise the path is put before it.
    throw UsageError(std::string("--temp-profile: ") +
                     (e.what()[0] == '"' ? "" : common::quoted_path(path) + ": ") + e.what());
  }
}

board::Script expect_text(const std::string& text) {
  board::Script script;
  script.name = "--expect-text " + common::quoted(text);
  script.steps.emplace_back().action = board::step::WaitSerial{text, false, board::kNever};
  script.ends_run = true;
  return script;
}

board::Script fail_text(const std::string& text) {
  board::Script script;
  script.name = "--fail-text " + common::quoted(text);
  // Adds no step and does not set ends_run: the script just names text that must not appear.
  script.fail_serial.push_back(text);
  return script;
}

std::string unescape(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    // Steps onto the character after the backslash; '\0' stands for the end of the text and is
    // reported below.
    char kind = i + 1 < text.size() ? text[++i] : '\0';
    switch (kind) {
      case 'r': bytes += '\r'; break;
      case 'n': bytes += '\n'; break;
      case 't': bytes += '\t'; break;
      case '\\': bytes += '\\'; break;
      case 'x': {
        unsigned value = 0;
        std::string_view digits = text.substr(i + 1, 2);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        // All three tests count: "\x4" has too few digits, "\xg1" does not parse, and "\x4g" stops
        // after one digit.
        if (digits.size() != 2 || error != std::errc() || end != digits.data() + 2) {
          throw UsageError("\\x needs two hex digits");
        }
        bytes += static_cast<char>(value);
        // Skips the two digits; the loop's own step then leaves the last one.
        i += 2;
        break;
      }
      default:
        throw UsageError(kind == '\0' ? "a lone \\ at the end" : std::string("unknown escape \\") + kind);
    }
  }
  return bytes;
}

}  // namespace apps
