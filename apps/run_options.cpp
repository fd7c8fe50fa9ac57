/*
 * Turns a command line into RunOptions, or throws a UsageError that says what is wrong with it.
 * The arguments are looked up in the option table one by one and applied to a Draft, which also
 * holds what must wait until the whole line is known. Checks that depend on whether an option was
 * named come right after that loop. finish() then settles conflicts and defaults and builds the
 * sensors, and last refuses shared files and native resets, which need the finished options.
 */
#include "apps/run_options.h"

#include <set>

#include "apps/option_table.h"
#include "apps/option_values.h"
#include "board/units.h"
#include "common/files.h"
#include "common/text.h"

namespace apps {

namespace {

// An output that names another output's file, or an input's, would overwrite it: refused before the run.
void refuse_shared_files(const RunOptions& options, const std::string& temperature_profile) {
  // Without --report the part name stays empty too, so refuse_same skips it instead of comparing a
  // bare ".part".
  const std::string report_part = options.report.empty() ? "" : options.report + ".part";
  const std::pair<const char*, const std::string*> outputs[] = {
      {"--report's page while written", &report_part},
      {"--vcd", &options.vcd},
      {"--sr", &options.sr},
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
  // An empty name is an option not given: without the two tests, a pair of unset outputs would go
  // to same_file.
  auto refuse_same = [](const auto& output, const auto& other) {
    if (output.second->empty() || other.second->empty() || !common::same_file(*output.second, *other.second))
      return;
    throw UsageError(std::string(output.first) + " " + common::quoted_path(*output.second) + " and " +
                     other.first + " " + common::quoted_path(*other.second) + " are the same file");
  };
  // Starting j at i + 1 compares a pair of outputs once and no output with itself. Inputs are not
  // compared with each other, as reading one file twice overwrites nothing.
  for (std::size_t i = 0; i < std::size(outputs); ++i) {
    for (std::size_t j = i + 1; j < std::size(outputs); ++j) refuse_same(outputs[i], outputs[j]);
    for (const auto& input : inputs) refuse_same(outputs[i], input);
  }
}

// A reset starts the firmware again from its start-up code, which initialises its statics anew: the native
// run cannot do that exactly to the firmware compiled into it, so it refuses a run that asks for one.
void refuse_native_resets(const Program& program, const RunOptions& options) {
  if (program.runs_image) return;
  std::string asked;
  // The scenario's own resets come before the scripts' steps, and the first one found is the one
  // the message names.
  if (!options.scenario.resets.empty())
    asked = options.scenario.resets.front().power_cycle ? "--power-cycle-at" : "--reset-at";
  for (const board::Script& script : options.scripts) {
    for (const board::Step& step : script.steps) {
      // Once `asked` is set the loops run on without changing it, so a later reset does not
      // replace the first.
      if (!asked.empty() || !std::holds_alternative<board::step::Reset>(step.action)) continue;
      const std::string where = step.source.text();
      asked = (where.empty() ? "" : where + ": ") + board::step_name(step.action);
    }
  }
  if (!asked.empty())
    throw UsageError(asked +
                     ": a reset starts the firmware again from its start-up code, which the native run "
                     "cannot do exactly (the firmware's statics are this program's); run the image with "
                     "tempnode-emu");
}

// Takes the draft by value and works on `options` as a reference into it. The order matters:
// sensors are completed before they move into the scenario, and the image is settled before the
// files are compared.
RunOptions finish(Draft draft, const Program& program, bool stdout_is_terminal) {
  RunOptions& options = draft.options;
  if (draft.realtime && draft.fast) throw UsageError("--realtime and --fast exclude each other");
  if (options.gdb_wait && !options.gdb_port) throw UsageError("--gdb-wait needs --gdb PORT");
  if (options.coverage_toolchain && options.coverage.empty())
    throw UsageError("--coverage-toolchain needs --coverage FILE");
  // With neither option given, a terminal gets real time and a pipe or file gets full speed.
  // --realtime holds for a pipe too, and --fast for a terminal.
  options.pacing = draft.realtime || (stdout_is_terminal && !draft.fast) ? Pacing::Realtime : Pacing::Fast;
  if (draft.no_sensor && !draft.sensors.empty())
    throw UsageError("--no-sensor and --sensor exclude each other");
  // The default sensor joins the list before the steps below, so that the stuck conversion and the
  // shared settings are applied to the list that has it.
  if (!draft.no_sensor && draft.sensors.empty()) {
    draft.add_sensor(default_sensor(), false, false);
  }
  if (!draft.temperature_profile.empty()) {
    auto profile = read_profile(draft.temperature_profile);
    // sensor_has_temperature runs parallel to sensors, by index. A sensor with a temperature of
    // its own keeps it; the profile fills in the others.
    for (std::size_t i = 0; i < draft.sensors.size(); ++i) {
      if (!draft.sensor_has_temperature[i]) draft.sensors[i].temperature = profile;
    }
  }
  for (board::SensorSpec& sensor : draft.sensors) sensor.stuck_conversion = draft.stuck_conversion;
  if (draft.sensor_timing) {
    for (std::size_t i = 0; i < draft.sensors.size(); ++i) {
      if (!draft.sensor_has_timing[i]) draft.sensors[i].timing = *draft.sensor_timing;
    }
  }
  // The list is moved from here, so whatever changes draft.sensors has to come earlier.
  options.scenario.sensors = std::move(draft.sensors);
  // The default of 1 counts as not given, so an explicit 1 passes without --timeout.
  if (options.timeout_exit_code != 1 && !options.timeout)
    throw UsageError("--timeout-exit-code needs --timeout");
  // Equal ends pass: a window from 2 s to 2 s is not refused here.
  if (options.vcd_window.to < options.vcd_window.from)
    throw UsageError("the waveform's window ends (--vcd-to " + board::seconds_text(options.vcd_window.to) +
                     ") before it starts (--vcd-from " + board::seconds_text(options.vcd_window.from) + ")");
  // Filled in before refuse_shared_files, so that an output naming the compiled-in default image
  // is refused like one naming an --image file.
  if (program.runs_image && options.image.empty()) options.image = program.default_image;
  refuse_shared_files(options, draft.temperature_profile);
  refuse_native_resets(program, options);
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
    // Splits at the first '=' alone: "--vcd=a=b.vcd" is the name "--vcd" and the value "a=b.vcd".
    // Without a '=', find gives npos and substr takes the whole argument as the name.
    std::string name = argument.substr(0, equals);
    const Option* option = find_option(program, name);
    if (option == nullptr) throw UsageError("unknown option " + common::quoted(name) + " (see --help)");
    std::string value;
    if (option->value.empty()) {
      if (equals != std::string::npos) throw UsageError(name + " takes no value");
    } else if (equals != std::string::npos) {
      value = argument.substr(equals + 1);
    } else if (i + 1 < arguments.size()) {
      // The next argument is the value whatever it looks like, even with leading dashes; the
      // increment keeps the loop from reading it as an option.
      value = arguments[++i];
    } else {
      throw UsageError(name + " needs a value: " + std::string(option->value));
    }
    // Later checks take an empty string to mean that the option was not given, so "--vcd=" must
    // stop here.
    if (!option->value.empty() && value.empty()) throw UsageError(name + " needs a value, not an empty one");
    // The && chain keeps flags and repeatable options out of `given`, so the count() checks below
    // work just for options that take one value once.
    if (!option->value.empty() && !option->repeatable && !given.insert(std::string(option->name)).second)
      throw UsageError(std::string(option->name) + " given twice: it takes one value (see --help)");
    apply_option(*option, draft, value, name);
  }
  const RunOptions& o = draft.options;
  // Asks `given` and not the window itself, whose values cannot tell an option from a default or a
  // scenario's setting.
  if ((given.count("--vcd-from") != 0 || given.count("--vcd-to") != 0) && o.vcd.empty() && o.sr.empty() &&
      o.report.empty())
    throw UsageError("--vcd-from and --vcd-to need --vcd FILE, --sr FILE or --report FILE");
  if (given.count("--vcd-timescale") != 0 && o.vcd.empty())
    throw UsageError("--vcd-timescale needs --vcd FILE");
  if (given.count("--samplerate") != 0 && o.sr.empty()) throw UsageError("--samplerate needs --sr FILE");
  if (given.count("--report-last") != 0 && o.report.empty())
    throw UsageError("--report-last needs --report FILE");
  if (o.report_last == 0) throw UsageError("--report-last needs a length above 0");
  draft.options.arguments = arguments;
  return finish(std::move(draft), program, stdout_is_terminal);
}

board::SensorSpec default_sensor() {
  // A triangle of +-0.5 C around 21.5 C with a four-minute period, for a day; held after that.
  constexpr double kShape[] = {21.5, 22.0, 21.5, 21.0};
  constexpr unsigned kPointsPerDay = 24 * 60;
  board::SensorSpec sensor;
  sensor.family = board::Family::DS1822;
  sensor.rom = board::parse_rom_code("220E6D33000000BB");
  sensor.temperature.clear();
  // The <= adds the point at minute 1440, which closes the day at 21.5 again. Minute 1 is 60 s at
  // 22.0, minute 3 is 180 s at 21.0, and minute 4 starts the next period.
  for (unsigned minute = 0; minute <= kPointsPerDay; ++minute) {
    sensor.temperature.push_back({board::seconds(60) * minute, kShape[minute % 4]});
  }
  return sensor;
}

}  // namespace apps
