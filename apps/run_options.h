// The command line shared by tempnode-emu and tempnode-native: the board's scenario, when the run ends,
// how it is paced, and where its outputs go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/run_limits.h"
#include "apps/option_values.h"  // the values' parsers; unescape for --rx's TEXT
#include "apps/program.h"
#include "board/io/vcd.h"
#include "board/script/scenario.h"
#include "board/script/script.h"
#include "board/time.h"

namespace apps {

enum class Pacing { Realtime, Fast };

struct RunOptions {
  std::string image;  // tempnode-emu only
  board::Scenario scenario;
  // Steps and expectations: the scenario file's, --expect-text's and --fail-text's.
  std::vector<board::Script> scripts;
  std::string scenario_file;  // the one --scenario names, if any
  std::optional<unsigned> lines;
  std::optional<board::Ticks> duration;
  std::optional<board::Ticks> timeout;
  int timeout_exit_code = 1;
  Pacing pacing = Pacing::Fast;
  bool pty = false;
  std::string pty_link;
  std::string vcd;
  board::WaveformWindow vcd_window;  // both waveforms'; a scenario's applies only when the run records one
  std::uint64_t vcd_timescale_ns = 1;
  std::string sr;  // the sigrok session file
  std::uint64_t samplerate_hz = 4'000'000;
  std::string serial_log;
  std::string junit;
  std::string report;                             // tempnode-trace's page of the run's bus
  board::Ticks report_last = board::seconds(10);  // the run's end the page covers
  std::vector<std::string> arguments;             // as given, for the page to name
  bool stats = false;
  std::string stats_json;
  // tempnode-emu only: what the run of the image is watched for.
  std::string coverage;
  bool coverage_toolchain = false;  // --coverage-toolchain
  std::string profile;
  std::string profile_folded;
  analysis::RunLimits limits;
  bool scenario_limits = false;           // the scenario file sets some of them
  std::optional<std::uint16_t> gdb_port;  // tempnode-emu only; 0: any free port
  bool gdb_wait = false;
  // --engine reference: none of the fast paths (the emulator's idle-loop and tick skips, its SRAM
  // store shortcut; the native run's poll skip), for checking that they change nothing.
  bool reference = false;
  bool announce = false;
  bool help = false;
};

// `arguments` excludes the program name. `stdout_is_terminal` picks the default pacing.
RunOptions parse_run_options(const Program& program, const std::vector<std::string>& arguments,
                             bool stdout_is_terminal);
std::string usage(const Program& program);
// One line of what the run is: the firmware, its sensors, the pacing, what ends it.
std::string what_runs(const Program& program, const RunOptions& options);

// The sensor a run has when the command line names none: a DS1822 whose temperature drifts slowly and
// deterministically around room temperature.
board::SensorSpec default_sensor();

}  // namespace apps
