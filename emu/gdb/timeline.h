// Reverse execution on the deterministic board. The history since a debugger attached is kept as
// checkpoints, copies of the whole program (fork) standing still at known positions, and the
// debugger's writes with the positions they came at. Going back is waking the latest checkpoint
// before the point with an errand: it keeps a copy of itself as the checkpoint, replays the writes up
// to the point and stands there; the process that asked ends. The program's first process only
// supervises: it passes an end request on to whichever copy runs, and exits with that copy's status
// once it has killed and waited for every checkpoint left. Each process waits for the checkpoints it
// kills; the supervisor, the subreaper of them all, for the rest.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace emu::gdb {

// What has been given of each output (bytes of USART3, bytes of the waveform): a replay gives
// nothing before these again.
struct OutputMarks {
  std::uint64_t serial = 0, waveform = 0;
};

class Timeline {
 public:
  struct Shared;

  // What a woken checkpoint is to do: go to `target` and answer `reply` there (standing before
  // `before` unless it is 0), or (scan) look for the last breakpoint or watchpoint hit before
  // `target` (or at it, with `through`: a watchpoint's stop at a checkpoint's position is seen only
  // by running up to it).
  struct Errand {
    bool scan = false;
    std::uint64_t target = 0;
    std::string reply;
    std::uint64_t before = 0;
    bool through = false;
  };
  // The most breakpoints and watchpoints a woken checkpoint is handed.
  static constexpr std::size_t kMaxPoints = 256;
  // A debugger's point, as the server sets them again in a woken checkpoint.
  struct Point {
    char type;
    std::uint32_t address, length, count;
  };
  // The server's state a woken checkpoint takes on.
  struct Handover {
    bool acknowledging = true;
    std::vector<Point> points;
    OutputMarks frontier_marks;
  };
  struct Record {
    std::uint64_t position;
    std::string packet;
  };

  // In the program's first process: it becomes the supervisor, which never returns (it exits with the
  // status of the copy that ends the run); the copy that goes on returns the timeline. `end_signal`
  // is the signal that asked the program to end (SIGINT, SIGTERM), 0 until one comes.
  static Timeline start(std::function<int()> end_signal);

  // At a stop: a checkpoint here unless one is within kSpacing before. Returns in the checkpoint too,
  // once woken, with its errand.
  static constexpr std::uint64_t kSpacing = 20'000;
  std::optional<Errand> keep(std::uint64_t position, OutputMarks marks, bool always = false);
  // Why the last stop kept no checkpoint (the system refused a copy: memory or processes short), said
  // once for a run of such stops; nothing while checkpoints are kept.
  std::optional<std::string> take_refusal();
  // Whether there is a history, and where it begins.
  std::optional<std::uint64_t> start_position() const;
  // The latest checkpoint at or before `position` (before it with `strictly`), woken with `errand`
  // and `handover`; this process ends. Returns only if there is none (one has died): never to a
  // later one.
  void go_back(const Errand& errand, const Handover& handover, bool strictly);
  const Handover& handover() const { return handover_; }
  OutputMarks frontier_marks() const;

  // A debugger's write or reset at `position` (board time `when`); one behind the furthest point reached
  // changes history, so the checkpoints, writes and typed bytes after it go. True when the outputs
  // from here are new (not given yet).
  bool record(std::uint64_t position, std::uint64_t when, const std::string& packet);
  std::vector<Record> records(std::uint64_t from, std::uint64_t to) const;
  std::optional<std::uint64_t> next_record(std::uint64_t after) const;  // the first one's position
  // What was typed on the pseudo-terminal at board time `when` (a tick's), if the history has been
  // past it (empty: nothing); and what is typed at a tick past that, false when it cannot be kept.
  std::optional<std::string> typed_at(std::uint64_t when) const;
  bool keep_typed(std::uint64_t when, const std::string& bytes);
  // No history: the checkpoints go (flash programmed, the client leaving, the run's end, more writes
  // or typed bytes than the history keeps).
  void clear();

 private:
  explicit Timeline(Shared* shared) : shared_(shared) {}
  [[noreturn]] static void supervise(Shared& shared, const std::function<int()>& end_signal);
  static void end_copies(Shared& shared);
  void forget_after(std::uint64_t position, std::uint64_t when);
  void drop(int slot);
  int thin_out();
  std::optional<Errand> wait_as_checkpoint(int slot, pid_t parent);

  Shared* shared_;
  std::string refusal_;  // this process's, not yet said
  bool refusing_ = false;
  Handover handover_;  // read from the shared block when woken
};

}  // namespace emu::gdb
