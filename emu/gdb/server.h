// A GDB remote serial protocol server for the emulated core, on a TCP port of the loopback
// interface. One client at a time: a second is told so and let go while the first stays attached.
// Between stops the core runs at full speed; a thread only waits on the sockets then, for Ctrl-C, a
// client leaving and a client arriving (the core halts for it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "emu/core.h"
#include "emu/gdb/packet.h"
#include "emu/gdb/protocol.h"
#include "emu/gdb/timeline.h"

namespace emu::gdb {

// The port cannot be had; what() is the one-line reason.
class PortError : public std::runtime_error {
 public:
  PortError(const std::string& what, bool in_use) : std::runtime_error(what), in_use_(in_use) {}
  bool in_use() const { return in_use_; }

 private:
  bool in_use_;
};

// What the program around the server does for it.
struct ServerHooks {
  std::function<void()> halted;  // the core stands still until resumed (the wall clock does not count)
  std::function<void()> resumed;
  std::function<int()> end_signal;  // the signal that asked the program to end (SIGINT, SIGTERM), or 0
  std::function<void(const std::string&)> note;  // a line for the user
  // Reverse execution: why the run cannot go back (empty: it can, nothing coming in from outside
  // but through the debugger), what has been given of the outputs, a replay's outputs dropped up to
  // marks, and the outputs flushed (before the process is copied or ends).
  std::string irreversible = "not asked for";
  std::function<OutputMarks()> output_marks;
  std::function<void(OutputMarks)> skip_output_until;
  std::function<void()> flush;
};

class Server {
 public:
  // Listens on 127.0.0.1:`port`; 0 takes a free port. PortError when it cannot.
  Server(std::uint16_t port, Core& core, ServerHooks hooks);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  // What is typed on a pseudo-terminal, kept in the history (apps::TypedHistory): at board time
  // `when`, the bytes typed then if the history has been past it.
  std::optional<std::string> typed_at(std::uint64_t when) const;
  void keep_typed(std::uint64_t when, const std::string& bytes);
  // Runs the firmware until the board ends the run, a fault with no client attached, `k`, or the
  // program is asked to end; with `wait`, the core first stands at the reset vector until a client
  // lets it run.
  RunResult run(bool wait);

 private:
  // Resume: run with no stop reply owed, the client taking the core for halted (monitor resume); the
  // next packet halts it.
  enum class Next { Continue, Step, Resume, Detach, Kill, End };
  Next serve_halted();
  std::optional<Next> handle(const Input& input);  // empty: go on serving
  bool wait_for_client();
  RunResult run_core(Next how);
  void watch_while_running();
  void halt_core();
  void accept_client();
  void take_client(int fd);
  bool client_still_there() const;
  bool read_client();  // false when the client has gone
  void send(const std::string& payload);
  void send_raw(const std::string& bytes);
  // The client is to be let go, for `why`; drop_client() does it on the core's thread.
  void lose_client(const std::string& why);
  void drop_client();
  void refuse(int fd);
  RunResult ended_by_request(const std::string& why);
  RunResult ended(RunResult result);
  bool should_end() const { return hooks_.end_signal() != 0; }
  // ---- reverse execution
  // While a history is kept, a run is cut into slices of this many steps with a checkpoint after each,
  // so that going back costs at most a slice's replay.
  static constexpr std::uint64_t kCheckpointSlice = 16'000'000;
  bool keep_checkpoint();
  void carry_out(Timeline::Errand errand);
  void replay_to(std::uint64_t target, const std::function<bool(const RunResult&)>& stops_at = {});
  RunResult run_forward(bool step);
  void make_again(std::uint64_t after);
  void scan_back(std::uint64_t target, bool through);
  void go_back(Protocol::Action how);
  Timeline::Handover handover() const;
  void keep_history(Effect effect, std::uint64_t position, const std::string& packet);

  Core& core_;
  ServerHooks hooks_;
  Protocol protocol_;
  int listener_ = -1;
  int client_ = -1;
  int next_client_ = -1;    // came as the attached one left unseen: taken on once it is let go
  int wake_[2] = {-1, -1};  // ends the watching thread's wait
  std::uint16_t port_ = 0;
  PacketReader reader_;
  std::vector<Input> read_;  // what one read of the client's bytes came to
  InputQueue inputs_;
  std::string last_sent_;                   // resent on a NAK
  std::string last_stop_ = "T05thread:1;";  // the answer to '?'
  std::string gone_reason_;                 // why the client is let go, when it did not detach
  bool acknowledging_ = true;
  bool resuming_ = false;  // the run now is a Next::Resume
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> client_gone_{false};
  std::atomic<bool> client_arrived_{false};
  bool unwatched_ = false;               // the last step ran with no thread watching (said once)
  std::atomic<bool> halt_asked_{false};  // by the watching thread: a halt that is no slice's end
  std::optional<Timeline> timeline_;     // unless hooks.irreversible, once run() has started it
  bool history_restarted_ = false;       // ended by a change: it begins anew as the core next moves
};

}  // namespace emu::gdb
