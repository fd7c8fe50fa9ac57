// The run options as a table: one row an option, with its value's form, its help and what it does to
// the draft of a run. The command line, a scenario file's `board:` and `limits:` sections and the help
// text all go through these rows.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/run_options.h"

namespace apps {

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

const std::vector<Option>& option_table();

// The options only an emulated core has.
bool emulator_only(std::string_view name);
// The row of the option `name` ("-h" is --help) that `program` takes, or null.
const Option* find_option(const Program& program, std::string_view name);
// The row a scenario file's board section names `key`: the option "--KEY" of a board row; or null.
const Option* find_board_setting(std::string_view key);
// The row a scenario file's limits section names `key`: the option "--KEY" of a limit row; or null.
const Option* find_limit_option(std::string_view key);

// `option`'s row applied to `value`; what it refuses is told at `place` (the option as given on the
// command line, or the key's place in a scenario file).
void apply_option(const Option& option, Draft& draft, const std::string& value, const std::string& place);

// The scenario file at `path` (--scenario) into the draft: its board section (its sensor maps as they are
// made, its other keys through the rows of the option table), its limits, then its steps; a relative
// --temp-profile is taken from the scenario file's folder.
void apply_scenario(Draft& draft, const std::string& path);

}  // namespace apps
