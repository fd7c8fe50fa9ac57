// One run of the firmware on the simulated board as the command-line programs make it: the board from
// the options, the serial output on stdout (and a pseudo-terminal), the waveform file, pacing to the wall
// clock, clean ends on SIGINT and SIGTERM, and the statistics. Pacing and signals are looked at every
// millisecond of virtual time, from the board's own events, whichever way the firmware runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "apps/exit_codes.h"
#include "apps/program.h"
#include "apps/pty.h"
#include "apps/pty_input.h"
#include "apps/run_options.h"
#include "apps/run_stats.h"
#include "board/board.h"
#include "board/run_outcome.h"
#include "board/scheduler.h"
#include "common/output_file.h"

namespace apps {

using common::OutputFile;

class OutputGate;

// The session's look at the board every millisecond of virtual time (signals, the pseudo-terminal,
// pacing): an event on the board, so part of every run the programs make, whatever it does.
class Ticker : private board::Timed {
 public:
  Ticker(board::Scheduler& scheduler, std::function<void()> tick);

 private:
  void on_time(board::Ticks now) override;
  board::Scheduler& scheduler_;
  std::function<void()> tick_;
};

// What of the options decides the run on `board`: its scripts, and the stops after --lines and at
// --duration. Per script where the board keeps its progress; UsageError for a script the board refuses.
std::vector<std::optional<std::size_t>> set_up_run(board::Board& board, const RunOptions& options);

// What watching a run of the image found (tempnode-emu): the run metrics as --stats lines and as JSON,
// the limits they broke, and the analysis files that could not be written.
struct RunFindings {
  std::vector<std::string> stats_lines;
  nlohmann::json json;
  std::vector<std::string> exceeded;
  std::vector<std::string> output_errors;
};

class Session {
 public:
  // std::runtime_error when an output cannot be opened.
  Session(const Program& program, const RunOptions& options);
  ~Session();

  board::Board& board() { return *board_; }
  const RunOptions& options() const { return options_; }
  // On exit: says why the firmware stopped if it faulted or never started, flushes the outputs, reports
  // what the expectations came to (and the JUnit file), with --stats the counts. Returns the exit code.
  int finish(const board::RunOutcome& run);
  // Before finish(): what watching the run found; limits broken fail the run (exit 1).
  void add_findings(RunFindings findings) { findings_ = std::move(findings); }
  void error(const std::string& message) const;  // one line on stderr, after the program name

  // While a debugger holds the core, the wall clock does not count: pacing resumes where it stopped
  // and the statistics leave the halt out.
  void clock_stopped();
  void clock_resumed();
  int stop_signal() const;  // SIGINT or SIGTERM, once one came; else 0

  // For a debugger that replays the run: what has been given of USART3's bytes and of the waveform;
  // what comes again before such counts is not given twice; everything written out.
  struct OutputCounts {
    std::uint64_t serial = 0, waveform = 0;
  };
  OutputCounts outputs_given() const;
  void skip_outputs_until(OutputCounts counts);
  void flush_outputs();
  // What is typed on the pseudo-terminal kept in `history` and taken from it.
  void keep_typed_input(TypedHistory history);

 private:
  void build_board();
  void serial_byte(int usart, std::uint8_t byte);
  void tick();
  // What the run came to: the exit code, and unless all went well what to say.
  int outcome(const board::RunOutcome& run, std::string& failure) const;
  // False, having said so, when a file output has failed.
  bool outputs_written();
  bool flushed(OutputFile& file) const;  // what `file` holds written out; else false, having said so
  bool write_junit(const std::string& failure, bool broken, const RunStats& figures);
  bool write_report();
  RunStats stats(const board::RunOutcome& run, double wall_seconds) const;
  bool write_stats_json(const RunStats& stats);

  Program program_;
  RunOptions options_;
  std::unique_ptr<OutputFile> vcd_;
  std::unique_ptr<OutputGate> vcd_gate_;  // between the board's waveform and vcd_
  std::unique_ptr<std::ostream> vcd_out_;
  std::uint64_t serial_given_ = 0, serial_skip_ = 0;
  std::string temporary_vcd_;  // the waveform --report reads when no --vcd keeps one
  std::unique_ptr<OutputFile> serial_log_;
  std::unique_ptr<OutputFile> session_file_;  // --sr's
  std::unique_ptr<OutputFile> junit_;
  std::unique_ptr<OutputFile> report_;
  std::unique_ptr<OutputFile> stats_json_;
  int stdout_error_ = 0;  // errno of the first failed write of the serial output to stdout
  RunFindings findings_;
  bool timed_out_ = false;
  std::unique_ptr<board::Board> board_;
  std::unique_ptr<Ticker> ticker_;
  std::unique_ptr<PseudoTerminal> pty_;
  std::unique_ptr<PtyInput> pty_input_;
  std::optional<TypedHistory> typed_history_;
  std::chrono::steady_clock::time_point wall_start_;
  std::chrono::steady_clock::time_point stopped_at_;
  std::time_t started_ = 0;
  std::vector<std::optional<std::size_t>> script_progress_;  // per options_.scripts: where the board keeps it
};

}  // namespace apps
