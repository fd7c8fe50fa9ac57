/*
 * Turns the YAML text of a scenario into a ScenarioFile, or throws a UsageError. The text passes
 * checks in a fixed order: control bytes on the raw text, then YAML syntax, tags, the top-level
 * keys, and last the sections. Section methods append to the ScenarioFile being built, while a
 * step is read by parse_step, which finds its name, argument and time, and by action, which turns
 * name and argument into a board action. The first error ends the parse, so nothing half-read is
 * returned.
 */
#include "apps/scenario_file.h"

#include <yaml-cpp/yaml.h>

#include <initializer_list>
#include <set>

#include "board/script/scenario.h"
#include "board/units.h"
#include "common/files.h"
#include "common/usage_error.h"

namespace apps {

namespace {

using board::Step;
using board::StepAction;
using common::UsageError;
namespace step = board::step;

class Parser {
 public:
  Parser(const std::string& path, const BoardSettingKind& kind, const LimitKind& limit)
      : path_(path), kind_(kind), limit_(limit) {}

  ScenarioFile parse(std::string_view text);

 private:
  std::string where(const YAML::Node& node) const {
    const YAML::Mark mark = node.Mark();
    return common::printable(path_) + ":" + std::to_string(mark.line + 1) + ":" +
           std::to_string(mark.column + 1);
  }
  [[noreturn]] void fail(const YAML::Node& node, const std::string& what) const {
    throw UsageError(where(node) + ": " + what);
  }
  std::string scalar(const YAML::Node& node, const std::string& what) const;
  // The keys of a map, each once and each one of `allowed`.
  // Calls visit(key, key node, value) for each entry of a map, each key once.
  template <typename Visit>
  void for_each_key(const YAML::Node& map, const std::string& what, Visit visit) const {
    // yaml-cpp iterates a scalar as if it were empty, so without this check `board: x` would pass
    // as a section with no keys.
    if (!map.IsMap()) fail(map, what + ": expected keys and values");
    std::set<std::string> seen;
    for (const auto& entry : map) {
      const std::string key = scalar(entry.first, what + ": a key");
      if (!seen.insert(key).second) fail(entry.first, what + ": " + common::quoted(key) + " given twice");
      visit(key, entry.first, entry.second);
    }
  }
  void check_keys(const YAML::Node& map, std::initializer_list<std::string_view> allowed,
                  const std::string& what) const;
  // Runs `parse` on the node's text and returns whatever type it gives. The board's parsers are
  // given no file position, so their errors are caught and thrown again through fail, with the
  // node's place and `what` in front. The call to scalar stays outside the try block: its error
  // already has a position and would otherwise get a second one.
  template <typename Parse>
  auto value(const YAML::Node& node, const std::string& what, Parse parse) const {
    const std::string text = scalar(node, what);
    try {
      return parse(text);
    } catch (const board::ScenarioError& e) {
      fail(node, what + ": " + e.what());
    } catch (const UsageError& e) {
      fail(node, what + ": " + e.what());
    }
  }
  board::Ticks seconds(const YAML::Node& node, const std::string& what) const {
    return value(node, what, [](const std::string& t) { return board::parse_seconds(t); });
  }
  double celsius(const YAML::Node& node, const std::string& what) const {
    return value(node, what, [](const std::string& t) { return board::parse_celsius(t); });
  }
  double sensor_celsius(const YAML::Node& node, const std::string& what) const {
    return value(node, what, [](const std::string& t) { return board::parse_sensor_celsius(t); });
  }
  std::uint64_t count(const YAML::Node& node, const std::string& what) const;
  bool on_off(const YAML::Node& node, const std::string& what) const;
  board::SensorChoice sensor(const YAML::Node& node, const std::string& what) const;

  void refuse_control_bytes(std::string_view text) const;
  void refuse_tags(const YAML::Node& node) const;
  void board_section(const YAML::Node& node, ScenarioFile& file) const;
  void limits_section(const YAML::Node& node, ScenarioFile& file) const;
  BoardSetting sensor_setting(const YAML::Node& node) const;
  std::vector<std::string> texts(const YAML::Node& node, const std::string& what) const;
  Step parse_step(const YAML::Node& node) const;
  StepAction action(const std::string& name, const YAML::Node& arg, const YAML::Node& at) const;

  // References, not copies: the path and both callbacks must outlive the Parser. parse_scenario
  // keeps to this by using a Parser only within one expression.
  const std::string& path_;
  const BoardSettingKind& kind_;
  const LimitKind& limit_;
};

// A key with nothing after it is a Null node in yaml-cpp, not a scalar, and is refused here. A
// quoted empty text passes, so callers that need some text test for that themselves.
std::string Parser::scalar(const YAML::Node& node, const std::string& what) const {
  if (!node.IsScalar()) fail(node, what + ": expected a single value");
  return node.Scalar();
}

void Parser::check_keys(const YAML::Node& map, std::initializer_list<std::string_view> allowed,
                        const std::string& what) const {
  for_each_key(map, what, [&](const std::string& key, const YAML::Node& key_node, const YAML::Node&) {
    bool known = false;
    for (const std::string_view name : allowed) known = known || key == name;
    if (known) return;
    std::string names;
    for (const std::string_view name : allowed) names += (names.empty() ? "" : ", ") + std::string(name);
    fail(key_node, what + ": unknown key " + common::quoted(key) + " (expected " + names + ")");
  });
}

// The bounds passed are 1 and 2^30 (1073741824). The upper one lets expect-lines cast the count to
// a 32-bit unsigned without loss; the lower one keeps 0 free for flip-bit, where it means that no
// slot number was given.
std::uint64_t Parser::count(const YAML::Node& node, const std::string& what) const {
  return value(node, what, [](const std::string& text) {
    return common::parse_whole_number(text, 1, 1u << 30, "a whole number");
  });
}

// Compares the text itself instead of asking yaml-cpp for a boolean, so `yes`, `On` or `TRUE` are
// refused.
bool Parser::on_off(const YAML::Node& node, const std::string& what) const {
  const std::string text = scalar(node, what);
  if (text == "on" || text == "true") return true;
  if (text == "off" || text == "false") return false;
  fail(node, what + ": expected on or off, got " + common::quoted(text));
}

board::SensorChoice Parser::sensor(const YAML::Node& node, const std::string& what) const {
  // A lookup of a key that is not in the map gives an undefined node, so leaving out `sensor`
  // means the same as `all`: a default SensorChoice. A key present but empty is defined, and
  // scalar refuses it.
  if (!node) return {};
  const std::string text = scalar(node, what);
  if (text == "all") return {};
  return {value(node, what, [](const std::string& t) { return board::parse_rom_code(t); }), -1};
}

// ---- the board section ---------------------------------------------------------------------------

// A sensor as the --sensor text, or as a map (family, rom, temperature) made into the sensor here.
BoardSetting Parser::sensor_setting(const YAML::Node& node) const {
  if (node.IsScalar()) return {"sensor", node.Scalar(), std::nullopt, false, where(node)};
  check_keys(node, {"family", "rom", "temperature"}, "sensor");
  if (!node["family"] || !node["rom"]) fail(node, "sensor: needs family and rom");
  const std::string family = scalar(node["family"], "family"), rom = scalar(node["rom"], "rom");
  const bool has_temperature = static_cast<bool>(node["temperature"]);
  const std::string celsius = has_temperature ? scalar(node["temperature"], "temperature") : "";
  board::SensorSpec sensor;
  try {
    sensor.family = board::parse_family(family);
    sensor.rom = board::parse_rom_code(rom);
    // Without a temperature the spec keeps its default, and has_temperature, returned in the
    // setting, lets the caller tell that from a given value.
    if (has_temperature) sensor.temperature = {{0, board::parse_sensor_celsius(celsius)}};
    board::check_family(sensor);
  } catch (const common::InputError& e) {
    fail(node, "board: sensor: " + std::string(e.what()));
  }
  return {"sensor", "", sensor, has_temperature, where(node)};
}

// Settings are appended in file order, and each entry of `sensors` becomes a setting named
// "sensor" of its own: a list of two and a `sensor` key give three. Both keys are handled before
// kind_ is asked, so kind_ need not know them.
void Parser::board_section(const YAML::Node& node, ScenarioFile& file) const {
  for_each_key(
      node, "board", [&](const std::string& key, const YAML::Node& key_node, const YAML::Node& value) {
        if (key == "sensors") {
          if (!value.IsSequence()) fail(value, "board: sensors: expected a list");
          for (const YAML::Node& sensor : value) file.board.push_back(sensor_setting(sensor));
          return;
        }
        if (key == "sensor") return file.board.push_back(sensor_setting(value));
        const std::optional<bool> takes_value = kind_(key);
        if (!takes_value)
          fail(key_node,
               "board: unknown key " + common::quoted(key) + " (sensors, or a board option's name)");
        // A flag that is on is stored with an empty value; one that is off stores nothing, as if
        // the key were not there.
        if (*takes_value) {
          file.board.push_back({key, scalar(value, "board: " + key), std::nullopt, false, where(value)});
        } else if (on_off(value, "board: " + key)) {
          file.board.push_back({key, "", std::nullopt, false, where(value)});
        }
      });
}

void Parser::limits_section(const YAML::Node& node, ScenarioFile& file) const {
  for_each_key(
      node, "limits", [&](const std::string& key, const YAML::Node& key_node, const YAML::Node& value) {
        // limit_ may be empty, as parse_scenario's default is, and calling an empty std::function
        // throws; the test before the call turns that case into refusing every key.
        if (!limit_ || !limit_(key)) fail(key_node, "limits: unknown key " + common::quoted(key));
        if (key != "max-cycles" || !value.IsMap())
          return file.limits.push_back({key, scalar(value, "limits: " + key), where(value)});
        // Each function becomes a setting of its own: `{main: 500, tick: 80}` gives two named
        // max-cycles, with the values "main=500" and "tick=80".
        for_each_key(
            value, "limits: max-cycles",
            [&](const std::string& function, const YAML::Node&, const YAML::Node& cycles) {
              file.limits.push_back(
                  {key, function + "=" + scalar(cycles, "limits: max-cycles: cycles"), where(cycles)});
            });
      });
}

std::vector<std::string> Parser::texts(const YAML::Node& node, const std::string& what) const {
  if (!node.IsScalar() && !node.IsSequence()) fail(node, what + ": expected a text or a list of texts");
  std::vector<std::string> all;
  // A single text is wrapped in a vector of one, so one loop serves both forms. An empty list
  // yields no texts and no error.
  for (const YAML::Node& item :
       node.IsScalar() ? std::vector<YAML::Node>{node} : std::vector<YAML::Node>(node.begin(), node.end())) {
    all.push_back(scalar(item, what));
    if (all.back().empty()) fail(item, what + ": an empty text");
  }
  return all;
}

// ---- steps ---------------------------------------------------------------------------------------

// A step is one key (its name) with its argument, or a bare name for the steps that need none, plus an
// optional `at:` (seconds since power-up) before which it does not start.
Step Parser::parse_step(const YAML::Node& node) const {
  Step step;
  step.source = {path_, static_cast<unsigned>(node.Mark().line + 1),
                 static_cast<unsigned>(node.Mark().column + 1)};
  if (node.IsScalar()) {
    step.action = action(node.Scalar(), YAML::Node(), node);
    return step;
  }
  if (!node.IsMap() || node.size() == 0) fail(node, "steps: each step is a name and its value");
  std::string name;
  YAML::Node argument;
  std::optional<YAML::Node> at;
  for (const auto& entry : node) {
    const std::string key = scalar(entry.first, "steps: a key");
    if (key == "at") {
      if (at) fail(entry.first, "steps: \"at\" given twice");
      at = entry.second;
      continue;
    }
    // With `{delay: 1, mark: a}` name holds "delay" when `mark` arrives, so the step is refused
    // instead of one of the two being dropped.
    if (!name.empty()) fail(entry.first, "steps: " + name + " and " + common::quoted(key) + " in one step");
    name = key;
    argument = entry.second;
  }
  if (name.empty()) fail(node, "steps: a step needs a name besides \"at\"");
  // Read after the loop, since `at` may stand before the step's name and the message needs that
  // name.
  if (at) step.at = seconds(*at, name + ": at");
  step.action = action(name, argument, node);
  return step;
}

// Makes the board action for a step name. `arg` is Null when no value was given, and `step` is the
// whole step's node, used for positions. The parameter does not get in the way of step::Delay and
// the like, because name lookup before :: passes over variables.
StepAction Parser::action(const std::string& name, const YAML::Node& arg, const YAML::Node& step) const {
  const YAML::Node& here = arg.IsNull() ? step : arg;
  auto needs_arg = [&] {
    if (arg.IsNull()) fail(here, name + ": needs a value");
  };
  if (name == "delay") {
    needs_arg();
    return step::Delay{seconds(arg, name)};
  }
  if (name == "wait-serial") {
    needs_arg();
    step::WaitSerial wait{.text = {}, .regex = false, .timeout = kDefaultWaitTimeout};
    if (arg.IsScalar()) {
      wait.text = arg.Scalar();
    } else {
      check_keys(arg, {"text", "regex", "timeout"}, name);
      // The two negations are equal when both keys are present or both are missing, so exactly one
      // gets through.
      if (!arg["text"] == !arg["regex"]) fail(arg, name + ": needs text or regex (one of them)");
      wait.regex = static_cast<bool>(arg["regex"]);
      wait.text = scalar(arg[wait.regex ? "regex" : "text"], name);
      if (arg["timeout"]) wait.timeout = seconds(arg["timeout"], name + ": timeout");
    }
    if (wait.text.empty()) fail(here, name + ": an empty text");
    return wait;
  }
  if (name == "expect-lines") {
    needs_arg();
    check_keys(arg, {"count", "match", "temperature", "tolerance", "timeout"}, name);
    step::ExpectLines expect{
        .count = 1, .pattern = {}, .celsius = {}, .tolerance = 0, .timeout = kDefaultWaitTimeout};
    if (!arg["match"] == !arg["temperature"]) fail(arg, name + ": needs match or temperature (one of them)");
    if (arg["count"]) expect.count = static_cast<unsigned>(count(arg["count"], name + ": count"));
    if (arg["match"]) expect.pattern = scalar(arg["match"], name + ": match");
    if (arg["temperature"]) expect.celsius = celsius(arg["temperature"], name + ": temperature");
    if (arg["tolerance"]) {
      if (!expect.celsius) fail(arg["tolerance"], name + ": tolerance goes with temperature");
      expect.tolerance = celsius(arg["tolerance"], name + ": tolerance");
      if (expect.tolerance < 0) fail(arg["tolerance"], name + ": tolerance below 0");
    }
    if (arg["timeout"]) expect.timeout = seconds(arg["timeout"], name + ": timeout");
    return expect;
  }
  if (name == "write-serial") {
    needs_arg();
    // yaml-cpp has already resolved escapes, and no line end is added: `go` gives 2 bytes, while
    // "go\n" in double quotes gives 3.
    const std::string bytes = scalar(arg, name);
    if (bytes.empty()) fail(arg, name + ": no bytes to send");
    return step::WriteSerial{bytes, 3, 115200};
  }
  if (name == "set-temperature") {
    needs_arg();
    if (arg.IsScalar()) return step::SetTemperature{sensor_celsius(arg, name), 0, {}};
    check_keys(arg, {"to", "over", "sensor"}, name);
    if (!arg["to"]) fail(arg, name + ": needs to");
    return step::SetTemperature{sensor_celsius(arg["to"], name + ": to"),
                                arg["over"] ? seconds(arg["over"], name + ": over") : 0,
                                sensor(arg["sensor"], name + ": sensor")};
  }
  if (name == "detach" || name == "attach") {
    // A bare `detach` must be caught here: its Null argument is a defined node, which sensor would
    // refuse instead of taking it as all.
    return step::Presence{name == "attach", arg.IsNull() ? board::SensorChoice{} : sensor(arg, name)};
  }
  if (name == "short") {
    needs_arg();
    if (arg.IsScalar() && arg.Scalar() == "forever") return step::Short{board::kNever};
    return step::Short{seconds(arg, name)};
  }
  if (name == "flip-bit") {
    needs_arg();
    // The first value is a slot number, with 0 for none, and the second a count: `next` gives {0,
    // 1}, `5` gives {5, 1} and `after: 5` gives {0, 5}.
    if (arg.IsScalar() && arg.Scalar() == "next") return step::FlipBit{0, 1};
    if (arg.IsScalar()) return step::FlipBit{count(arg, name + " (next, a slot number from 1, or after)"), 1};
    check_keys(arg, {"after"}, name);
    if (!arg["after"]) fail(arg, name + ": needs after");
    return step::FlipBit{0, count(arg["after"], name + ": after")};
  }
  if (name == "stuck-conversion") {
    needs_arg();
    if (arg.IsScalar()) return step::StuckConversion{on_off(arg, name), {}};
    check_keys(arg, {"state", "sensor"}, name);
    if (!arg["state"]) fail(arg, name + ": needs state");
    return step::StuckConversion{on_off(arg["state"], name + ": state"),
                                 sensor(arg["sensor"], name + ": sensor")};
  }
  if (name == "expect-pin") {
    needs_arg();
    check_keys(arg, {"pin", "level"}, name);
    if (!arg["pin"] || !arg["level"]) fail(arg, name + ": needs pin and level");
    const std::string pin = scalar(arg["pin"], name + ": pin");
    const std::string level = scalar(arg["level"], name + ": level");
    if (pin != "PD3" && pin != "PC10")
      fail(arg["pin"], name + ": pin " + common::quoted(pin) + " (PD3 or PC10)");
    if (level != "high" && level != "low")
      fail(arg["level"], name + ": level " + common::quoted(level) + " (high or low)");
    // The checks above leave only two names, so taking the second character and falling back to 10
    // is right: PD3 gives 'D' and 3, PC10 gives 'C' and 10. Another pin needs a change in both
    // places.
    return step::ExpectPin{pin[1], static_cast<unsigned>(pin == "PD3" ? 3 : 10), level == "high"};
  }
  if (name == "reset") {
    if (!arg.IsNull()) fail(arg, name + ": takes no value (give the time with at)");
    return step::Reset{false, 0};
  }
  if (name == "power-cycle") {
    return step::Reset{true, arg.IsNull() ? board::kDefaultPowerOff : seconds(arg, name + ": seconds off")};
  }
  if (name == "mark") {
    needs_arg();
    const std::string mark = scalar(arg, name);
    if (mark.empty()) fail(arg, name + ": needs a name");
    return step::Mark{mark};
  }
  // The names here are kept by hand, so a new step has to be added to this text as well as above.
  fail(step, "steps: unknown step " + common::quoted(name) +
                 " (delay, wait-serial, expect-lines, write-serial, set-temperature, detach, attach, short, "
                 "flip-bit, stuck-conversion, expect-pin, mark, reset, power-cycle)");
}

// Explicit tags would change what a value means in ways the scenario's keys do not expect: none is taken.
void Parser::refuse_tags(const YAML::Node& node) const {
  // yaml-cpp gives untagged nodes the tag "?", or "!" when quoted, and Null ones an empty tag;
  // those three are let through.
  if (const std::string& tag = node.Tag(); !tag.empty() && tag != "?" && tag != "!")
    fail(node, "tag " + common::quoted(tag) + ": a scenario takes no tags");
  if (node.IsSequence()) {
    for (const YAML::Node& item : node) refuse_tags(item);
  } else if (node.IsMap()) {
    for (const auto& entry : node) {
      refuse_tags(entry.first);
      refuse_tags(entry.second);
    }
  }
}

// YAML is text: a control byte other than tab, LF and CR is refused where it stands (the parser would
// take a NUL for the end of an escape or of the text).
void Parser::refuse_control_bytes(std::string_view text) const {
  unsigned line = 1, column = 1;
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and so below 0x20; the
    // cast keeps such bytes from being refused.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F)
      throw UsageError(common::printable(path_) + ":" + std::to_string(line) + ":" + std::to_string(column) +
                       ": a control byte " + common::printable(std::string_view(&c, 1)) +
                       ": a scenario is text (escape it in double quotes: \"\\x01\")");
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
}

ScenarioFile Parser::parse(std::string_view text) {
  refuse_control_bytes(text);
  YAML::Node root;
  try {
    // LoadAll is used because Load would return the first document and say nothing of a second.
    const std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
    if (documents.size() > 1) fail(documents[1], "a second YAML document: a scenario is one");
    if (!documents.empty()) root = documents.front();
    refuse_tags(root);
  } catch (const YAML::Exception& e) {
    throw UsageError(common::printable(path_) + ":" + std::to_string(e.mark.line + 1) + ":" +
                     std::to_string(e.mark.column + 1) + ": " + common::printable(e.msg));
  }
  // An empty text leaves root Null, which has no mark to report, so the place is written out as
  // 1:1.
  if (!root.IsMap())
    throw UsageError(common::printable(path_) +
                     ":1:1: expected a scenario (name, board, limits, steps, fail-serial)");
  check_keys(root, {"name", "description", "board", "limits", "steps", "fail-serial"}, "scenario");
  ScenarioFile file;
  file.name = root["name"] ? scalar(root["name"], "name") : path_;
  if (root["description"]) scalar(root["description"], "description");
  if (root["board"]) board_section(root["board"], file);
  if (root["limits"]) limits_section(root["limits"], file);
  if (root["fail-serial"]) file.script.fail_serial = texts(root["fail-serial"], "fail-serial");
  if (!root["steps"]) fail(root, "a scenario needs steps");
  const YAML::Node steps = root["steps"];
  if (!steps.IsSequence() || steps.size() == 0) fail(steps, "steps: expected a list of steps");
  for (const YAML::Node& node : steps) file.script.steps.push_back(parse_step(node));
  file.script.name = file.name;
  file.script.ends_run = true;
  return file;
}

}  // namespace

ScenarioFile parse_scenario(std::string_view text, const std::string& path, const BoardSettingKind& kind,
                            const LimitKind& limit) {
  return Parser(path, kind, limit).parse(text);
}

ScenarioFile load_scenario(const std::string& path, const BoardSettingKind& kind, const LimitKind& limit) {
  std::string text;
  try {
    // The limit is 1 MiB (1048576 bytes). A ScenarioError from reading becomes a UsageError, so
    // callers have the same type to catch as for a parse error.
    text = common::read_bounded(path, kMaxScenarioBytes);
  } catch (const board::ScenarioError& e) {
    throw UsageError(e.what());
  }
  return parse_scenario(text, path, kind, limit);
}

}  // namespace apps
