// The help text and the one line of --announce: what a program takes, and what a run will be.
#include <algorithm>

#include "apps/option_table.h"
#include "apps/run_options.h"
#include "board/units.h"
#include "common/text.h"

namespace apps {

// Built from the same option table for both programs, with runs_image choosing the wording, the
// exit codes named and the options listed.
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
    // Options that only the emulator honours are hidden from a program that runs no image.
    if (emulator_only(option.name) && !program.runs_image) continue;
    text += "  ";
    text += option.name;
    if (!option.value.empty()) {
      text += ' ';
      text += option.value;
    }
    text += "\n      ";
    text += option.help;
    // The scenario key is the option's name without its two leading dashes, so "--abc" gives
    // "abc". Names flagged as board or limit options must therefore begin with "--".
    if (option.board) text += " [scenario board key: " + std::string(option.name.substr(2)) + "]";
    if (option.limit) text += " [scenario limits key: " + std::string(option.name.substr(2)) + "]";
    text += '\n';
  }
  if (program.runs_image) text += "\nDefault image: " + program.default_image + "\n";
  return text;
}

namespace {

// Gives the range of the temperature points, not their course: points of 25, 20 and 22 are told as
// between 20 and 25, whatever their order in time.
std::string sensor_text(const board::SensorSpec& sensor) {
  std::string text = board::family_name(sensor.family) + ":" + board::rom_text(sensor.rom);
  const auto [low, high] =
      std::minmax_element(sensor.temperature.begin(), sensor.temperature.end(),
                          [](const auto& a, const auto& b) { return a.celsius < b.celsius; });
  // With no points both iterators are the end, so this must return before either is dereferenced.
  if (low == sensor.temperature.end()) return text;
  // One point, or several that are all equal, takes the short form with a single temperature.
  if (low->celsius == high->celsius) return text + " at " + common::decimal_text(low->celsius) + " C";
  return text + " between " + common::decimal_text(low->celsius) + " and " +
         common::decimal_text(high->celsius) + " C";
}

}  // namespace

// write_report() uses this text as well, so a change in wording shows in the run report too. The
// pieces are joined into one sentence, each bringing its own leading comma or space.
std::string what_runs(const Program& program, const RunOptions& options) {
  std::string text = program.runs_image
                         ? "running " + common::quoted_path(options.image) + " on the emulated Cortex-M4"
                         : std::string("running the firmware built for this computer");
  const auto& sensors = options.scenario.sensors;
  text += sensors.empty() ? ", no sensor on the bus" : " with ";
  // The separator goes before each sensor but the first; with no sensors the loop adds nothing
  // after the text above.
  for (std::size_t i = 0; i < sensors.size(); ++i) text += (i == 0 ? "" : ", ") + sensor_text(sensors[i]);
  text += options.pacing == Pacing::Realtime ? ", paced to the wall clock" : ", as fast as it goes";
  if (!options.scenario_file.empty())
    text += ", until the steps of " + common::quoted_path(options.scenario_file) + " are done";
  // The scenario, line count and duration are added independently, so a run with several of these
  // ends lists them all. Other ends, such as --timeout, are not mentioned.
  if (options.lines)
    text += ", until " + std::to_string(*options.lines) + (*options.lines == 1 ? " line" : " lines");
  if (options.duration) text += ", for " + board::seconds_text(*options.duration) + " of virtual time";
  return text + "; Ctrl-C stops it";
}

}  // namespace apps
