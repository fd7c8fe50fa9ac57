#include "emu/gdb/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "board/board.h"

namespace emu::gdb {

namespace {

constexpr int kPollMilliseconds = 50;                   // how often a waiting server looks at should_end
constexpr auto kSendTimeout = std::chrono::seconds(5);  // a client that takes no reply this long is let go
constexpr char kRefusal[] = "E.tempnode-emu already has a debugger attached; one at a time";

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string endpoint(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

Server::Server(std::uint16_t port, Core& core, ServerHooks hooks)
    : core_(core), hooks_(std::move(hooks)), protocol_(core, hooks_.note) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw PortError(std::string("cannot open a socket: ") + std::strerror(errno), false);
  int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 1) != 0) {
    int error = errno;
    close_fd(listener_);
    throw PortError("port " + std::to_string(port) + " on 127.0.0.1: " + std::strerror(error),
                    error == EADDRINUSE);
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    close_fd(listener_);
    throw PortError(std::string("cannot make a pipe: ") + std::strerror(errno), false);
  }
}

Server::~Server() {
  close_fd(client_);
  close_fd(next_client_);
  close_fd(listener_);
  close_fd(wake_[0]);
  close_fd(wake_[1]);
}

RunResult Server::run(bool wait) {
  bool halted = wait;
  Next next = Next::Continue;
  hooks_.note((wait ? "waiting for a debugger on " : "a debugger can attach on ") + endpoint(port_));
  std::string irreversible = hooks_.irreversible;
  if (irreversible.empty()) {
    try {
      timeline_.emplace(Timeline::start(hooks_.end_signal));
      protocol_.offer_reverse();
    } catch (const std::runtime_error& e) {  // the system is short of memory or processes
      irreversible = e.what();
    }
  }
  if (!irreversible.empty()) hooks_.note("reverse execution is off: " + irreversible);
  for (;;) {
    if (halted) {
      hooks_.halted();
      next = client_ < 0 && !wait_for_client() ? Next::End : serve_halted();
      hooks_.resumed();
      if (next == Next::Kill) {
        drop_client();
        return ended(ended_by_request("killed by the debugger"));
      }
      if (next == Next::End) return ended(ended_by_request(""));
      if (next == Next::Detach) {
        drop_client();
        if (client_ >= 0) continue;  // the next client, which finds the core halted
        next = Next::Continue;
      }
    }
    RunResult result = run_core(next);
    if (result.stop != Stop::Halted) core_.cancel_halt();
    if (timeline_ && result.stop == Stop::Halted && next != Next::Step && !halt_asked_ && client_ >= 0) {
      halted = keep_checkpoint();  // a slice's end: the run goes on, but in a checkpoint woken
      continue;
    }
    if (client_gone_) drop_client();
    if (result.stop == Stop::Board) {
      if (client_ >= 0 && !resuming_) send(protocol_.stop_reply(result));
      lose_client("the run has ended");
      drop_client();
      return ended(result);
    }
    if (client_ < 0) {
      if (result.stop == Stop::Fault) return ended(result);
      halted = false;  // a client that left; the run goes on as if it had never come
      next = Next::Continue;
      continue;
    }
    halted = true;
    last_stop_ = protocol_.stop_reply(result, interrupted_ ? kSigInt : kSigTrap);
    if (client_arrived_.exchange(false)) continue;  // it asks why the core stands with '?'
    if (!resuming_) {
      send(last_stop_);
    } else if (result.stop != Stop::Halted) {
      hooks_.note("the core stopped while resumed by a monitor command: " + result.message);
    }
  }
}

// The run ends in this process: the checkpoints go (and with them the supervisor's wait for this one).
RunResult Server::ended(RunResult result) {
  if (timeline_) timeline_->clear();
  return result;
}

RunResult Server::ended_by_request(const std::string& why) {
  board::Board& board = core_.board();
  if (!board.stop_requested() && !why.empty()) board.request_stop(why);
  if (!board.stop_requested()) board.request_stop("stopped while halted");
  return {Stop::Board, board.stop_reason()};
}

// ---- halted: one packet after another --------------------------------------------------------------

Server::Next Server::serve_halted() {
  interrupted_ = false;
  inputs_.take_interrupt();  // the core is halted already
  if (timeline_ && client_ >= 0) keep_checkpoint();
  for (;;) {
    if (should_end()) return Next::End;
    while (std::optional<Input> input = inputs_.pop()) {
      if (should_end()) return Next::End;
      if (std::optional<Next> next = handle(*input)) return *next;
      if (client_gone_) return Next::Detach;
    }
    if (client_ < 0 || client_gone_) return Next::Detach;
    pollfd fds[] = {{client_, POLLIN, 0}, {listener_, POLLIN, 0}};
    int ready = ::poll(fds, 2, kPollMilliseconds);
    if (should_end()) return Next::End;
    if (ready <= 0) continue;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !read_client()) return Next::Detach;
    if ((fds[1].revents & POLLIN) != 0) accept_client();
    if (client_gone_) return Next::Detach;
  }
}

std::optional<Server::Next> Server::handle(const Input& input) {
  switch (input.kind) {
    case Input::Kind::Ack:
    case Input::Kind::Interrupt: return std::nullopt;  // already halted
    case Input::Kind::Nak:
      if (!last_sent_.empty()) send_raw(last_sent_);
      return std::nullopt;
    case Input::Kind::BadPacket:
      if (acknowledging_) {
        send_raw("-");
      } else {
        send("E01");
      }
      return std::nullopt;
    case Input::Kind::Packet: break;
  }
  if (acknowledging_) send_raw("+");
  if (input.payload == "?") {
    send(last_stop_);
    return std::nullopt;
  }
  const std::uint64_t position = core_.position();
  Protocol::Outcome outcome = protocol_.handle(input.payload);
  if (timeline_) {
    keep_history(outcome.effect, position, input.payload);
    // A history begun anew begins where the core stands as it next moves, either way.
    const bool moves = outcome.action != Protocol::Action::None &&
                       outcome.action != Protocol::Action::NoAck &&
                       outcome.action != Protocol::Action::Detach && outcome.action != Protocol::Action::Kill;
    if (moves && std::exchange(history_restarted_, false) && keep_checkpoint()) return std::nullopt;
  }
  switch (outcome.action) {
    case Protocol::Action::None: send(outcome.reply); return std::nullopt;
    case Protocol::Action::NoAck:
      send(outcome.reply);
      acknowledging_ = false;
      return std::nullopt;
    case Protocol::Action::Continue: return Next::Continue;
    case Protocol::Action::Step: return Next::Step;
    case Protocol::Action::Resume: send(outcome.reply); return Next::Resume;
    case Protocol::Action::Detach: send(outcome.reply); return Next::Detach;
    case Protocol::Action::Kill: return Next::Kill;
    case Protocol::Action::ReverseStep:
    case Protocol::Action::ReverseContinue: go_back(outcome.action); return std::nullopt;
  }
  return std::nullopt;
}

// --gdb-wait, or a client that left while the core stood: wait for the next one.
bool Server::wait_for_client() {
  while (client_ < 0) {
    pollfd fds[] = {{listener_, POLLIN, 0}};
    int ready = ::poll(fds, 1, kPollMilliseconds);
    if (should_end()) return false;
    if (ready > 0) accept_client();
  }
  client_arrived_ = false;
  return true;
}

// ---- running: the core on this thread, the sockets watched on another ------------------------------

RunResult Server::run_core(Next how) {
  interrupted_ = false;
  halt_asked_ = false;
  resuming_ = how == Next::Resume;
  // A Ctrl-C read with the packet that resumed the core (the watcher sees only what comes later).
  if (inputs_.take_interrupt()) {
    interrupted_ = true;
    halt_core();
  }
  std::thread watcher;
  try {
    watcher = std::thread([this] { watch_while_running(); });
  } catch (const std::system_error& e) {
    // The system is short of processes or memory. A step is one instruction and needs no watching; a
    // resume that nothing could interrupt does not start.
    if (!unwatched_ || how != Next::Step)
      hooks_.note(std::string("no thread to watch the debugger while the core runs (") + e.what() +
                  (how == Next::Step ? "): stepping unwatched" : "): the core stays halted"));
    unwatched_ = how == Next::Step;
    if (how != Next::Step) {
      halt_asked_ = true;
      return RunResult{Stop::Halted, "the core could not be resumed"};
    }
  }
  RunResult result = timeline_           ? run_forward(how == Next::Step)
                     : how == Next::Step ? core_.step()
                                         : core_.run();
  if (!watcher.joinable()) return result;
  unwatched_ = false;
  char wake = 1;
  [[maybe_unused]] ssize_t written = ::write(wake_[1], &wake, 1);
  watcher.join();
  char drained[16];
  while (::read(wake_[0], drained, sizeof drained) > 0) {
  }
  return result;
}

// The core halts for Ctrl-C, a client leaving or arriving, and (while resumed by a monitor command)
// any packet. A client that has gone is not watched; one that comes meanwhile waits to follow it.
void Server::watch_while_running() {
  for (;;) {
    const bool watching = client_ >= 0 && !client_gone_;
    const bool listening = next_client_ < 0;
    pollfd fds[] = {
        {wake_[0], POLLIN, 0}, {watching ? client_ : -1, POLLIN, 0}, {listening ? listener_ : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) return;
    if (watching && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const bool there = read_client();
      if (inputs_.take_interrupt()) interrupted_ = true;
      if (!there || interrupted_ || (resuming_ && !inputs_.empty())) halt_core();
    }
    if (listening && (fds[2].revents & POLLIN) != 0) {
      const bool had_client = client_ >= 0;
      accept_client();
      if (!had_client && client_ >= 0) client_arrived_ = true;
      if (client_arrived_ || client_gone_) halt_core();
    }
  }
}

void Server::halt_core() {
  halt_asked_ = true;
  core_.request_halt();
}

// ---- sockets -------------------------------------------------------------------------------------

void Server::accept_client() {
  int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (client_ < 0) return take_client(fd);
  if (next_client_ >= 0 || (!client_gone_ && client_still_there())) return refuse(fd);
  next_client_ = fd;  // the attached one is leaving: this one follows it
  lose_client("it closed the connection");
}

void Server::take_client(int fd) {
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  client_ = fd;
  reader_ = PacketReader();
  inputs_.clear();
  last_sent_.clear();
  acknowledging_ = true;
  hooks_.note("debugger attached");
}

// False once the client has hung up, whatever it sent before that is still unread.
bool Server::client_still_there() const {
  pollfd fd{client_, POLLRDHUP, 0};
  return ::poll(&fd, 1, 0) == 0 || (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

void Server::refuse(int fd) {
  std::string reply = frame(kRefusal);
  [[maybe_unused]] ssize_t sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
  hooks_.note("refused a second debugger: one is attached");
}

// What the client sent, cut into inputs_; false when it has gone or sent more than the queue holds.
bool Server::read_client() {
  char buffer[4096];
  ssize_t got = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (got <= 0) {
    lose_client(got == 0 ? "it closed the connection" : std::string("reading: ") + std::strerror(errno));
    return false;
  }
  read_.clear();
  reader_.feed(std::string_view(buffer, static_cast<std::size_t>(got)), read_);
  for (Input& input : read_) inputs_.push(std::move(input));
  if (inputs_.overflowed()) {
    lose_client("it sent more than " + std::to_string(InputQueue::kMaxBytes >> 10) +
                " KiB of packets without waiting for the replies");
    return false;
  }
  return true;
}

void Server::send(const std::string& payload) {
  last_sent_ = frame(payload);
  send_raw(last_sent_);
}

// Without blocking for longer than a poll: an end request is seen meanwhile, and a client that takes
// nothing for kSendTimeout is let go (every later reply to it is dropped at once).
void Server::send_raw(const std::string& bytes) {
  if (client_ < 0 || client_gone_) return;
  const auto deadline = std::chrono::steady_clock::now() + kSendTimeout;
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t sent = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return lose_client(std::string("sending: ") + (sent == 0 ? "nothing taken" : std::strerror(errno)));
    }
    if (should_end()) return lose_client("the program is ending and it takes no reply");
    if (std::chrono::steady_clock::now() >= deadline) {
      return lose_client("it took no reply for " + std::to_string(kSendTimeout.count()) + " s");
    }
    pollfd fd{client_, POLLOUT, 0};
    ::poll(&fd, 1, kPollMilliseconds);
  }
}

void Server::lose_client(const std::string& why) {
  if (client_gone_) return;
  gone_reason_ = why;
  client_gone_ = true;
}

void Server::drop_client() {
  if (timeline_) timeline_->clear();
  if (client_ >= 0) {
    protocol_.clear_points();
    close_fd(client_);
    hooks_.note(gone_reason_.empty() ? "debugger detached" : "debugger disconnected: " + gone_reason_);
  }
  gone_reason_.clear();
  client_gone_ = false;
  resuming_ = false;
  if (next_client_ >= 0) {
    take_client(std::exchange(next_client_, -1));
    client_arrived_ = true;
  }
}

}  // namespace emu::gdb
