#include "apps/session.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "apps/run_report.h"
#include "board/parts.h"
#include "board/text.h"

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
    std::string link = options.pty_link.empty() ? "" : " (link " + board::quoted(options.pty_link) + ")";
    error("USART3 is on " + pty_->path() + link);
  }
  if (!options.stats_json.empty()) {
    try {
      board::open_output(stats_json_, options.stats_json);
    } catch (const board::InputError& e) {
      throw UsageError(std::string("--stats-json: ") + e.what());
    }
  }
  build_board();
  stop_signal = 0;
  catch_stop_signals();
  wall_start_ = std::chrono::steady_clock::now();
}

void Session::build_board() {
  auto open = [](std::ofstream& file, const std::string& path, const char* option) {
    if (path.empty()) return;
    file.open(path, std::ios::binary | std::ios::trunc);
    if (!file) throw UsageError(std::string(option) + ": " + board::quoted(path) + ": cannot be written");
  };
  if (!options_.report.empty() && options_.vcd.empty() && temporary_vcd_.empty()) {
    std::string name = (std::filesystem::temp_directory_path() / "tempnode-report-XXXXXX.vcd").string();
    const int fd = mkstemps(name.data(), 4);
    if (fd < 0) throw UsageError("--report: no temporary file for the run's waveform");
    close(fd);
    temporary_vcd_ = name;
  }
  if (options_.vcd.empty()) {
    open(vcd_, temporary_vcd_, "--report");
  } else {
    open(vcd_, options_.vcd, "--vcd");
  }
  open(serial_log_, options_.serial_log, "--serial-log");
  try {
    board_ = std::make_unique<board::Board>(options_.scenario);
    if (vcd_.is_open()) {
      vcd_gate_ = std::make_unique<OutputGate>(*vcd_.rdbuf());
      vcd_out_ = std::make_unique<std::ostream>(vcd_gate_.get());
      board_->record_vcd(*vcd_out_);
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
  if (vcd_.is_open()) vcd_.close();
  if (serial_log_.is_open()) serial_log_.close();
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
  if (vcd_.is_open()) vcd_.flush();
  if (serial_log_.is_open()) serial_log_.flush();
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
  if (serial_log_.is_open()) serial_log_.put(static_cast<char>(byte));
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
  if ((vcd_.is_open() && (!vcd_ || !*vcd_out_)) || (serial_log_.is_open() && !serial_log_)) {
    board_->request_stop("an output file could not be written");
  }
  if (options_.pacing == Pacing::Realtime) {
    auto virtual_now = std::chrono::nanoseconds(board::to_ns(board_->now()));
    std::this_thread::sleep_until(wall_start_ + virtual_now);
  }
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
    if (pty_->dropped() > 0) {
      error("the pseudo-terminal's client was absent or slow: " + std::to_string(pty_->dropped()) +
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
  if (!options_.report.empty()) written = write_report() && written;
  if (!options_.junit.empty()) written = write_junit(failure, wall) && written;
  if (!options_.stats_json.empty()) written = write_stats_json(run, wall) && written;
  if (!written && code == kExitDone) code = kExitRuntimeError;
  if (options_.stats) report_stats(run, wall);
  return code;
}

int Session::outcome(const board::RunOutcome& run, std::string& failure) const {
  if (const int code = exit_code_of(run); code != kExitDone) {
    failure = code == kExitFault ? "the firmware faulted" : "the image could not be loaded";
    return code;
  }
  if (const auto& f = board_->script_failure()) {
    const std::string where = f->source.text();
    failure = (where.empty() ? board::quoted(f->script) : where) + ": " + f->step + " failed at " +
              board::seconds_text(f->at) + ": " + f->reason + "; last lines on USART3:";
    for (const std::string& line : f->last_lines) failure.append(" ").append(board::quoted(line));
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
  auto check = [&](std::ofstream& file, const std::string& path, const char* option) {
    if (!file.is_open()) return;
    file.flush();
    if (file) return;
    error(std::string(option) + ": " + board::quoted(path) + ": could not be written completely");
    written = false;
  };
  if (vcd_.is_open()) board_->end_vcd();
  check(vcd_, options_.vcd.empty() ? temporary_vcd_ : options_.vcd,
        options_.vcd.empty() ? "--report" : "--vcd");
  check(serial_log_, options_.serial_log, "--serial-log");
  return written;
}

bool Session::write_report() {
  const std::string problem =
      write_run_report(options_.vcd.empty() ? temporary_vcd_ : options_.vcd, options_.report);
  if (!problem.empty()) error("--report: " + problem);
  return problem.empty();
}

bool Session::write_junit(const std::string& failure, double wall_seconds) {
  std::vector<std::string> names;
  for (const board::Script& script : options_.scripts) names.push_back(script.name);
  if (names.empty()) names.push_back(program_.name + " run");
  const auto& f = board_->script_failure();
  auto failed = [&](const std::string& name) { return !failure.empty() && (!f || f->script == name); };
  const auto failures = std::count_if(names.begin(), names.end(), failed);
  char time[32];
  std::snprintf(time, sizeof time, "%.6f", static_cast<double>(board_->now()) / board::kTicksPerSecond);
  // The report page and the waveform, as CI servers show attachments.
  std::string attachments;
  std::error_code unresolved;  // then the path as given
  for (const std::string& file : {options_.report, options_.vcd})
    if (!file.empty())
      attachments +=
          "[[ATTACHMENT|" + board::xml_text(std::filesystem::absolute(file, unresolved).string()) + "]]\n";
  std::ofstream out(options_.junit, std::ios::binary | std::ios::trunc);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<testsuites tests=\"" << names.size() << "\" failures=\"" << failures << "\">\n"
      << "  <testsuite name=\"" << board::xml_text(program_.name) << "\" tests=\"" << names.size()
      << "\" failures=\"" << failures << "\" time=\"" << wall_seconds << "\">\n";
  for (const std::string& name : names) {
    out << "    <testcase name=\"" << board::xml_text(name) << "\" classname=\""
        << board::xml_text(options_.scenario_file.empty() ? program_.name : options_.scenario_file)
        << "\" time=\"" << time << "\"";
    if (!failed(name) && attachments.empty()) {
      out << "/>\n";
      continue;
    }
    out << ">\n";
    if (failed(name)) {
      out << "      <failure message=\"" << board::xml_text(failure) << "\">" << board::xml_text(failure);
      if (f) {
        out << "\nlast lines on USART3:";
        for (const std::string& line : f->last_lines) out << "\n" << board::xml_text(line);
      }
      out << "</failure>\n";
    }
    if (!attachments.empty()) out << "      <system-out>" << attachments << "</system-out>\n";
    out << "    </testcase>\n";
  }
  out << "  </testsuite>\n</testsuites>\n";
  out.flush();
  if (!out) error("--junit: " + board::quoted(options_.junit) + ": could not be written");
  return static_cast<bool>(out);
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
  if (const std::string where = unmodelled_text(board_->unmodelled_accesses()); !where.empty())
    std::fprintf(stderr, "not modelled      %s\n", where.c_str());
  for (const std::string& line : findings_.stats_lines) std::fprintf(stderr, "%s\n", line.c_str());
  std::fprintf(stderr, "wall time         %.3f s\n", wall);
  std::fprintf(stderr, "speed             %.2f x real time\n", wall > 0 ? virtual_time / wall : 0.0);
}

void Session::error(const std::string& message) const {
  std::fprintf(stderr, "%s: %s\n", program_.name.c_str(), message.c_str());
}

int run_program(const Program& program, int argc, char** argv,
                const std::function<board::RunOutcome(Session&)>& run) {
  auto complain = [&](const std::string& message, int code) {
    std::fprintf(stderr, "%s: %s\n", program.name.c_str(), message.c_str());
    return code;
  };
  RunOptions options;
  try {
    options =
        parse_run_options(program, std::vector<std::string>(argv + 1, argv + argc), isatty(STDOUT_FILENO));
  } catch (const UsageError& e) {
    return complain(e.what(), kExitUsage);
  }
  if (options.help) {
    std::fputs(usage(program).c_str(), stdout);
    return kExitDone;
  }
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
  std::ofstream& out = stats_json_;
  // Replacement characters for bytes that are not UTF-8 (a stop reason may quote serial text).
  out << json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  out.flush();
  if (!out) error("--stats-json: " + board::quoted(options_.stats_json) + ": could not be written");
  return static_cast<bool>(out);
}

}  // namespace apps
