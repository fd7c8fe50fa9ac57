#include "apps/run_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <sstream>

#include "apps/scenario_file.h"
#include "board/units.h"
#include "common/files.h"

namespace apps {

namespace {

constexpr board::Ticks kDefaultRxTime = board::ms(100);  // after the firmware has set its port up
constexpr double kMaxConversionScale = 1e6;
constexpr std::size_t kMaxProfileBytes = 64 << 20;

// What the options say before it is turned into a scenario (sensor options combine in any order).
struct Draft {
  RunOptions options;
  std::vector<board::SensorSpec> sensors;
  std::vector<bool> sensor_has_temperature;
  bool no_sensor = false;
  std::string temperature_profile;
  bool stuck_conversion = false;
  std::vector<bool> sensor_has_timing;
  std::optional<board::SensorTiming> sensor_timing;
  bool realtime = false;
  bool fast = false;

  void add_sensor(board::SensorSpec sensor, bool has_temperature, bool has_timing) {
    sensors.push_back(std::move(sensor));
    sensor_has_temperature.push_back(has_temperature);
    sensor_has_timing.push_back(has_timing);
  }
};

// Each row is one option. Rows marked `board` are board settings: a scenario file's `board:` section takes
// them too, under the option's name without its dashes (a flag as `true`), so a new board setting is one
// row here.
struct Option {
  std::string_view name;
  std::string_view value;  // empty: a flag
  std::string_view help;
  std::function<void(Draft&, const std::string&)> apply;
  bool board = false;
  bool limit = false;       // a scenario file's `limits:` section takes it too
  bool repeatable = false;  // otherwise a value option given twice on the command line is refused
};

std::uint64_t parse_count(const std::string& text, std::uint64_t max) {
  return common::parse_whole_number(text, 1, max, "a whole number");
}

// A plain decimal number (common::plain_decimal), or nothing.
std::optional<double> plain_number(const std::string& text) {
  double value = 0;
  if (!common::plain_decimal(text)) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

double parse_scale(const std::string& text) {
  const std::optional<double> value = plain_number(text);
  if (!value || !(*value > 0) || *value > kMaxConversionScale) {
    throw UsageError(common::quoted(text) + " is not a factor above 0 and at most 1000000");
  }
  return *value;
}

// A plain decimal number from `min` to `max`, in `unit`.
double parse_decimal(const std::string& text, double min, double max, const std::string& unit) {
  const std::optional<double> value = plain_number(text);
  if (!value || *value < min || *value > max) {
    char range[64];
    std::snprintf(range, sizeof range, " from %g to %g", min, max);
    throw UsageError(common::quoted(text) + " is not a number of " + unit + range);
  }
  return *value;
}

// Whether a --sensor value names its own timing (an /OPTION other than parasite).
bool names_timing(std::string_view sensor) {
  for (auto slash = sensor.find('/'); slash != std::string_view::npos; slash = sensor.find('/', slash + 1)) {
    const std::string_view option = sensor.substr(slash + 1, sensor.find('/', slash + 1) - slash - 1);
    if (option != "parasite") return true;
  }
  return false;
}

std::uint16_t parse_port(const std::string& text) {
  return static_cast<std::uint16_t>(common::parse_whole_number(text, 0, 65535, "a TCP port"));
}

board::Ticks parse_time(std::string_view text) {
  const board::Ticks at = board::parse_seconds(text);
  if (at >= board::kLatestTime)
    throw UsageError("time " + common::quoted(text) + ": later than the board can run (" +
                     board::seconds_text(board::kLatestTime) + ")");
  return at;
}

bool parse_engine(const std::string& text) {
  if (text == "fast") return false;
  if (text == "reference") return true;
  throw UsageError("--engine: " + common::quoted(text) + " is neither fast nor reference");
}

int parse_exit_code(const std::string& text) {
  return static_cast<int>(common::parse_whole_number(text, 0, 255, "an exit code"));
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
  script.fail_serial.push_back(text);
  return script;
}

void apply_scenario(Draft& draft, const std::string& path);

board::SerialInput parse_rx(const std::string& text) {
  board::SerialInput input{kDefaultRxTime, {}};
  std::string_view bytes = text;
  if (auto at = bytes.rfind('@'); at != std::string_view::npos) {
    input.at = parse_time(bytes.substr(at + 1));
    bytes = bytes.substr(0, at);
  }
  input.bytes = unescape(bytes);
  if (input.bytes.empty()) throw UsageError("no bytes to send");
  return input;
}

analysis::FunctionLimit parse_function_limit(const std::string& text) {
  const auto equals = text.rfind('=');
  if (equals == std::string::npos || equals == 0)
    throw UsageError(common::quoted(text) + " is not FUNCTION=CYCLES");
  return {text.substr(0, equals), parse_count(text.substr(equals + 1), std::uint64_t{1} << 40)};
}

board::LineHeldLow parse_short(const std::string& text) {
  std::string_view value = text;
  auto colon = value.find(':');
  board::LineHeldLow held{parse_time(value.substr(0, colon))};
  if (colon != std::string_view::npos) held.duration = board::parse_seconds(value.substr(colon + 1));
  return held;
}

const std::vector<Option>& option_table() {
  static const std::vector<Option> table = {
      {"--image", "PATH", "the firmware image to run (default: the image this build made)",
       [](Draft& d, const std::string& v) { d.options.image = v; }},
      {"--sensor", "FAMILY:ROMCODE[@TEMP][/OPTION]...",
       "a sensor on the bus (ds18b20, ds1822, ds18s20; TEMP in degrees C, default 21.5); repeatable. "
       "OPTION: a timing as for --sensor-timing, or parasite (powered from the line: it converts only under "
       "a strong pull-up, and answers Read Power Supply with 0). "
       "Default: one ds1822:220E6D33000000BB drifting slowly between 21 and 22 C",
       [](Draft& d, const std::string& v) {
         d.add_sensor(board::parse_sensor(v), v.find('@') != std::string::npos, names_timing(v));
       },
       true, false, true},
      {"--sensor-timing", "TIMING",
       "where the sensors without a timing of their own answer in the published windows: earliest, typical "
       "(default) or latest, then optionally KEY=MICROSECONDS items, comma-separated: pdhigh (presence wait, "
       "15-60), pdlow (presence pulse, 60-240), sample (write slot sampling point, 15-60), hold (a 0 sent "
       "held after the fall, 15-60). Example: earliest,hold=20",
       [](Draft& d, const std::string& v) { d.sensor_timing = board::parse_sensor_timing(v); }, true},
      {"--temp-profile", "FILE",
       "temperatures over time for the sensors without @TEMP: CSV lines \"seconds,celsius\", linear between "
       "points",
       [](Draft& d, const std::string& v) { d.temperature_profile = v; }, true},
      {"--no-sensor", "", "nothing on the bus", [](Draft& d, const std::string&) { d.no_sensor = true; },
       true},
      {"--detach-at", "S", "detach the sensors at S seconds; repeatable",
       [](Draft& d, const std::string& v) {
         d.options.scenario.presence_changes.push_back({parse_time(v), false});
       },
       false, false, true},
      {"--attach-at", "S", "attach the sensors (again) at S seconds; repeatable",
       [](Draft& d, const std::string& v) {
         d.options.scenario.presence_changes.push_back({parse_time(v), true});
       },
       false, false, true},
      {"--short-at", "S[:DURATION]",
       "hold the 1-Wire line low from S seconds, for DURATION or for good; repeatable",
       [](Draft& d, const std::string& v) { d.options.scenario.line_held_low.push_back(parse_short(v)); },
       false, false, true},
      {"--flip-bit-at", "SLOT", "invert the bit of 1-Wire slot SLOT (counted from 1); repeatable",
       [](Draft& d, const std::string& v) {
         d.options.scenario.flipped_slots.push_back(
             parse_count(v, std::numeric_limits<std::uint64_t>::max()));
       },
       false, false, true},
      {"--stuck-conversion", "", "the sensors never finish a temperature conversion",
       [](Draft& d, const std::string&) { d.stuck_conversion = true; }, true},
      {"--no-crystal", "", "the 8 MHz crystal does not start",
       [](Draft& d, const std::string&) { d.options.scenario.crystal = false; }, true},
      {"--crystal-startup", "MS", "the crystal is ready MS milliseconds after it is switched on (default 2)",
       [](Draft& d, const std::string& v) {
         d.options.scenario.crystal_startup = static_cast<board::Ticks>(
             std::llround(parse_decimal(v, 0, 10000, "milliseconds") * static_cast<double>(board::ms(1))));
       },
       true},
      {"--pullup", "OHMS", "the 1-Wire line's pull-up resistor (default 4700)",
       [](Draft& d, const std::string& v) {
         d.options.scenario.pullup_ohms = parse_decimal(v, 100, 1e6, "ohms");
       },
       true},
      {"--bus-capacitance", "PF",
       "the 1-Wire line's capacitance in picofarads, cable and devices (default 100, a short cable); with "
       "the pull-up it sets the line's rise to the 2.2 V threshold, R C ln 3",
       [](Draft& d, const std::string& v) {
         d.options.scenario.bus_capacitance_farads = parse_decimal(v, 0, 100000, "picofarads") * 1e-12;
       },
       true},
      {"--rx", "TEXT[@S]",
       "bytes arriving on USART3 RX at S seconds (default 0.1); escapes \\r \\n \\t \\\\ \\xHH, write @ as "
       "\\x40; repeatable",
       [](Draft& d, const std::string& v) { d.options.scenario.serial_input.push_back(parse_rx(v)); }, false,
       false, true},
      {"--conversion-scale", "X", "multiply the sensors' conversion and copy times by X (default 1)",
       [](Draft& d, const std::string& v) { d.options.scenario.conversion_scale = parse_scale(v); }, true},
      {"--lines", "N", "stop after N lines on USART3 (default: no limit)",
       [](Draft& d, const std::string& v) {
         d.options.lines = static_cast<unsigned>(parse_count(v, 1u << 30));
       }},
      {"--duration", "S", "stop after S virtual seconds (default: no limit)",
       [](Draft& d, const std::string& v) { d.options.duration = board::parse_seconds(v); }},
      {"--scenario", "FILE",
       "run the scenario file FILE (YAML: board set-up, steps, expectations); it ends the run when its steps "
       "are done. Its board section comes first, the other options add to it",
       [](Draft& d, const std::string& v) {
         d.options.scenario_file = v;
         apply_scenario(d, v);
       }},
      {"--expect-text", "TEXT",
       "end the run (exit 0) once USART3 has sent TEXT (each TEXT given); repeatable",
       [](Draft& d, const std::string& v) { d.options.scripts.push_back(expect_text(v)); }, false, false,
       true},
      {"--fail-text", "TEXT", "fail the run (exit 1) if USART3 ever sends TEXT; repeatable",
       [](Draft& d, const std::string& v) { d.options.scripts.push_back(fail_text(v)); }, false, false, true},
      {"--timeout", "S", "stop after S virtual seconds with --timeout-exit-code if the run has not ended",
       [](Draft& d, const std::string& v) { d.options.timeout = board::parse_seconds(v); }},
      {"--timeout-exit-code", "N", "the exit code of a run that reaches --timeout (default 1)",
       [](Draft& d, const std::string& v) { d.options.timeout_exit_code = parse_exit_code(v); }},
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
      {"--vcd", "FILE",
       "record the 1-Wire line and USART3 TX/RX as a waveform (VCD, 1 ns; some 420 KB a virtual second)",
       [](Draft& d, const std::string& v) { d.options.vcd = v; }},
      {"--vcd-from", "S",
       "with --vcd: record from S virtual seconds on (the levels then, and every change after)",
       [](Draft& d, const std::string& v) { d.options.vcd_window.from = parse_time(v); }, true},
      {"--vcd-to", "S", "with --vcd: record up to S virtual seconds",
       [](Draft& d, const std::string& v) { d.options.vcd_window.to = parse_time(v); }, true},
      {"--serial-log", "FILE", "also write the bytes USART3 sends to FILE, as sent",
       [](Draft& d, const std::string& v) { d.options.serial_log = v; }},
      {"--junit", "FILE", "write a JUnit XML report of the run's expectations to FILE",
       [](Draft& d, const std::string& v) { d.options.junit = v; }},
      {"--engine", "fast|reference",
       "fast (the default) skips idle loops and waits on the timer tick; reference runs every tick and "
       "instruction: the same output, slower",
       [](Draft& d, const std::string& v) { d.options.reference = parse_engine(v); }},
      {"--report", "FILE.html",
       "on exit, write tempnode-trace's report page of the run: the 1-Wire bus against the sensors' windows, "
       "its transactions and timing diagram, USART3's lines against the readings (the exit code is the "
       "run's)",
       [](Draft& d, const std::string& v) { d.options.report = v; }},
      {"--stats", "",
       "on exit, report times, counts and the speed on stderr; tempnode-emu adds the run metrics: interrupt "
       "load per handler (over the run and its busiest millisecond), the worst latency from an interrupt's "
       "request to its handler, the longest stretch with interrupts masked, the deepest stack and the cycles "
       "per reading",
       [](Draft& d, const std::string&) { d.options.stats = true; }},
      {"--stats-json", "FILE", "on exit, write what --stats reports to FILE as JSON",
       [](Draft& d, const std::string& v) { d.options.stats_json = v; }},
      {"--coverage", "FILE",
       "write the lines, functions and branches of the image's sources that the run executed to FILE (an "
       "lcov "
       "tracefile, from the image's debug information)",
       [](Draft& d, const std::string& v) { d.options.coverage = v; }},
      {"--profile", "FILE",
       "write the run's cycles per instruction, line and function, with the calls, to FILE in callgrind's "
       "format (callgrind_annotate, KCachegrind); interrupt handlers are roots of their own",
       [](Draft& d, const std::string& v) { d.options.profile = v; }},
      {"--profile-folded", "FILE",
       "write the run's cycles per call stack to FILE as folded stacks (flame graphs)",
       [](Draft& d, const std::string& v) { d.options.profile_folded = v; }},
      {"--max-stack", "BYTES", "fail the run (exit 1) if the stack ever goes deeper than BYTES",
       [](Draft& d, const std::string& v) {
         d.options.limits.stack_bytes = static_cast<std::uint32_t>(parse_count(v, 1u << 20));
       },
       false, true},
      {"--max-interrupt-load", "PERCENT",
       "fail the run (exit 1) if the interrupt handlers together take more than PERCENT of the core in any "
       "millisecond",
       [](Draft& d, const std::string& v) {
         d.options.limits.interrupt_load = parse_decimal(v, 0, 100, "percent");
       },
       false, true},
      {"--max-latency", "US",
       "fail the run (exit 1) if an interrupt's handler ever starts more than US microseconds after its "
       "request",
       [](Draft& d, const std::string& v) {
         d.options.limits.latency = static_cast<board::Ticks>(std::llround(
             parse_decimal(v, 0, 1e6, "microseconds") * static_cast<double>(board::kTicksPerUs)));
       },
       false, true},
      {"--max-cycles", "FUNCTION=CYCLES",
       "fail the run (exit 1) if one call of FUNCTION (with what it calls; a handler: one run, entry and "
       "return "
       "included) takes more than CYCLES; repeatable",
       [](Draft& d, const std::string& v) {
         d.options.limits.function_cycles.push_back(parse_function_limit(v));
       },
       false, true, true},
      {"--gdb", "PORT",
       "serve the GDB remote protocol on 127.0.0.1:PORT (0: a free port, named on stderr); virtual time "
       "stands still while the core is halted",
       [](Draft& d, const std::string& v) { d.options.gdb_port = parse_port(v); }},
      {"--gdb-wait", "", "with --gdb: halt at the reset vector until a debugger lets the core run",
       [](Draft& d, const std::string&) { d.options.gdb_wait = true; }},
      {"--announce", "",
       "first say on stderr, in one line, what runs: the firmware, the sensors, the pacing, what ends it",
       [](Draft& d, const std::string&) { d.options.announce = true; }},
      {"--help", "", "this text", [](Draft& d, const std::string&) { d.options.help = true; }},
  };
  return table;
}

// The options only an emulated core has.
bool emulator_only(std::string_view name) {
  return name == "--image" || name == "--gdb" || name == "--gdb-wait" || name == "--coverage" ||
         name == "--profile" || name == "--profile-folded" || name.starts_with("--max-");
}

const Option* find_option(const Program& program, std::string_view name) {
  if (name == "-h") name = "--help";
  if (emulator_only(name) && !program.runs_image) return nullptr;
  for (const Option& option : option_table()) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// The board setting a scenario file's board section names `key`: the option "--KEY" of a board row.
const Option* find_board_setting(std::string_view key) {
  for (const Option& option : option_table()) {
    if (option.board && option.name.substr(2) == key) return &option;
  }
  return nullptr;
}

const Option* find_limit_option(std::string_view name) {
  for (const Option& option : option_table()) {
    if (option.limit && option.name.substr(2) == name) return &option;
  }
  return nullptr;
}

// A regular file only: a pipe or a device could block the run or never end.
std::vector<board::TemperaturePoint> read_profile(const std::string& path) {
  try {
    std::istringstream csv(common::read_bounded(path, kMaxProfileBytes));
    return board::parse_temperature_profile(csv);
  } catch (const board::ScenarioError& e) {
    throw UsageError(std::string("--temp-profile: ") +
                     (e.what()[0] == '"' ? "" : common::quoted(path) + ": ") + e.what());
  }
}

// A scenario file's setting through its option's row; what it refuses is told at `place`.
template <typename Apply>
void apply_at(const std::string& place, Apply apply) {
  try {
    apply();
  } catch (const board::ScenarioError& e) {
    throw UsageError(place + ": " + e.what());
  } catch (const UsageError& e) {
    throw UsageError(place + ": " + e.what());
  }
}

// The scenario's board section (its sensor maps as they are made, its other keys through the rows of the
// option table), its limits, then its steps; a relative --temp-profile is taken from the scenario file's
// folder.
void apply_scenario(Draft& draft, const std::string& path) {
  auto kind = [](std::string_view key) -> std::optional<bool> {
    const Option* setting = find_board_setting(key);
    if (setting == nullptr) return std::nullopt;
    return !setting->value.empty();
  };
  auto limit = [](std::string_view name) {
    return std::any_of(option_table().begin(), option_table().end(),
                       [&](const Option& o) { return o.limit && o.name.substr(2) == name; });
  };
  ScenarioFile file = load_scenario(path, kind, limit);
  for (const BoardSetting& setting : file.board) {
    if (setting.sensor) {
      draft.add_sensor(*setting.sensor, setting.sensor_has_temperature, false);
      continue;
    }
    std::string value = setting.value;
    if (setting.name == "temp-profile" && std::filesystem::path(value).is_relative())
      value = (std::filesystem::path(path).parent_path() / value).string();
    apply_at(setting.where + ": board: " + setting.name,
             [&] { find_board_setting(setting.name)->apply(draft, value); });
  }
  for (const LimitSetting& setting : file.limits) {
    apply_at(setting.where + ": limits: " + setting.name,
             [&] { find_limit_option(setting.name)->apply(draft, setting.value); });
    draft.options.scenario_limits = true;
  }
  draft.options.scripts.push_back(std::move(file.script));
}

// An output that names another output's file, or an input's, would overwrite it: refused before the run.
void refuse_shared_files(const RunOptions& options, const std::string& temperature_profile) {
  const std::pair<const char*, const std::string*> outputs[] = {
      {"--vcd", &options.vcd},
      {"--serial-log", &options.serial_log},
      {"--junit", &options.junit},
      {"--report", &options.report},
      {"--stats-json", &options.stats_json},
      {"--coverage", &options.coverage},
      {"--profile", &options.profile},
      {"--profile-folded", &options.profile_folded}};
  const std::pair<const char*, const std::string*> inputs[] = {{"--image", &options.image},
                                                               {"--scenario", &options.scenario_file},
                                                               {"--temp-profile", &temperature_profile}};
  auto refuse_same = [](const auto& output, const auto& other) {
    if (output.second->empty() || other.second->empty() || !common::same_file(*output.second, *other.second))
      return;
    throw UsageError(std::string(output.first) + " " + common::quoted(*output.second) + " and " +
                     other.first + " " + common::quoted(*other.second) + " are the same file");
  };
  for (std::size_t i = 0; i < std::size(outputs); ++i) {
    for (std::size_t j = i + 1; j < std::size(outputs); ++j) refuse_same(outputs[i], outputs[j]);
    for (const auto& input : inputs) refuse_same(outputs[i], input);
  }
}

RunOptions finish(Draft draft, const Program& program, bool stdout_is_terminal) {
  RunOptions& options = draft.options;
  if (draft.realtime && draft.fast) throw UsageError("--realtime and --fast exclude each other");
  if (options.gdb_wait && !options.gdb_port) throw UsageError("--gdb-wait needs --gdb PORT");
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
  if (draft.sensor_timing) {
    draft.sensor_has_timing.resize(draft.sensors.size(), false);
    for (std::size_t i = 0; i < draft.sensors.size(); ++i) {
      if (!draft.sensor_has_timing[i]) draft.sensors[i].timing = *draft.sensor_timing;
    }
  }
  options.scenario.sensors = std::move(draft.sensors);
  if (options.timeout_exit_code != 1 && !options.timeout)
    throw UsageError("--timeout-exit-code needs --timeout");
  if (options.vcd_window.to < options.vcd_window.from)
    throw UsageError("the waveform's window ends (--vcd-to " + board::seconds_text(options.vcd_window.to) +
                     ") before it starts (--vcd-from " + board::seconds_text(options.vcd_window.from) + ")");
  if (program.runs_image && options.image.empty()) options.image = program.default_image;
  refuse_shared_files(options, draft.temperature_profile);
  return options;
}

}  // namespace

RunOptions parse_run_options(const Program& program, const std::vector<std::string>& arguments,
                             bool stdout_is_terminal) {
  Draft draft;
  std::set<std::string, std::less<>> given;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    auto equals = argument.find('=');
    std::string name = argument.substr(0, equals);
    const Option* option = find_option(program, name);
    if (option == nullptr) throw UsageError("unknown option " + common::quoted(name) + " (see --help)");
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
    if (!option->value.empty() && value.empty()) throw UsageError(name + " needs a value, not an empty one");
    if (!option->value.empty() && !option->repeatable && !given.insert(std::string(option->name)).second)
      throw UsageError(std::string(option->name) + " given twice: it takes one value (see --help)");
    try {
      option->apply(draft, value);
    } catch (const board::ScenarioError& e) {
      throw UsageError(name + ": " + e.what());
    } catch (const UsageError& e) {
      throw UsageError(name + ": " + e.what());
    }
  }
  if ((given.count("--vcd-from") != 0 || given.count("--vcd-to") != 0) && draft.options.vcd.empty())
    throw UsageError("--vcd-from and --vcd-to need --vcd FILE");
  return finish(std::move(draft), program, stdout_is_terminal);
}

std::string usage(const Program& program) {
  std::string text = "usage: " + program.name + " [OPTION]...\n";
  text += program.runs_image ? "Runs the firmware image on an emulated Cortex-M4 and the simulated board.\n"
                             : "Runs the firmware, compiled for this computer, on the simulated board.\n";
  text +=
      "stdout carries the bytes the firmware sends on USART3, as sent; everything else goes to stderr.\n"
      "The run goes on until a scenario's steps are done, --expect-text, --lines, --duration, --timeout,\n"
      "Ctrl-C or SIGTERM. Exit codes: 0 done (every expectation met), 1 an expectation failed or an output\n"
      "could not be written, 2 bad option or scenario" +
      std::string(program.runs_image ? " (or a --gdb port in use)" : "") +
      ",\n3 the firmware faulted (or took an interrupt it has no handler for, or set too few flash wait "
      "states\n"
      "for its clock)" +
      std::string(program.runs_image ? ", 4 the image cannot be loaded" : "") +
      "; --timeout-exit-code for a run that reaches --timeout.\n\n";
  for (const Option& option : option_table()) {
    if (emulator_only(option.name) && !program.runs_image) continue;
    text += "  ";
    text += option.name;
    if (!option.value.empty()) {
      text += ' ';
      text += option.value;
    }
    text += "\n      ";
    text += option.help;
    if (option.board) text += " [scenario board key: " + std::string(option.name.substr(2)) + "]";
    if (option.limit) text += " [scenario limits key: " + std::string(option.name.substr(2)) + "]";
    text += '\n';
  }
  if (program.runs_image) text += "\nDefault image: " + program.default_image + "\n";
  return text;
}

namespace {

std::string sensor_text(const board::SensorSpec& sensor) {
  std::string text = board::family_name(sensor.family) + ":" + board::rom_text(sensor.rom);
  const auto [low, high] =
      std::minmax_element(sensor.temperature.begin(), sensor.temperature.end(),
                          [](const auto& a, const auto& b) { return a.celsius < b.celsius; });
  if (low == sensor.temperature.end()) return text;
  if (low->celsius == high->celsius) return text + " at " + common::decimal_text(low->celsius) + " C";
  return text + " between " + common::decimal_text(low->celsius) + " and " +
         common::decimal_text(high->celsius) + " C";
}

}  // namespace

std::string what_runs(const Program& program, const RunOptions& options) {
  std::string text = program.runs_image
                         ? "running " + common::quoted(options.image) + " on the emulated Cortex-M4"
                         : std::string("running the firmware built for this computer");
  const auto& sensors = options.scenario.sensors;
  text += sensors.empty() ? ", no sensor on the bus" : " with ";
  for (std::size_t i = 0; i < sensors.size(); ++i) text += (i == 0 ? "" : ", ") + sensor_text(sensors[i]);
  text += options.pacing == Pacing::Realtime ? ", paced to the wall clock" : ", as fast as it goes";
  if (!options.scenario_file.empty())
    text += ", until the steps of " + common::quoted(options.scenario_file) + " are done";
  if (options.lines)
    text += ", until " + std::to_string(*options.lines) + (*options.lines == 1 ? " line" : " lines");
  if (options.duration) text += ", for " + board::seconds_text(*options.duration) + " of virtual time";
  return text + "; Ctrl-C stops it";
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
