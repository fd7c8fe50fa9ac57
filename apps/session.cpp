#include "apps/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "apps/junit.h"
#include "apps/run_report.h"
#include "board/parts.h"
#include "board/script/script_runner.h"
#include "board/units.h"
#include "common/files.h"
#include "common/output_file.h"
#include "common/text.h"

namespace apps {

namespace {

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void on_stop_signal(int signal) { stop_signal = signal; }

void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

double in_seconds(board::Ticks ticks) { return static_cast<double>(ticks) / board::kTicksPerSecond; }

constexpr board::Ticks kTickPeriod = board::ms(1);

std::string count_text(std::uint64_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// "RCC+0x70 (2 reads), 0x50060800 (1 write)": each address no model answered, by block and offset; the
// first kShown of them.
std::string unmodelled_text(const std::vector<board::UnmodelledAccess>& accesses) {
  constexpr std::size_t kShown = 16;
  std::string text;
  for (std::size_t i = 0; i < accesses.size() && i < kShown; ++i) {
    const board::UnmodelledAccess& a = accesses[i];
    if (!text.empty()) text += ", ";
    text += board::address_name(a.address) + " (";
    if (a.reads != 0) text += count_text(a.reads, "read");
    if (a.reads != 0 && a.writes != 0) text += ", ";
    if (a.writes != 0) text += count_text(a.writes, "write");
    text += ")";
  }
  if (accesses.size() > kShown)
    text += " and " + std::to_string(accesses.size() - kShown) + " more addresses";
  return text;
}

}  // namespace

// What the pseudo-terminal's client types goes onto USART3's RX pin (PC11), 8N1 at 115200 baud, after
// what is queued. The queue is bounded: a client that types faster than the line carries loses the
// excess, counted, and each tick reads only what the queue has room for, so the board never waits.
class Session::PtyInput {
 public:
  static constexpr std::size_t kQueueLimit = 4096;  // about 0.36 s of the line

  PtyInput(board::Board& board, PseudoTerminal& pty) : board_(board), pty_(pty) {}

  void poll() {
    const std::size_t room = kQueueLimit - std::min(kQueueLimit, board_.serial_input_pending(3));
    const std::string typed = pty_.read_available(kQueueLimit);
    const std::size_t taken = std::min(room, typed.size());
    if (taken > 0) board_.send_serial(3, std::string_view(typed).substr(0, taken));
    dropped_ += typed.size() - taken;
  }
  std::uint64_t dropped() const { return dropped_; }

 private:
  board::Board& board_;
  PseudoTerminal& pty_;
  std::uint64_t dropped_ = 0;
};

// The waveform on its way to the file, counted; what a replay gives again before `skip` is dropped.
class Session::OutputGate : public std::streambuf {
 public:
  explicit OutputGate(std::streambuf& to) : to_(to) {}
  std::uint64_t given = 0, skip = 0;

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    const auto n = static_cast<std::uint64_t>(count);
    const std::uint64_t dropped = given >= skip ? 0 : std::min(n, skip - given);
    given += n;
    if (dropped == n) return count;
    const auto rest = static_cast<std::streamsize>(n - dropped);
    return to_.sputn(bytes + dropped, rest) == rest ? count : 0;
  }
  int sync() override { return to_.pubsync(); }

 private:
  std::streambuf& to_;
};

class Session::Ticker : private board::Timed {
 public:
  Ticker(board::Scheduler& scheduler, Session& session) : scheduler_(scheduler), session_(session) {
    scheduler_.wake(*this, scheduler_.now() + kTickPeriod);
  }

 private:
  void on_time(board::Ticks now) override {
    session_.tick();
    scheduler_.wake(*this, now + kTickPeriod);
  }

  board::Scheduler& scheduler_;
  Session& session_;
};

Session::Session(const Program& program, const RunOptions& options) : program_(program), options_(options) {
  if (options.pty) {
    try {
      pty_ = std::make_unique<PseudoTerminal>(options.pty_link);
    } catch (const PseudoTerminal::LinkError& e) {
      throw UsageError(std::string("--pty-link: ") + e.what());
    }
    std::string link = options.pty_link.empty() ? "" : " (link " + common::quoted(options.pty_link) + ")";
    error("USART3 is on " + pty_->path() + link);
  }
  if (!options.junit.empty()) junit_ = std::make_unique<OutputFile>("--junit", options.junit);
  if (!options.report.empty()) report_ = std::make_unique<OutputFile>("--report", options.report);
  if (!options.stats_json.empty())
    stats_json_ = std::make_unique<OutputFile>("--stats-json", options.stats_json);
  build_board();
  stop_signal = 0;
  catch_stop_signals();
  wall_start_ = std::chrono::steady_clock::now();
  started_ = std::time(nullptr);
}

void Session::build_board() {
  if (!options_.report.empty() && options_.vcd.empty() && temporary_vcd_.empty()) {
    std::string name = (std::filesystem::temp_directory_path() / "tempnode-report-XXXXXX.vcd").string();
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
  try {
    board_ = std::make_unique<board::Board>(options_.scenario);
    if (vcd_) {
      vcd_gate_ = std::make_unique<OutputGate>(*vcd_->stream().rdbuf());
      vcd_out_ = std::make_unique<std::ostream>(vcd_gate_.get());
      board_->record_vcd(*vcd_out_, options_.vcd_window);
    }
    for (const board::Script& script : options_.scripts) board_->run_script(script);
  } catch (const board::ScenarioError& e) {
    throw UsageError(e.what());
  }
  if (options_.lines) board_->stop_after_lines(*options_.lines);
  if (options_.duration) board_->stop_at(*options_.duration);
  board_->on_serial_byte([this](int usart, std::uint8_t byte, board::Ticks) { serial_byte(usart, byte); });
  if (pty_) pty_input_ = std::make_unique<PtyInput>(*board_, *pty_);
  ticker_ = std::make_unique<Ticker>(board_->parts().scheduler, *this);
}

void Session::restart_board() {
  ticker_.reset();
  pty_input_.reset();
  board_.reset();  // which ends its waveform
  vcd_.reset();
  serial_log_.reset();
  build_board();
}

Session::OutputCounts Session::outputs_given() const {
  return {serial_given_, vcd_gate_ ? vcd_gate_->given : 0};
}

void Session::skip_outputs_until(OutputCounts counts) {
  serial_skip_ = counts.serial;
  if (vcd_gate_) vcd_gate_->skip = counts.waveform;
}

void Session::flush_outputs() {
  std::fflush(stdout);
  if (vcd_out_) vcd_out_->flush();
  if (vcd_) vcd_->flush();
  if (serial_log_) serial_log_->flush();
  if (pty_) pty_->flush();
}

void Session::clock_stopped() { stopped_at_ = std::chrono::steady_clock::now(); }

void Session::clock_resumed() { wall_start_ += std::chrono::steady_clock::now() - stopped_at_; }

bool Session::stop_signalled() const { return stop_signal != 0; }

Session::~Session() {
  ticker_.reset();
  pty_input_.reset();
  std::fflush(stdout);
  if (!temporary_vcd_.empty()) std::remove(temporary_vcd_.c_str());
}

void Session::serial_byte(int usart, std::uint8_t byte) {
  if (usart != 3 || serial_given_++ < serial_skip_) return;
  std::fputc(byte, stdout);
  if (byte == '\n') std::fflush(stdout);
  if (pty_) pty_->write(byte);
  if (serial_log_) serial_log_->stream().put(static_cast<char>(byte));
  if (stdout_error_ == 0 && std::ferror(stdout)) stdout_error_ = errno != 0 ? errno : EIO;
}

void Session::tick() {
  if (stop_signal != 0 && !board_->stop_requested()) {
    board_->request_stop(std::string("stopped by ") + (stop_signal == SIGINT ? "SIGINT" : "SIGTERM"));
  }
  if (pty_) {
    pty_->flush();
    pty_input_->poll();
  }
  if (options_.timeout && board_->now() >= *options_.timeout && !board_->stop_requested()) {
    timed_out_ = true;
    board_->request_stop("reached the --timeout of " + board::seconds_text(*options_.timeout));
  }
  if ((vcd_ && vcd_->failed()) || (serial_log_ && serial_log_->failed()) || stdout_error_ != 0) {
    board_->request_stop("an output could not be written");
  }
  if (options_.pacing == Pacing::Realtime) {
    auto virtual_now = std::chrono::nanoseconds(board::to_ns(board_->now()));
    std::this_thread::sleep_until(wall_start_ + virtual_now);
  }
}

// A closed standard stream would be taken by the next file opened (the serial output would go into the
// waveform): each closed one gets /dev/null. False when stdout was closed.
bool standard_streams_open() {
  bool stdout_open = true;
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) stdout_open = false;
    open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);  // the lowest free descriptor: fd
  }
  return stdout_open;
}

int exit_code_of(const board::RunOutcome& run) {
  switch (run.stop) {
    case board::RunOutcome::Stop::Fault: return kExitFault;
    case board::RunOutcome::Stop::NotStarted: return kExitBadImage;
    case board::RunOutcome::Stop::Board:
    case board::RunOutcome::Stop::Returned: break;
  }
  return kExitDone;
}

int Session::finish(const board::RunOutcome& run) {
  std::fflush(stdout);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
  if (pty_) {
    pty_->flush();
    if (pty_->dropped_slow() > 0) {
      error("the pseudo-terminal's client was slow: " + std::to_string(pty_->dropped_slow()) +
            " bytes dropped");
    }
    if (pty_input_->dropped() > 0) {
      error("the pseudo-terminal's client typed faster than USART3 takes: " +
            std::to_string(pty_input_->dropped()) + " bytes dropped");
    }
  }
  std::string failure;
  int code = outcome(run, failure);
  if (!failure.empty() && exit_code_of(run) == kExitDone)
    error(failure);  // a fault or bad image is told already
  for (const std::string& exceeded : findings_.exceeded) error("limit: " + exceeded);
  if (!findings_.exceeded.empty() && code == kExitDone) {
    failure = "limit: " + findings_.exceeded.front();
    code = kExitRuntimeError;
  }
  bool written = outputs_written();
  for (const std::string& output : findings_.output_errors) error(output);
  written = written && findings_.output_errors.empty();
  if (!written && failure.empty()) failure = "an output file could not be written";
  if (report_) written = write_report() && written;
  // The run could not go on, or its outputs are incomplete: errors rather than failures.
  const bool broken = exit_code_of(run) != kExitDone || !written;
  if (junit_) written = write_junit(failure, broken, wall) && written;
  if (stats_json_) written = write_stats_json(run, wall) && written;
  if (!written && code == kExitDone) code = kExitRuntimeError;
  if (options_.stats) report_stats(run, wall);
  return code;
}

int Session::outcome(const board::RunOutcome& run, std::string& failure) const {
  if (const int code = exit_code_of(run); code != kExitDone) {
    failure = (code == kExitFault ? "the firmware stopped: " : "cannot load the image: ") + run.message;
    return code;
  }
  if (const auto& f = board_->script_failure()) {
    const std::string where = f->source.text();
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

bool Session::outputs_written() {
  bool written = true;
  if (vcd_) board_->end_vcd();
  for (OutputFile* file : {vcd_.get(), serial_log_.get()}) {
    if (file == nullptr || file->flush()) continue;
    error(file->failure());
    written = false;
  }
  if (std::fflush(stdout) != 0 && stdout_error_ == 0) stdout_error_ = errno;
  if (stdout_error_ != 0) {
    error("stdout: " + common::unwritable(stdout_error_));
    written = false;
  }
  return written;
}

bool Session::write_report() {
  const std::string problem =
      write_run_report(options_.vcd.empty() ? temporary_vcd_ : options_.vcd, report_->stream());
  if (!problem.empty()) error("--report: " + problem);
  if (report_->flush()) return problem.empty();
  error(report_->failure());
  return false;
}

bool Session::write_junit(const std::string& failure, bool broken, double wall_seconds) {
  JunitReport report;
  report.suite = program_.name;
  report.classname = junit_classname(program_.name, options_.scenario_file);
  report.wall_seconds = wall_seconds;
  report.virtual_seconds = in_seconds(board_->now());
  report.started = started_;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) report.hostname = host;
  report.serial = board_->serial_output(3);
  report.serial_bytes = board_->serial_bytes(3);
  for (const auto& [what, path] :
       {std::pair<const char*, const std::string&>{"serial log", options_.serial_log},
        {"JUnit report", options_.junit}}) {
    if (!path.empty()) report.files.emplace_back(what, path);
  }
  std::error_code unresolved;  // then the path as given
  for (const std::string& file : {options_.report, options_.vcd})
    if (!file.empty()) report.attachments.push_back(std::filesystem::absolute(file, unresolved).string());
  const auto& f = board_->script_failure();
  std::vector<std::string> names;
  for (const board::Script& script : options_.scripts) names.push_back(script.name);
  if (names.empty()) names.push_back(program_.name + " run");
  for (const std::string& name : names) {
    JunitCase& c = report.cases.emplace_back();
    c.name = name;
    if (failure.empty() || (f && f->script != name && !broken)) continue;
    c.outcome = broken ? JunitCase::Outcome::Error : JunitCase::Outcome::Failed;
    c.message = failure;
    c.last_lines =
        f && f->script == name ? f->last_lines : last_lines(report.serial, board::ScriptBook::kLastLines);
  }
  junit_->stream() << junit_xml(report);
  if (junit_->flush()) return true;
  error(junit_->failure());
  return false;
}

void Session::report_stats(const board::RunOutcome& run, double wall) {
  double virtual_time = in_seconds(board_->now());
  board::Counters counters = board_->counters();
  std::fprintf(stderr, "--- %s stats ---\n", program_.name.c_str());
  std::fprintf(stderr, "stopped           %s\n",
               board_->stop_requested() ? board_->stop_reason().c_str() : "by a fault");
  std::fprintf(stderr, "virtual time      %.6f s\n", virtual_time);
  if (run.instructions) {
    std::fprintf(stderr, "instructions      %llu\n", static_cast<unsigned long long>(*run.instructions));
  }
  std::fprintf(stderr, "interrupts taken  %llu\n",
               static_cast<unsigned long long>(counters.interrupts_taken));
  std::fprintf(stderr, "bus resets        %llu\n", static_cast<unsigned long long>(counters.bus_resets));
  std::fprintf(stderr, "bus slots         %llu\n", static_cast<unsigned long long>(counters.bus_slots));
  std::fprintf(stderr, "framing errors    %llu (USART3 TX)\n",
               static_cast<unsigned long long>(counters.serial_framing_errors));
  std::fprintf(stderr, "unmodelled        %llu reads, %llu writes\n",
               static_cast<unsigned long long>(counters.unmodelled_reads),
               static_cast<unsigned long long>(counters.unmodelled_writes));
  if (pty_) {
    std::fprintf(stderr,
                 "pseudo-terminal   %llu bytes dropped while no client had it open, %llu behind a slow one\n",
                 static_cast<unsigned long long>(pty_->dropped_closed()),
                 static_cast<unsigned long long>(pty_->dropped_slow()));
  }
  if (const std::string where = unmodelled_text(board_->unmodelled_accesses()); !where.empty())
    std::fprintf(stderr, "not modelled      %s\n", where.c_str());
  for (const std::string& line : findings_.stats_lines) std::fprintf(stderr, "%s\n", line.c_str());
  std::fprintf(stderr, "wall time         %.3f s\n", wall);
  std::fprintf(stderr, "speed             %.2f x real time\n", wall > 0 ? virtual_time / wall : 0.0);
}

void Session::error(const std::string& message) const {
  std::fprintf(stderr, "%s: %s\n", program_.name.c_str(), common::printable(message).c_str());
}

int run_program(const Program& program, int argc, char** argv,
                const std::function<board::RunOutcome(Session&)>& run) {
  auto say = [&](const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program.name.c_str(), common::printable(message).c_str());
  };
  auto complain = [&](const std::string& message, int code) {
    say(message);
    return code;
  };
  if (!standard_streams_open())
    return complain("stdout is closed: the serial output would be lost", kExitRuntimeError);
  RunOptions options;
  try {
    options =
        parse_run_options(program, std::vector<std::string>(argv + 1, argv + argc), isatty(STDOUT_FILENO));
  } catch (const UsageError& e) {
    return complain(e.what(), kExitUsage);
  }
  if (options.help) {
    if (std::fputs(usage(program).c_str(), stdout) < 0 || std::fflush(stdout) != 0)
      return complain("stdout: " + common::unwritable(errno), kExitRuntimeError);
    return kExitDone;
  }
  if (options.announce) say(what_runs(program, options));
  try {
    Session session(program, options);
    return session.finish(run(session));
  } catch (const UsageError& e) {
    return complain(e.what(), kExitUsage);
  } catch (const std::exception& e) {
    return complain(e.what(), kExitRuntimeError);
  }
}

}  // namespace apps

namespace apps {

bool Session::write_stats_json(const board::RunOutcome& run, double wall) {
  const board::Counters counters = board_->counters();
  const double virtual_time = in_seconds(board_->now());
  nlohmann::json json = {
      {"program", program_.name},
      {"stopped", board_->stop_requested() ? board_->stop_reason() : std::string("by a fault")},
      {"virtual_time_s", virtual_time},
      {"interrupts_taken", counters.interrupts_taken},
      {"bus_resets", counters.bus_resets},
      {"bus_slots", counters.bus_slots},
      {"serial_framing_errors", counters.serial_framing_errors},
      {"unmodelled_reads", counters.unmodelled_reads},
      {"unmodelled_writes", counters.unmodelled_writes},
      {"wall_time_s", wall},
      {"speed", wall > 0 ? virtual_time / wall : 0.0}};
  if (run.instructions) json["instructions"] = *run.instructions;
  if (!findings_.json.is_null()) json["metrics"] = findings_.json;
  json["limits_exceeded"] = findings_.exceeded;
  // Replacement characters for bytes that are not UTF-8 (a stop reason may quote serial text).
  stats_json_->stream() << json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  if (stats_json_->flush()) return true;
  error(stats_json_->failure());
  return false;
}

}  // namespace apps
