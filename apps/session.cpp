/*
 * Connects one board run to the process around it: output files, stdout, a pseudo-terminal,
 * signals and the wall clock. The Session constructor opens the outputs and builds the board, and
 * only then installs the signal handlers and takes the start time. From there the board drives the
 * work: it calls serial_byte for bytes on its serial ports, and its scheduler wakes the Ticker,
 * which calls tick each virtual millisecond. tick ends a run only by asking the board to stop,
 * handing it the reason.
 */
#include "apps/session.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <utility>

#include "apps/output_gate.h"
#include "apps/pty_input.h"
#include "board/parts.h"
#include "board/units.h"
#include "common/text.h"

namespace apps {

namespace {

// A signal handler can portably write little else than a volatile sig_atomic_t, so it only notes
// the number and tick acts on it later.
volatile std::sig_atomic_t received_signal = 0;

extern "C" void on_stop_signal(int signal) { received_signal = signal; }

void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

constexpr board::Ticks kTickPeriod = board::ms(1);

}  // namespace

Ticker::Ticker(board::Scheduler& scheduler, std::function<void()> tick)
    : scheduler_(scheduler), tick_(std::move(tick)) {
  scheduler_.wake(*this, scheduler_.now() + kTickPeriod);
}

void Ticker::on_time(board::Ticks now) {
  tick_();
  scheduler_.wake(*this, now + kTickPeriod);
}

std::vector<std::optional<std::size_t>> set_up_run(board::Board& board, const RunOptions& options) {
  std::vector<std::optional<std::size_t>> progress;
  try {
    for (const board::Script& script : options.scripts) progress.push_back(board.run_script(script));
  } catch (const board::ScenarioError& e) {
    throw UsageError(e.what());
  }
  if (options.lines) board.stop_after_lines(*options.lines);
  if (options.duration) board.stop_at(*options.duration);
  return progress;
}

Session::Session(const Program& program, const RunOptions& options) : program_(program), options_(options) {
  if (options.pty) {
    try {
      pty_ = std::make_unique<PseudoTerminal>(options.pty_link);
    } catch (const PseudoTerminal::LinkError& e) {
      throw UsageError(std::string("--pty-link: ") + e.what());
    }
    std::string link =
        options.pty_link.empty() ? "" : " (link " + common::quoted_path(options.pty_link) + ")";
    error("USART3 is on " + pty_->path() + link);
  }
  if (!options.junit.empty()) junit_ = std::make_unique<OutputFile>("--junit", options.junit);
  if (!options.report.empty()) report_ = OutputFile::replacing("--report", options.report);
  if (!options.stats_json.empty())
    stats_json_ = std::make_unique<OutputFile>("--stats-json", options.stats_json);
  build_board();
  // Cleared before the handlers go in, or a signal left from an earlier Session would stop this
  // run at its first tick.
  received_signal = 0;
  catch_stop_signals();
  wall_start_ = std::chrono::steady_clock::now();
  started_ = std::time(nullptr);
}

void Session::build_board() {
  if (!options_.report.empty() && options_.vcd.empty()) {
    std::string name = (std::filesystem::temp_directory_path() / "tempnode-report-XXXXXX.vcd").string();
    // mkstemps fills in the X's in place and creates the file; 4 is the length of ".vcd". The
    // descriptor is closed because OutputFile is given the file by name.
    const int fd = mkstemps(name.data(), 4);
    if (fd < 0) throw UsageError("--report: no temporary file for the run's waveform");
    close(fd);
    temporary_vcd_ = name;
  }
  if (!options_.vcd.empty()) {
    vcd_ = std::make_unique<OutputFile>("--vcd", options_.vcd);
  } else if (!temporary_vcd_.empty()) {
    vcd_ = std::make_unique<OutputFile>("--report", temporary_vcd_);
  }
  if (!options_.serial_log.empty())
    serial_log_ = std::make_unique<OutputFile>("--serial-log", options_.serial_log);
  if (!options_.sr.empty()) session_file_ = std::make_unique<OutputFile>("--sr", options_.sr);
  try {
    board_ = std::make_unique<board::Board>(options_.scenario);
    if (vcd_) {
      vcd_gate_ = std::make_unique<OutputGate>(*vcd_->stream().rdbuf());
      vcd_out_ = std::make_unique<std::ostream>(vcd_gate_.get());
      board_->record_vcd(*vcd_out_, options_.vcd_window, options_.vcd_timescale_ns);
    }
    if (session_file_)
      board_->record_session(session_file_->stream(), options_.samplerate_hz, options_.vcd_window);
  } catch (const board::ScenarioError& e) {
    throw UsageError(e.what());
  }
  script_progress_ = set_up_run(*board_, options_);
  board_->on_serial_byte([this](int usart, std::uint8_t byte, board::Ticks) { serial_byte(usart, byte); });
  if (pty_) pty_input_ = std::make_unique<PtyInput>(*board_, *pty_);
  ticker_ = std::make_unique<Ticker>(board_->parts().scheduler, [this] { tick(); });
}

Session::OutputCounts Session::outputs_given() const {
  return {serial_given_, vcd_gate_ ? vcd_gate_->given : 0};
}

void Session::skip_outputs_until(OutputCounts counts) {
  serial_skip_ = counts.serial;
  if (vcd_gate_) vcd_gate_->skip = counts.waveform;
}

void Session::keep_typed_input(TypedHistory history) {
  typed_history_ = std::move(history);
  // The new PtyInput gets a pointer into typed_history_, so that member must be set first and
  // outlive it.
  if (pty_) pty_input_ = std::make_unique<PtyInput>(*board_, *pty_, &*typed_history_);
}

void Session::flush_outputs() {
  std::fflush(stdout);
  // vcd_out_ comes before vcd_, as it writes through the gate into vcd_'s buffer.
  if (vcd_out_) vcd_out_->flush();
  if (vcd_) vcd_->flush();
  if (serial_log_) serial_log_->flush();
  if (session_file_) session_file_->flush();
  if (pty_) pty_->flush();
}

void Session::clock_stopped() { stopped_at_ = std::chrono::steady_clock::now(); }

// Moves the start forward by the length of the halt: a start at 10 s and a halt from 12 s to 17 s
// give a start of 15 s. Needs an earlier clock_stopped.
void Session::clock_resumed() { wall_start_ += std::chrono::steady_clock::now() - stopped_at_; }

int Session::stop_signal() const { return received_signal; }

Session::~Session() {
  // Both were made on the board, and the PtyInput on the terminal too, so they go while these
  // still exist.
  ticker_.reset();
  pty_input_.reset();
  std::fflush(stdout);
  if (!temporary_vcd_.empty()) std::remove(temporary_vcd_.c_str());
}

void Session::serial_byte(int usart, std::uint8_t byte) {
  // Only USART3 bytes reach the count, and they are counted even when skipped: with a skip of 500,
  // bytes 1 to 500 are dropped and byte 501 is the first written.
  if (usart != 3 || serial_given_++ < serial_skip_) return;
  std::fputc(byte, stdout);
  if (byte == '\n') std::fflush(stdout);
  if (pty_) pty_->write(byte);
  if (serial_log_) serial_log_->stream().put(static_cast<char>(byte));
  if (stdout_error_ == 0 && std::ferror(stdout)) stdout_error_ = errno != 0 ? errno : EIO;
}

void Session::tick() {
  if (received_signal != 0 && !board_->stop_requested()) {
    board_->request_stop(std::string("stopped by ") + (received_signal == SIGINT ? "SIGINT" : "SIGTERM"));
  }
  if (pty_) {
    pty_->flush();
    pty_input_->poll();
  }
  if (options_.timeout && board_->now() >= *options_.timeout && !board_->stop_requested()) {
    timed_out_ = true;
    board_->request_stop("reached the --timeout of " + board::seconds_text(*options_.timeout));
  }
  const bool failed = (vcd_ && vcd_->failed()) || (serial_log_ && serial_log_->failed()) ||
                      (session_file_ && session_file_->failed());
  if (failed || stdout_error_ != 0) {
    board_->request_stop("an output could not be written");
  }
  if (options_.pacing == Pacing::Realtime) {
    // A board ahead of the wall clock waits here: at 250 ms of virtual time it sleeps until 250 ms
    // after wall_start_. One that is behind does not wait, since sleep_until returns at once for a
    // past time.
    auto virtual_now = std::chrono::nanoseconds(board::to_ns(board_->now()));
    std::this_thread::sleep_until(wall_start_ + virtual_now);
  }
}

void Session::error(const std::string& message) const { say(program_, message); }

}  // namespace apps
