/*
 * Serves one debugger at a time over a loopback TCP socket and runs the core for it. Control
 * alternates between two phases: halted, where packets queue in inputs_ and are answered one by
 * one, and running, where the core keeps the calling thread while a second thread watches the
 * sockets. The watcher stops the core with request_halt and leaves the reason in interrupted_,
 * client_gone_ or client_arrived_, which the main loop reads once that thread is joined. Packets
 * that arrive during a run wait in inputs_ for the next halt.
 */
#include "emu/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "board/board.h"

namespace emu::gdb {

namespace {

constexpr int kPollMilliseconds = 200;   // how often a halted server looks at should_end
constexpr int kSendTimeoutSeconds = 10;  // a client that takes no reply for this long is let go
constexpr char kRefusal[] = "E.tempnode-emu already has a debugger attached; one at a time";

// Leaves -1 in the caller's variable, so closing twice is harmless and `client_ < 0` can mean that
// nobody is attached.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string endpoint(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

Server::Server(std::uint16_t port, Core& core, ServerHooks hooks)
    : core_(core), hooks_(std::move(hooks)), protocol_(core, hooks_.reset) {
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
    // Taken before close_fd, since close may overwrite errno. The listener is closed by hand
    // because a constructor that throws gets no destructor call.
    int error = errno;
    close_fd(listener_);
    throw PortError("port " + std::to_string(port) + " on 127.0.0.1: " + std::strerror(error),
                    error == EADDRINUSE);
  }
  // For port 0 the system picks a free port; reading the address back gives port_ the real number
  // in either case.
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Non-blocking because run_core reads the pipe until it is empty; a blocking read would hang
  // there.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    close_fd(listener_);
    throw PortError(std::string("cannot make a pipe: ") + std::strerror(errno), false);
  }
}

Server::~Server() {
  close_fd(client_);
  close_fd(listener_);
  close_fd(wake_[0]);
  close_fd(wake_[1]);
}

// With `wait` the core stands until a client attaches and resumes it. Returns when the board
// stops, on a kill or end request, or on a fault with no client attached.
RunResult Server::run(bool wait) {
  bool halted = wait;
  bool stepping = false;
  hooks_.note((wait ? "waiting for a debugger on " : "a debugger can attach on ") + endpoint(port_));
  for (;;) {
    if (halted) {
      hooks_.halted();
      Next next = client_ < 0 && !wait_for_client() ? Next::End : serve_halted();
      hooks_.resumed();
      switch (next) {
        case Next::Continue:
        case Next::Step: stepping = next == Next::Step; break;
        // No return here: after a detach the core runs on without a client.
        case Next::Detach:
          drop_client();
          stepping = false;
          break;
        case Next::Kill: drop_client(); return ended_by_request("killed by the debugger");
        case Next::End: return ended_by_request("");
      }
    }
    RunResult result = run_core(stepping);
    // The core stopped for a reason of its own, but the watcher may have asked for a halt in the
    // same moment; it is withdrawn so that it does not carry over into the next run.
    if (result.stop != Stop::Halted) core_.cancel_halt();
    // The watcher only sets the flag; the socket is closed here, after the join, because that
    // thread polls the same descriptor.
    if (client_gone_) drop_client();
    if (result.stop == Stop::Board) {
      if (client_ >= 0) send(protocol_.stop_reply(result));
      drop_client();
      return result;
    }
    if (client_ < 0) {
      if (result.stop == Stop::Fault) return result;
      halted = false;  // a client that left; the run goes on as if it had never come
      continue;
    }
    halted = true;
    last_stop_ = protocol_.stop_reply(result, interrupted_ ? kSigInt : kSigTrap);
    // The new client has not resumed anything, so an unasked stop reply could be taken for the
    // answer to its first packet.
    if (client_arrived_) {
      client_arrived_ = false;  // it asks why the core stands with '?'
      continue;
    }
    send(last_stop_);
  }
}

RunResult Server::ended_by_request(const std::string& why) {
  board::Board& board = core_.board();
  // A stop the board already has keeps its reason; an empty `why` falls through to the general one
  // below.
  if (!board.stop_requested() && !why.empty()) board.request_stop(why);
  if (!board.stop_requested()) board.request_stop("stopped while halted");
  return {Stop::Board, board.stop_reason()};
}

// ---- halted: one packet after another --------------------------------------------------------------

Server::Next Server::serve_halted() {
  interrupted_ = false;
  for (;;) {
    // The queue is emptied before polling: packets read during the run, or several cut from one
    // read, raise no new socket event. When one of them resumes the core, the rest stay queued for
    // the next halt.
    while (!inputs_.empty()) {
      Input input = std::move(inputs_.front());
      inputs_.erase(inputs_.begin());
      if (std::optional<Next> next = handle(input)) return *next;
    }
    if (client_ < 0 || client_gone_) return Next::Detach;
    pollfd fds[] = {{client_, POLLIN, 0}, {listener_, POLLIN, 0}};
    int ready = ::poll(fds, 2, kPollMilliseconds);
    // Looked at after a timeout too, so an idle halted server notices an end request within about
    // 200 ms.
    if (hooks_.should_end()) return Next::End;
    if (ready <= 0) continue;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !read_client()) return Next::Detach;
    if ((fds[1].revents & POLLIN) != 0) accept_client();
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
      // With acknowledgements off there is no '-' to ask for the packet again, so the client gets
      // an error reply instead.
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
  Protocol::Outcome outcome = protocol_.handle(input.payload);
  switch (outcome.action) {
    case Protocol::Action::None: send(outcome.reply); return std::nullopt;
    case Protocol::Action::NoAck:
      send(outcome.reply);
      // Switched off only after the reply; the request itself was still acknowledged above.
      acknowledging_ = false;
      return std::nullopt;
    // Nothing is sent for a resume: its reply is the stop reply that run sends when the core next
    // halts.
    case Protocol::Action::Continue: return Next::Continue;
    case Protocol::Action::Step: return Next::Step;
    case Protocol::Action::Detach: send(outcome.reply); return Next::Detach;
    case Protocol::Action::Kill: return Next::Kill;
  }
  return std::nullopt;
}

// --gdb-wait, or a client that left while the core stood: wait for the next one.
bool Server::wait_for_client() {
  while (client_ < 0) {
    pollfd fds[] = {{listener_, POLLIN, 0}};
    int ready = ::poll(fds, 1, kPollMilliseconds);
    if (hooks_.should_end()) return false;
    if (ready > 0) accept_client();
  }
  // This client found the core already standing. Left true, the flag would make run withhold the
  // stop reply of its first resume.
  client_arrived_ = false;
  return true;
}

// ---- running: the core on this thread, the sockets watched on another ------------------------------

RunResult Server::run_core(bool step) {
  interrupted_ = false;
  client_gone_ = false;
  std::thread watcher([this] { watch_while_running(); });
  RunResult result = step ? core_.step() : core_.run();
  // The watcher polls without a timeout, so this byte is what ends it when the core stops by
  // itself.
  char wake = 1;
  [[maybe_unused]] ssize_t written = ::write(wake_[1], &wake, 1);
  watcher.join();
  char drained[16];
  // A byte left in the pipe would end the next run's watcher at once, leaving the sockets
  // unwatched.
  while (::read(wake_[0], drained, sizeof drained) > 0) {
  }
  return result;
}

void Server::watch_while_running() {
  for (;;) {
    // poll skips a negative descriptor. A connection that has gone stays readable, so watching it
    // further would make this loop spin.
    bool watching_client = client_ >= 0 && !client_gone_;
    pollfd fds[] = {
        {wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {watching_client ? client_ : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) return;
    if ((fds[1].revents & POLLIN) != 0) {
      bool had_client = client_ >= 0;
      accept_client();
      // A second debugger is refused inside accept_client and must not halt the core, so only a
      // change from no client to one counts.
      if (!had_client && client_ >= 0) {
        client_arrived_ = true;
        core_.request_halt();
      }
    }
    if (watching_client && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // Only inputs added by this read are searched: with 2 queued before and 3 after, just the
      // last is checked. Ordinary packets do not halt the core.
      std::size_t before = inputs_.size();
      if (!read_client()) {
        client_gone_ = true;
        core_.request_halt();
      } else if (std::any_of(inputs_.begin() + static_cast<std::ptrdiff_t>(before), inputs_.end(),
                             [](const Input& input) { return input.kind == Input::Kind::Interrupt; })) {
        interrupted_ = true;
        core_.request_halt();
      }
    }
  }
}

// ---- sockets -------------------------------------------------------------------------------------

void Server::accept_client() {
  int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (client_ >= 0) return refuse(fd);
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  // Makes a blocked send fail after 10 seconds, which send_raw takes as the client having gone.
  timeval timeout{kSendTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  client_ = fd;
  // Reader, queue and last frame start afresh, so half a packet from an earlier client cannot mix
  // with this one's bytes.
  reader_ = PacketReader();
  inputs_.clear();
  last_sent_.clear();
  acknowledging_ = true;
  hooks_.note("debugger attached");
}

void Server::refuse(int fd) {
  std::string reply = frame(kRefusal);
  // Never waits, since this may run on the watcher thread while the attached client needs it.
  [[maybe_unused]] ssize_t sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
  hooks_.note("refused a second debugger: one is attached");
}

// What the client sent, cut into inputs_; false when it has gone.
bool Server::read_client() {
  char buffer[4096];
  ssize_t got = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
  // Zero bytes means the peer closed the connection; the three excepted errors mean only that
  // nothing could be read now.
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
  if (got > 0) reader_.feed(std::string_view(buffer, static_cast<std::size_t>(got)), inputs_);
  return true;
}

void Server::send(const std::string& payload) {
  // Kept for a Nak, which resends it whole. Acknowledgements go through send_raw directly and so
  // do not replace it.
  last_sent_ = frame(payload);
  send_raw(last_sent_);
}

void Server::send_raw(const std::string& bytes) {
  if (client_ < 0) return;
  // The socket may take only part of the bytes; `done` marks where the next send goes on.
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t sent = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) {
      if (sent < 0 && errno == EINTR) continue;
      client_gone_ = true;  // it takes nothing: let it go
      return;
    }
    done += static_cast<std::size_t>(sent);
  }
}

void Server::drop_client() {
  if (client_ < 0) return;
  // Points go with their debugger, since the core may run on with nobody to answer a hit.
  protocol_.clear_points();
  close_fd(client_);
  client_gone_ = false;
  hooks_.note("debugger detached");
}

}  // namespace emu::gdb
