#include "apps/run_options.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>

namespace apps {

namespace {

constexpr board::Ticks kDefaultRxTime = board::ms(100);  // after the firmware has set its port up
constexpr double kMaxConversionScale = 1e6;

// What the options say before it is turned into a scenario (sensor options combine in any order).
struct Draft {
  RunOptions options;
  std::vector<board::SensorSpec> sensors;
  std::vector<bool> sensor_has_temperature;
  bool no_sensor = false;
  std::string temperature_profile;
  bool stuck_conversion = false;
  bool realtime = false;
  bool fast = false;
};

struct Option {
  std::string_view name;
  std::string_view value;  // empty: a flag
  std::string_view help;
  std::function<void(Draft&, const std::string&)> apply;
};

std::uint64_t parse_count(const std::string& text, std::uint64_t max) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > max) {
    throw UsageError("\"" + text + "\" is not a whole number from 1 to " + std::to_string(max));
  }
  return value;
}

double parse_scale(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || value <= 0 ||
      value > kMaxConversionScale) {
    throw UsageError("\"" + text + "\" is not a factor above 0 and at most 1000000");
  }
  return value;
}

board::SerialInput parse_rx(const std::string& text) {
  board::SerialInput input{kDefaultRxTime, {}};
  std::string_view bytes = text;
  if (auto at = bytes.rfind('@'); at != std::string_view::npos) {
    input.at = board::parse_seconds(bytes.substr(at + 1));
    bytes = bytes.substr(0, at);
  }
  input.bytes = unescape(bytes);
  if (input.bytes.empty()) throw UsageError("no bytes to send");
  return input;
}

board::LineHeldLow parse_short(const std::string& text) {
  std::string_view value = text;
  auto colon = value.find(':');
  board::LineHeldLow held{board::parse_seconds(value.substr(0, colon))};
  if (colon != std::string_view::npos) held.duration = board::parse_seconds(value.substr(colon + 1));
  return held;
}

const std::vector<Option>& option_table() {
  static const std::vector<Option> table = {
      {"--image", "PATH", "the firmware image to run (default: the image this build made)",
       [](Draft& d, const std::string& v) { d.options.image = v; }},
      {"--sensor", "FAMILY:ROMCODE[@TEMP]",
       "a sensor on the bus (ds18b20, ds1822, ds18s20; TEMP in degrees C, default 21.5); repeatable. "
       "Default: one ds1822:220E6D33000000BB drifting slowly between 21 and 22 C",
       [](Draft& d, const std::string& v) {
         d.sensors.push_back(board::parse_sensor(v));
         d.sensor_has_temperature.push_back(v.find('@') != std::string::npos);
       }},
      {"--temp-profile", "FILE",
       "temperatures over time for the sensors without @TEMP: CSV lines \"seconds,celsius\", linear between "
       "points",
       [](Draft& d, const std::string& v) { d.temperature_profile = v; }},
      {"--no-sensor", "", "nothing on the bus", [](Draft& d, const std::string&) { d.no_sensor = true; }},
      {"--detach-at", "S", "detach the sensors at S seconds; repeatable",
       [](Draft& d, const std::string& v) {
         d.options.scenario.presence_changes.push_back({board::parse_seconds(v), false});
       }},
      {"--attach-at", "S", "attach the sensors (again) at S seconds; repeatable",
       [](Draft& d, const std::string& v) {
         d.options.scenario.presence_changes.push_back({board::parse_seconds(v), true});
       }},
      {"--short-at", "S[:DURATION]", "hold the 1-Wire line low from S seconds, for DURATION or for good",
       [](Draft& d, const std::string& v) { d.options.scenario.line_held_low.push_back(parse_short(v)); }},
      {"--flip-bit-at", "SLOT", "invert the bit of 1-Wire slot SLOT (counted from 1); repeatable",
       [](Draft& d, const std::string& v) {
         d.options.scenario.flipped_slots.push_back(
             parse_count(v, std::numeric_limits<std::uint64_t>::max()));
       }},
      {"--stuck-conversion", "", "the sensors never finish a temperature conversion",
       [](Draft& d, const std::string&) { d.stuck_conversion = true; }},
      {"--no-crystal", "", "the 8 MHz crystal does not start",
       [](Draft& d, const std::string&) { d.options.scenario.crystal = false; }},
      {"--rx", "TEXT[@S]",
       "bytes arriving on USART3 RX at S seconds (default 0.1); escapes \\r \\n \\t \\\\ \\xHH, write @ as "
       "\\x40; repeatable",
       [](Draft& d, const std::string& v) { d.options.scenario.serial_input.push_back(parse_rx(v)); }},
      {"--conversion-scale", "X", "multiply the sensors' conversion and copy times by X (default 1)",
       [](Draft& d, const std::string& v) { d.options.scenario.conversion_scale = parse_scale(v); }},
      {"--lines", "N", "stop after N lines on USART3 (default: no limit)",
       [](Draft& d, const std::string& v) {
         d.options.lines = static_cast<unsigned>(parse_count(v, 1u << 30));
       }},
      {"--duration", "S", "stop after S virtual seconds (default: no limit)",
       [](Draft& d, const std::string& v) { d.options.duration = board::parse_seconds(v); }},
      {"--realtime", "", "pace virtual time to the wall clock (default when stdout is a terminal)",
       [](Draft& d, const std::string&) { d.realtime = true; }},
      {"--fast", "", "run as fast as possible (default when stdout is not a terminal)",
       [](Draft& d, const std::string&) { d.fast = true; }},
      {"--pty", "", "also put USART3 on a new pseudo-terminal (raw mode); its path goes to stderr",
       [](Draft& d, const std::string&) { d.options.pty = true; }},
      {"--pty-link", "PATH",
       "keep a symbolic link PATH to that pseudo-terminal while running (implies --pty)",
       [](Draft& d, const std::string& v) {
         d.options.pty = true;
         d.options.pty_link = v;
       }},
      {"--vcd", "FILE", "record the 1-Wire line and USART3 TX/RX as a waveform (VCD, 1 ns)",
       [](Draft& d, const std::string& v) { d.options.vcd = v; }},
      {"--stats", "", "on exit, report times, counts and the speed on stderr",
       [](Draft& d, const std::string&) { d.options.stats = true; }},
      {"--help", "", "this text", [](Draft& d, const std::string&) { d.options.help = true; }},
  };
  return table;
}

const Option* find_option(const Program& program, std::string_view name) {
  if (name == "-h") name = "--help";
  if (name == "--image" && !program.runs_image) return nullptr;
  for (const Option& option : option_table()) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

std::vector<board::TemperaturePoint> read_profile(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw UsageError("--temp-profile: " + path + ": cannot be opened");
  try {
    return board::parse_temperature_profile(file);
  } catch (const board::ScenarioError& e) {
    throw UsageError("--temp-profile: " + path + ": " + e.what());
  }
}

RunOptions finish(Draft draft, const Program& program, bool stdout_is_terminal) {
  RunOptions& options = draft.options;
  if (draft.realtime && draft.fast) throw UsageError("--realtime and --fast exclude each other");
  options.pacing = draft.realtime || (stdout_is_terminal && !draft.fast) ? Pacing::Realtime : Pacing::Fast;
  if (draft.no_sensor && !draft.sensors.empty())
    throw UsageError("--no-sensor and --sensor exclude each other");
  if (!draft.no_sensor && draft.sensors.empty()) {
    draft.sensors.push_back(default_sensor());
    draft.sensor_has_temperature.push_back(false);
  }
  if (!draft.temperature_profile.empty()) {
    auto profile = read_profile(draft.temperature_profile);
    for (std::size_t i = 0; i < draft.sensors.size(); ++i) {
      if (!draft.sensor_has_temperature[i]) draft.sensors[i].temperature = profile;
    }
  }
  for (board::SensorSpec& sensor : draft.sensors) sensor.stuck_conversion = draft.stuck_conversion;
  options.scenario.sensors = std::move(draft.sensors);
  if (program.runs_image && options.image.empty()) options.image = program.default_image;
  return options;
}

}  // namespace

RunOptions parse_run_options(const Program& program, const std::vector<std::string>& arguments,
                             bool stdout_is_terminal) {
  Draft draft;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    auto equals = argument.find('=');
    std::string name = argument.substr(0, equals);
    const Option* option = find_option(program, name);
    if (option == nullptr) throw UsageError("unknown option " + name + " (see --help)");
    std::string value;
    if (option->value.empty()) {
      if (equals != std::string::npos) throw UsageError(name + " takes no value");
    } else if (equals != std::string::npos) {
      value = argument.substr(equals + 1);
    } else if (i + 1 < arguments.size()) {
      value = arguments[++i];
    } else {
      throw UsageError(name + " needs a value: " + std::string(option->value));
    }
    try {
      option->apply(draft, value);
    } catch (const board::ScenarioError& e) {
      throw UsageError(name + ": " + e.what());
    } catch (const UsageError& e) {
      throw UsageError(name + ": " + e.what());
    }
  }
  return finish(std::move(draft), program, stdout_is_terminal);
}

std::string usage(const Program& program) {
  std::string text = "usage: " + program.name + " [OPTION]...\n";
  text += program.runs_image ? "Runs the firmware image on an emulated Cortex-M4 and the simulated board.\n"
                             : "Runs the firmware, compiled for this computer, on the simulated board.\n";
  text +=
      "stdout carries the bytes the firmware sends on USART3, as sent; everything else goes to stderr.\n"
      "The run goes on until --lines, --duration, Ctrl-C or SIGTERM. Exit codes: 0 done, 2 bad option,\n"
      "3 the firmware faulted (or took an interrupt it has no handler for, or set too few flash wait\n"
      "states for its clock)" +
      std::string(program.runs_image ? ", 4 the image cannot be loaded" : "") + ".\n\n";
  for (const Option& option : option_table()) {
    if (option.name == "--image" && !program.runs_image) continue;
    text += "  ";
    text += option.name;
    if (!option.value.empty()) {
      text += ' ';
      text += option.value;
    }
    text += "\n      ";
    text += option.help;
    text += '\n';
  }
  if (program.runs_image) text += "\nDefault image: " + program.default_image + "\n";
  return text;
}

board::SensorSpec default_sensor() {
  // A triangle of +-0.5 C around 21.5 C with a four-minute period, for a day; held after that.
  constexpr double kShape[] = {21.5, 22.0, 21.5, 21.0};
  constexpr unsigned kPointsPerDay = 24 * 60;
  board::SensorSpec sensor;
  sensor.family = board::Family::DS1822;
  sensor.rom = board::parse_rom_code("220E6D33000000BB");
  sensor.temperature.clear();
  for (unsigned minute = 0; minute <= kPointsPerDay; ++minute) {
    sensor.temperature.push_back({board::seconds(60) * minute, kShape[minute % 4]});
  }
  return sensor;
}

std::string unescape(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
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
        if (digits.size() != 2 || error != std::errc() || end != digits.data() + 2) {
          throw UsageError("\\x needs two hex digits");
        }
        bytes += static_cast<char>(value);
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
