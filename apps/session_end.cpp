// The end of a session: what the run came to (the exit code and what to say), the outputs written out,
// the reports and the statistics.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "apps/junit.h"
#include "apps/pty_input.h"
#include "apps/run_report.h"
#include "apps/session.h"
#include "board/script/script_runner.h"
#include "board/units.h"
#include "common/files.h"
#include "common/text.h"

namespace apps {

// Settles the exit code and failure text first, since the reports take both, then writes the
// outputs in an order that matters: the waveform and log files are closed off before the run
// report is built from the VCD, and the JUnit file comes after that so it can tell whether the
// earlier outputs are complete. Problems go through error() as they are found, and the code
// returned is the last word on the run.
int Session::finish(const board::RunOutcome& run) {
  std::fflush(stdout);
  // Taken before any output is written, so the time spent on files and reports is not counted as
  // run time.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
  std::string failure;
  int code = outcome(run, failure);
  // The firmware could not go on (a fault, an image that did not load): told before anything else.
  const bool stopped = exit_code_of(run) != kExitDone;
  if (stopped) error(failure);
  if (pty_) {
    pty_->flush();
    if (pty_->dropped_slow() > 0) {
      error("the pseudo-terminal's client was slow: " + std::to_string(pty_->dropped_slow()) +
            " bytes dropped");
    }
    // pty_input_ has no null check of its own, so it must exist whenever pty_ does.
    if (pty_input_->dropped() > 0) {
      error("the pseudo-terminal's client typed faster than USART3 takes: " +
            std::to_string(pty_input_->dropped()) + " bytes dropped");
    }
  }
  if (!failure.empty() && !stopped) error(failure);
  for (const std::string& exceeded : findings_.exceeded) error("limit: " + exceeded);
  // Every exceeded limit is printed, but only the first becomes the failure text, and only if the
  // code is still kExitDone. A failed expectation or a fault keeps its own code and text.
  if (!findings_.exceeded.empty() && code == kExitDone) {
    failure = "limit: " + findings_.exceeded.front();
    code = kExitRuntimeError;
  }
  bool written = outputs_written();
  for (const std::string& output : findings_.output_errors) error(output);
  written = written && findings_.output_errors.empty();
  if (!written && failure.empty()) failure = "an output file could not be written";
  // The call stands left of && so that the report is still attempted after an earlier output
  // failed; the lines for the JUnit file and the statistics do the same.
  if (report_) written = write_report() && written;
  // The run could not go on, or its outputs are incomplete: errors rather than failures.
  const bool broken = stopped || !written;
  const RunStats figures = stats(run, wall);
  if (junit_) written = write_junit(failure, broken, figures) && written;
  if (stats_json_) written = write_stats_json(figures) && written;
  // Only a run that was otherwise done is turned into an error here. A fault or a timeout keeps
  // its more specific code even if a file failed too.
  if (!written && code == kExitDone) code = kExitRuntimeError;
  if (options_.stats) print_stats(figures);
  return code;
}

// The checks run from the strongest cause to the weakest and the first that applies wins. The
// timeout must come before the test for unfinished scripts: a run cut short usually has
// expectations left, and would otherwise return kExitRuntimeError instead of the code chosen for
// timeouts. On kExitDone the failure text is left untouched, which finish() relies on when it
// tests it for empty.
int Session::outcome(const board::RunOutcome& run, std::string& failure) const {
  if (const int code = exit_code_of(run); code != kExitDone) {
    failure = (code == kExitFault ? "the firmware stopped: " : "cannot load the image: ") + run.message;
    return code;
  }
  if (const auto& f = board_->script_failure()) {
    const std::string where = f->source.text();
    // A script without a source position is named by its own quoted text instead.
    failure = (where.empty() ? common::quoted(f->script) : where) + ": " + f->step + " failed at " +
              board::seconds_text(f->at) + ": " + f->reason + "; last lines on USART3:";
    for (const std::string& line : f->last_lines) failure.append(" ").append(common::quoted(line));
    if (f->last_lines.empty()) failure += " none";
    return kExitRuntimeError;
  }
  if (timed_out_) {
    failure = board_->stop_reason();
    return options_.timeout_exit_code;
  }
  if (!board_->scripts_done()) {
    failure = "the run ended (" +
              (board_->stop_requested() ? board_->stop_reason() : std::string("by itself")) +
              ") before every expectation was met";
    return kExitRuntimeError;
  }
  return kExitDone;
}

bool Session::flushed(OutputFile& file) const {
  if (file.flush()) return true;
  error(file.failure());
  return false;
}

bool Session::outputs_written() {
  bool written = true;
  // Comes before the flushes, so that whatever ending the waveforms still writes is covered by
  // them.
  board_->end_waveforms();
  for (OutputFile* file : {vcd_.get(), serial_log_.get(), session_file_.get()}) {
    // A null pointer is an output this run does not have. flushed() is called before the && so one
    // failing file does not keep the next from being flushed and reported.
    if (file != nullptr) written = flushed(*file) && written;
  }
  // An error number already held in stdout_error_ is kept, so the message names the earlier cause
  // rather than a later one.
  if (std::fflush(stdout) != 0 && stdout_error_ == 0) stdout_error_ = errno;
  if (stdout_error_ != 0) {
    error("stdout: " + common::unwritable(stdout_error_));
    written = false;
  }
  return written;
}

bool Session::write_report() {
  // The report gets the VCD by path, not as a stream, so the file must already be flushed. Without
  // a VCD option the path is that of the temporary file.
  RunReportRequest request{options_.vcd.empty() ? temporary_vcd_ : options_.vcd,
                           program_.name,
                           options_.image,
                           options_.arguments,
                           what_runs(program_, options_),
                           static_cast<double>(options_.report_last) / board::kTicksPerSecond};
  const std::string problem = write_run_report(request, report_->stream());
  if (!problem.empty()) error("--report: " + problem);
  // Checked even if the report itself had a problem: making the report and storing it can fail
  // separately, and both are then told.
  if (!report_->complete()) {
    error(report_->failure());
    return false;
  }
  return problem.empty();
}

bool Session::write_junit(const std::string& failure, bool broken, const RunStats& figures) {
  JunitReport report;
  report.program = program_.name;
  report.classname = junit_classname(program_.name, options_.scenario_file);
  report.wall_seconds = figures.wall_seconds;
  report.virtual_seconds = figures.virtual_seconds;
  report.started = started_;
  // Zeroed and offered one byte short, so the name ends in a null even if gethostname cuts it off.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) report.hostname = host;
  report.serial = board_->serial_output(3);
  report.serial_bytes = board_->serial_bytes(3);
  if (!options_.serial_log.empty()) report.files.emplace_back("serial log", options_.serial_log);
  std::error_code unresolved;  // then the path as given
  for (const std::string& file : {options_.report, options_.vcd, options_.sr})
    if (!file.empty()) report.attachments.push_back(std::filesystem::absolute(file, unresolved).string());
  RunEnding ending;
  ending.failure = failure;
  ending.broken = broken;
  // A pointer into the board's state, not a copy, so the board must stay as it is until
  // junit_cases() has run.
  ending.script_failure = &board_->script_failure();
  ending.ended = board_->now();
  ending.wall_seconds = figures.wall_seconds;
  ending.last_lines = last_lines(report.serial, board::ScriptBook::kLastLines);
  std::vector<ScriptRun> scripts;
  for (std::size_t i = 0; i < options_.scripts.size(); ++i) {
    // script_progress_ runs parallel to options_.scripts: entry i holds the index of script i in
    // the board's progress list, or nothing, which is passed on as a null pointer.
    const std::optional<std::size_t>& at = script_progress_[i];
    scripts.push_back({options_.scripts[i], at ? &board_->script_progress()[*at] : nullptr});
  }
  report.cases = junit_cases(program_.name, scripts, ending);
  junit_->stream() << junit_xml(report);
  return flushed(*junit_);
}

RunStats Session::stats(const board::RunOutcome& run, double wall_seconds) const {
  RunStats figures = run_stats(program_.name, *board_, run, wall_seconds);
  // finish() has flushed the pseudo-terminal by now, so the slow-client count agrees with the one
  // it reported.
  if (pty_) figures.pty = RunStats::PtyLosses{pty_->dropped_closed(), pty_->dropped_slow()};
  figures.metric_lines = findings_.stats_lines;
  return figures;
}

bool Session::write_stats_json(const RunStats& figures) {
  nlohmann::json json = stats_json(figures);
  // The metrics key is left out when there are none, whereas limits_exceeded is always written, as
  // an empty array if no limit was passed.
  if (!findings_.json.is_null()) json["metrics"] = findings_.json;
  json["limits_exceeded"] = findings_.exceeded;
  // Replacement characters for bytes that are not UTF-8 (a stop reason may quote serial text).
  stats_json_->stream() << json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  return flushed(*stats_json_);
}

}  // namespace apps
