#include "apps/session.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "board/parts.h"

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

}  // namespace

// What the pseudo-terminal's client types goes onto USART3's RX pin (PC11), 8N1 at 115200 baud, byte
// after byte as it comes.
class Session::PtyInput {
 public:
  explicit PtyInput(board::Board& board)
      : port_(board.parts().port('C')),
        encoder_(
            board.parts().scheduler, [this](bool high) { port_.drive_from_outside(kRxPin, high); },
            [this] { send_next(); }),
        scheduler_(board.parts().scheduler) {}

  void add(const std::string& bytes) {
    queued_ += bytes;
    if (!encoder_.busy()) send_next();
  }

 private:
  static constexpr unsigned kRxPin = 11;
  void send_next() {
    if (queued_.empty()) return;
    encoder_.send(static_cast<std::uint8_t>(queued_.front()), board::BitClock::of_baud(115200),
                  scheduler_.now());
    queued_.erase(0, 1);
  }

  board::GpioPort& port_;
  board::SerialEncoder encoder_;
  board::Scheduler& scheduler_;
  std::string queued_;
};

class Session::Ticker : private board::Timed {
 public:
  Ticker(board::Scheduler& scheduler, Session& session) : scheduler_(scheduler), session_(session) {
    scheduler_.wake(*this, scheduler_.now() + kTickPeriod);
  }
  ~Ticker() { scheduler_.cancel(*this); }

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
    pty_ = std::make_unique<PseudoTerminal>(options.pty_link);
    std::string link = options.pty_link.empty() ? "" : " (link " + options.pty_link + ")";
    error("USART3 is on " + pty_->path() + link);
  }
  build_board();
  stop_signal = 0;
  catch_stop_signals();
  wall_start_ = std::chrono::steady_clock::now();
}

void Session::build_board() {
  if (!options_.vcd.empty()) {
    vcd_.open(options_.vcd, std::ios::binary | std::ios::trunc);
    if (!vcd_) throw UsageError("--vcd: " + options_.vcd + ": cannot be written");
  }
  board_ = std::make_unique<board::Board>(options_.scenario);
  if (vcd_.is_open()) board_->record_vcd(vcd_);
  if (options_.lines) board_->stop_after_lines(*options_.lines);
  if (options_.duration) board_->stop_at(*options_.duration);
  board_->on_serial_byte([this](int usart, std::uint8_t byte, board::Ticks) { serial_byte(usart, byte); });
  if (pty_) pty_input_ = std::make_unique<PtyInput>(*board_);
  ticker_ = std::make_unique<Ticker>(board_->parts().scheduler, *this);
}

void Session::restart_board() {
  ticker_.reset();
  pty_input_.reset();
  board_.reset();  // which ends its waveform
  if (vcd_.is_open()) vcd_.close();
  build_board();
}

void Session::clock_stopped() { stopped_at_ = std::chrono::steady_clock::now(); }

void Session::clock_resumed() { wall_start_ += std::chrono::steady_clock::now() - stopped_at_; }

bool Session::stop_signalled() const { return stop_signal != 0; }

Session::~Session() {
  ticker_.reset();
  pty_input_.reset();
  std::fflush(stdout);
}

void Session::serial_byte(int usart, std::uint8_t byte) {
  if (usart != 3) return;
  std::fputc(byte, stdout);
  if (byte == '\n') std::fflush(stdout);
  if (pty_) pty_->write(byte);
}

void Session::tick() {
  if (stop_signal != 0 && !board_->stop_requested()) {
    board_->request_stop(std::string("stopped by ") + (stop_signal == SIGINT ? "SIGINT" : "SIGTERM"));
  }
  if (pty_) {
    pty_->flush();
    if (std::string typed = pty_->read_available(); !typed.empty()) pty_input_->add(typed);
  }
  if (options_.pacing == Pacing::Realtime) {
    auto virtual_now = std::chrono::nanoseconds(board::to_ns(board_->now()));
    std::this_thread::sleep_until(wall_start_ + virtual_now);
  }
}

void Session::finish(const RunEnd& end) {
  std::fflush(stdout);
  if (pty_) {
    pty_->flush();
    if (pty_->dropped() > 0) {
      error("the pseudo-terminal's client was absent or slow: " + std::to_string(pty_->dropped()) +
            " bytes dropped");
    }
  }
  if (!options_.stats) return;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
  double virtual_time = in_seconds(board_->now());
  board::Counters counters = board_->counters();
  std::fprintf(stderr, "--- %s stats ---\n", program_.name.c_str());
  std::fprintf(stderr, "stopped           %s\n",
               board_->stop_requested() ? board_->stop_reason().c_str() : "by a fault");
  std::fprintf(stderr, "virtual time      %.6f s\n", virtual_time);
  if (end.instructions) {
    std::fprintf(stderr, "instructions      %llu\n", static_cast<unsigned long long>(*end.instructions));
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
  std::fprintf(stderr, "wall time         %.3f s\n", wall);
  std::fprintf(stderr, "speed             %.2f x real time\n", wall > 0 ? virtual_time / wall : 0.0);
}

void Session::error(const std::string& message) const {
  std::fprintf(stderr, "%s: %s\n", program_.name.c_str(), message.c_str());
}

int run_program(const Program& program, int argc, char** argv, const std::function<RunEnd(Session&)>& run) {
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
    RunEnd end = run(session);
    session.finish(end);
    return end.exit_code;
  } catch (const UsageError& e) {
    return complain(e.what(), kExitUsage);
  } catch (const std::exception& e) {
    return complain(e.what(), kExitRuntimeError);
  }
}

}  // namespace apps
