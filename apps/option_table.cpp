/*
 * Builds the list of run options once and finds rows in it by command-line name or by
 * scenario-file key. A row carries a function that parses the value's text and writes the result
 * into a Draft, so the lookups need to know nothing of what an option means. apply_option runs
 * that function and puts the place of a mistake before its message. apply_scenario sends a file's
 * settings through the same lookup and apply steps, then adds the file's script. The --scenario
 * row calls apply_scenario in turn, so control goes from the table to the file and back into the
 * table.
 */
#include "apps/option_table.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include "apps/option_values.h"
#include "apps/scenario_file.h"
#include "board/onewire/family.h"
#include "board/units.h"

namespace apps {

// Both statics are made on the first call and live until the program ends. A row's help is a
// string_view, so the composed sensor text needs storage of its own that lasts as long as the
// table; a temporary string in the row would leave the view dangling. The finders hand out
// pointers to these rows, which stay valid because the vector is const and never grows.
const std::vector<Option>& option_table() {
  static const std::string sensor_help =
      "a sensor on the bus (" + board::family_names(", ") +
      "; TEMP in degrees C, default 21.5); repeatable. "
      "OPTION: a timing as for --sensor-timing, or parasite (powered from the line: it converts only under "
      "a strong pull-up, and answers Read Power Supply with 0). "
      "Default: one ds1822:220E6D33000000BB drifting slowly between 21 and 22 C";
  // The fields go by position: name, value, help, apply, then the flags board, limit and
  // repeatable, which are false where a row leaves them out. So a lone `true` marks a board
  // setting, `false, true` a limit and `false, false, true` a repeatable option. An empty value
  // text makes the row a flag, whose function ignores the string it is given.
  static const std::vector<Option> table = {
      {"--image", "PATH", "the firmware image to run (default: the image this build made)",
       [](Draft& d, const std::string& v) { d.options.image = v; }},
      {"--sensor", "FAMILY:ROMCODE[@TEMP][/OPTION]...", sensor_help,
       [](Draft& d, const std::string& v) {
         // The spec is stored with two facts read from the raw text: an '@' means the sensor has
         // its own temperature, and names_timing tells whether it has its own timing. Keeping them
         // beside the spec lets --temp-profile and --sensor-timing come before or after the
         // sensors they concern.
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
         // False stands for detached; --attach-at pushes true to the same list. Entries are kept
         // here in the order the options are given, not sorted by time.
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
      {"--reset-at", "S",
       "reset the chip through its NRST pin at S seconds (the sensors keep their power); repeatable. "
       "tempnode-emu only",
       [](Draft& d, const std::string& v) { d.options.scenario.resets.push_back({parse_time(v)}); }, false,
       false, true},
      {"--power-cycle-at", "S[:OFF]",
       "take the board's power from S seconds for OFF (default 0.01): the sensors lose their scratchpads "
       "(not their EEPROM), the line lies low, then the chip starts with a power-on reset; repeatable. "
       "tempnode-emu only",
       [](Draft& d, const std::string& v) { d.options.scenario.resets.push_back(parse_power_cycle(v)); },
       false, false, true},
      {"--flip-bit-at", "SLOT", "invert the bit of 1-Wire slot SLOT (counted from 1); repeatable",
       [](Draft& d, const std::string& v) {
         // parse_count starts at 1, so slot 0 is refused, which fits a count from 1. The upper
         // bound is merely what the type can hold.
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
         // Fractions of a millisecond are accepted and rounded to the nearest tick, not cut off.
         // With the 2016 MHz tick that the --samplerate help names, 1.5 becomes 3,024,000 ticks.
         d.options.scenario.crystal_startup = static_cast<board::Ticks>(
             std::llround(parse_decimal(v, 0, 10000, "milliseconds") * static_cast<double>(board::ms(1))));
       },
       true},
      {"--pullup", "OHMS", "the 1-Wire line's pull-up resistor (default 4700)",
       [](Draft& d, const std::string& v) {
         // The lower bound of 100 ohms also keeps zero out of the R C product that sets the line's
         // rise.
         d.options.scenario.pullup_ohms = parse_decimal(v, 100, 1e6, "ohms");
       },
       true},
      {"--bus-capacitance", "PF",
       "the 1-Wire line's capacitance in picofarads, cable and devices (default 100, a short cable); with "
       "the pull-up it sets the line's rise to the 2.2 V threshold, R C ln 3",
       [](Draft& d, const std::string& v) {
         // Stored in farads, so the picofarads are scaled by 1e-12: 100 becomes 1e-10. With 4700
         // ohms that gives R C = 0.47 us, and times ln 3 a rise of about 0.52 us. Zero is accepted
         // and means a rise without delay.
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
         // The bound of 2^30 keeps the cast to unsigned from losing bits. Zero is refused by
         // parse_count, so "no limit" is said by leaving the option out.
         d.options.lines = static_cast<unsigned>(parse_count(v, 1u << 30));
       }},
      {"--duration", "S", "stop after S virtual seconds (default: no limit)",
       [](Draft& d, const std::string& v) { d.options.duration = board::parse_seconds(v); }},
      {"--scenario", "FILE",
       "run the scenario file FILE (YAML: board set-up, steps, expectations); it ends the run when its steps "
       "are done. Its board section comes first, the other options add to it",
       [](Draft& d, const std::string& v) {
         d.options.scenario_file = v;
         // The file is read and applied at once, while this row's function runs. The table is
         // complete by then, so the lookups apply_scenario makes in it are sound; calling it while
         // the table is still being built would re-enter the static's initialization. This row is
         // neither a board nor a limit row, so the finders give null for the key "scenario" and a
         // file cannot pull in another one through them.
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
         // Setting both fields makes --pty-link enough by itself; the order of --pty and
         // --pty-link does not matter, since neither clears what the other sets.
         d.options.pty = true;
         d.options.pty_link = v;
       }},
      {"--vcd", "FILE",
       "record the 1-Wire line and USART3 TX/RX as a waveform (VCD, 1 ns; some 375 KB a virtual second)",
       [](Draft& d, const std::string& v) { d.options.vcd = v; }},
      {"--vcd-timescale", "T",
       "with --vcd: the waveform's timescale, 1ns (default), 10ns, 100ns or 1us; times are rounded down to "
       "it, and a pulse shorter than it is stretched to one unit, never lost",
       [](Draft& d, const std::string& v) { d.options.vcd_timescale_ns = parse_vcd_timescale(v); }},
      {"--sr", "FILE",
       "record the same wires as a sigrok session file (what logic-analyser software opens; some 90 KB a "
       "virtual second at 4 MHz); tempnode-emu's debugger cannot then go back",
       [](Draft& d, const std::string& v) { d.options.sr = v; }},
      {"--samplerate", "RATE",
       "with --sr: samples a second, 4MHz by default; from 100kHz to 168MHz, a whole number of the board's "
       "ticks (2016 MHz / N) a sample",
       [](Draft& d, const std::string& v) { d.options.samplerate_hz = parse_samplerate(v); }},
      {"--vcd-from", "S",
       "with --vcd, --sr or --report: record from S virtual seconds on (the levels then, and every change "
       "after)",
       [](Draft& d, const std::string& v) { d.options.vcd_window.from = parse_time(v); }, true},
      {"--vcd-to", "S", "with --vcd, --sr or --report: record up to S virtual seconds",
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
      {"--report-last", "S",
       "with --report: the page covers the run's last S virtual seconds (default 10), so that a run of any "
       "length is reported in the memory of its end; --vcd-from and --vcd-to narrow what is recorded",
       [](Draft& d, const std::string& v) { d.options.report_last = parse_time(v); }},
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
       "tracefile, from the image's debug information), the image's own sources only: those named by an "
       "absolute path outside /usr",
       [](Draft& d, const std::string& v) { d.options.coverage = v; }},
      {"--coverage-toolchain", "",
       "with --coverage, also the toolchain's sources (the C library's and libgcc's, named relative to the "
       "folder they were built in, and the headers under /usr), which genhtml cannot find",
       [](Draft& d, const std::string&) { d.options.coverage_toolchain = true; }},
      {"--profile", "FILE",
       "write the run's cycles per instruction, line and function, with the calls, to FILE in callgrind's "
       "format (callgrind_annotate, KCachegrind); interrupt handlers are roots of their own",
       [](Draft& d, const std::string& v) { d.options.profile = v; }},
      {"--profile-folded", "FILE",
       "write the run's cycles per call stack to FILE as folded stacks (flame graphs)",
       [](Draft& d, const std::string& v) { d.options.profile_folded = v; }},
      {"--max-stack", "BYTES", "fail the run (exit 1) if the stack ever goes deeper than BYTES",
       [](Draft& d, const std::string& v) {
         // The bound of 2^20 bytes (1 MiB) makes the narrowing to 32 bits lossless; a limit of 0
         // is refused.
         d.options.limits.stack_bytes = static_cast<std::uint32_t>(parse_count(v, 1u << 20));
       },
       false, true},
      {"--max-interrupt-load", "PERCENT",
       "fail the run (exit 1) if the interrupt handlers together take more than PERCENT of the core in any "
       "millisecond",
       [](Draft& d, const std::string& v) {
         // Kept as a percentage, not as a fraction: 12.5 is stored as 12.5. Both ends, 0 and 100,
         // are accepted.
         d.options.limits.interrupt_load = parse_decimal(v, 0, 100, "percent");
       },
       false, true},
      {"--max-latency", "US",
       "fail the run (exit 1) if an interrupt's handler ever starts more than US microseconds after its "
       "request",
       [](Draft& d, const std::string& v) {
         // Converted to ticks here so that the limit has the unit of virtual time. The value may
         // have a fraction, is rounded to the nearest tick and can be at most one second.
         d.options.limits.latency = static_cast<board::Ticks>(std::llround(
             parse_decimal(v, 0, 1e6, "microseconds") * static_cast<double>(board::kTicksPerUs)));
       },
       false, true},
      {"--max-cycles", "FUNCTION=CYCLES",
       "fail the run (exit 1) if one call of FUNCTION takes more than CYCLES: what it calls included, "
       "interrupts taken meanwhile not; a handler's one run, without the exception's entry and return; "
       "repeatable",
       [](Draft& d, const std::string& v) {
         // Must append at the end: apply_scenario reaches for the last element right after this
         // row has run, to note where the limit was given.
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

// Judges by the name alone and does not check that such an option exists. Whatever starts with
// "--max-" counts, so a new limit row named in that way is covered without a change here, while
// another option that needs the emulated core has to be added to the list. Names are compared
// whole: "--profile" does not cover "--profile-folded".
bool emulator_only(std::string_view name) {
  return name == "--image" || name == "--gdb" || name == "--gdb-wait" || name == "--coverage" ||
         name == "--coverage-toolchain" || name == "--profile" || name == "--profile-folded" ||
         name.starts_with("--max-");
}

// Null has two causes, an unknown name or an option that needs an image in a program that runs
// none. A caller that wants to tell them apart can ask emulator_only.
const Option* find_option(const Program& program, std::string_view name) {
  // The table has no row for the short form, so it is replaced before the search.
  if (name == "-h") name = "--help";
  if (emulator_only(name) && !program.runs_image) return nullptr;
  for (const Option& option : option_table()) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

namespace {

// The row of the option "--KEY" among those a scenario file's `section` takes.
const Option* find_in_section(bool Option::*section, std::string_view key) {
  // The member pointer picks which flag a row must have, so one loop serves both sections.
  // substr(2) drops the two dashes: the key "pullup" matches "--pullup". It needs names of at
  // least two characters, since substr throws past the end. A key such as "gdb" has a row but
  // neither flag, so it gives null like an unknown key.
  for (const Option& option : option_table()) {
    if (option.*section && option.name.substr(2) == key) return &option;
  }
  return nullptr;
}

}  // namespace

const Option* find_board_setting(std::string_view key) { return find_in_section(&Option::board, key); }

const Option* find_limit_option(std::string_view key) { return find_in_section(&Option::limit, key); }

// Turns both kinds of error into a UsageError with the place in front; other exceptions pass
// through unchanged. With a place ending in "board: pullup", the value 5 gives a message ending in
// `is not a number of ohms from 100 to 1e+06`. A row may have written part of its result before it
// throws, so a draft should not be used after a failure.
void apply_option(const Option& option, Draft& draft, const std::string& value, const std::string& place) {
  try {
    option.apply(draft, value);
  } catch (const board::ScenarioError& e) {
    throw UsageError(place + ": " + e.what());
  } catch (const UsageError& e) {
    throw UsageError(place + ": " + e.what());
  }
}

// Works in three steps: load the file, put its settings into the draft through the table, append
// its script. A setting that is refused throws out of the loop, so later settings and the script
// are not added.
void apply_scenario(Draft& draft, const std::string& path) {
  // Has three answers for the loader: nothing for a key that no board row has, false for a flag
  // and true for a key that takes a value.
  auto kind = [](std::string_view key) -> std::optional<bool> {
    const Option* setting = find_board_setting(key);
    if (setting == nullptr) return std::nullopt;
    return !setting->value.empty();
  };
  // Two answers are enough here, because the table's limit rows all take a value.
  auto limit = [](std::string_view key) { return find_limit_option(key) != nullptr; };
  // The two lambdas let the loader check keys against the table without knowing it. The file is
  // loaded before the loops below touch the draft, so an error thrown here leaves the settings as
  // they were.
  ScenarioFile file = load_scenario(path, kind, limit);
  for (const BoardSetting& setting : file.board) {
    // A sensor arrives as a finished spec, not as text, so it skips its row's parser and goes
    // straight into the draft. The last argument marks it as having no timing of its own.
    if (setting.sensor) {
      draft.add_sensor(*setting.sensor, setting.sensor_has_temperature, false);
      continue;
    }
    // A copy, because a relative profile path is rewritten: "t.csv" in "runs/a.yaml" becomes
    // "runs/t.csv". When the scenario path has no folder, parent_path is empty and the value stays
    // "t.csv". An absolute path is left alone. The same option on the command line does not pass
    // here and keeps its path as given.
    std::string value = setting.value;
    if (setting.name == "temp-profile" && std::filesystem::path(value).is_relative())
      value = (std::filesystem::path(path).parent_path() / value).string();
    // The lookup's result is dereferenced without a test, so this rests on file.board naming only
    // keys for which `kind` found a row.
    apply_option(*find_board_setting(setting.name), draft, value, setting.where + ": board: " + setting.name);
  }
  for (const LimitSetting& setting : file.limits) {
    const std::string place = setting.where + ": limits: " + setting.name;
    // Has to run before the max-cycles step below, which writes to the element this call has just
    // appended. As with the board settings, the name must be one that `limit` accepted.
    apply_option(*find_limit_option(setting.name), draft, setting.value, place);
    // Its function is looked up in the image later: the message then names the line.
    if (setting.name == "max-cycles")
      draft.options.limits.function_cycles.back().given_at = "--scenario: " + place;
    // Set inside the loop, so a file without limits leaves the mark untouched.
    draft.options.scenario_limits = true;
  }
  // Joins the scripts that --expect-text and --fail-text add to the same list. The script is moved
  // out, so `file` must not be asked for it afterwards.
  draft.options.scripts.push_back(std::move(file.script));
}

}  // namespace apps
