// Scenario files: YAML, one scenario a file. `board:` sets the board up with the settings the command line
// has (each key is an option's name without its dashes), `steps:` run in order in virtual time,
// `fail-serial:` holds for the whole run, and `limits:` (the limit options' names without their dashes;
// max-cycles as a map of function to cycles) holds the emulated image's run metrics. Unknown keys are
// refused, so a scenario never half-runs.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/script/scenario.h"
#include "board/script/script.h"

namespace apps {

// A key of the board section: a sensor given as a map, made here, or a value for the board option of
// the same name.
struct BoardSetting {
  std::string name;                         // "conversion-scale", "sensor"
  std::string value;                        // the option's value; "" for a flag
  std::optional<board::SensorSpec> sensor;  // a sensor map {family, rom, temperature}, parsed
  bool sensor_has_temperature = false;
  std::string where;  // file:line:column
};

// A key of the limits section, as the limit option of the same name takes it.
struct LimitSetting {
  std::string name;   // "max-stack", "max-cycles"
  std::string value;  // "256", "TIM7_IRQHandler=80"
  std::string where;  // file:line:column
};

struct ScenarioFile {
  std::string name;
  std::vector<BoardSetting> board;
  std::vector<LimitSetting> limits;
  board::Script script;
};

// What the board section may hold: for a name, whether that setting takes a value (false: a flag), or
// nothing for a name that is not a board setting.
using BoardSettingKind = std::function<std::optional<bool>(std::string_view name)>;
// Whether a name is a key of the limits section (the limit options' names without their dashes).
using LimitKind = std::function<bool(std::string_view name)>;

inline constexpr std::size_t kMaxScenarioBytes = 1 << 20;
inline constexpr board::Ticks kDefaultWaitTimeout = board::seconds(10);

// UsageError "file:line:column: what is wrong" for anything it cannot take.
ScenarioFile parse_scenario(std::string_view text, const std::string& path, const BoardSettingKind& kind,
                            const LimitKind& limit = {});
ScenarioFile load_scenario(const std::string& path, const BoardSettingKind& kind,
                           const LimitKind& limit = {});

}  // namespace apps
