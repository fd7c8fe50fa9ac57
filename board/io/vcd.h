// A value change dump of 1-bit wires, 1 ns timescale: the initial values at the time recording
// starts, then only changes. Readable by waveform viewers and by sigrok-cli's VCD input.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "board/time.h"

namespace board {

// The part of the run a dump covers: changes from `from` to `to`, both included.
struct VcdWindow {
  Ticks from = 0;
  Ticks to = kNever;
  bool operator==(const VcdWindow&) const = default;
};

class VcdWriter {
 public:
  struct Wire {
    std::string name;
    bool level;
  };
  // Writes the header and the wires' initial values at `now`, or, for a window that opens later, at the
  // window's start (with the levels the wires have then).
  VcdWriter(std::ostream& out, Ticks now, std::vector<Wire> wires, VcdWindow window = {});

  void change(std::size_t wire, Ticks at, bool level);  // times must not go backwards
  // Toggles `wire` and keeps `name` for a comment after the last time stamp (a comment among the
  // changes would stop sigrok-cli's parse).
  void mark(std::size_t wire, Ticks at, const std::string& name);
  // A last time stamp (at `at` or the window's end, whichever comes first), so that the final levels
  // show their length, then the marks' names; flushes. A run that ends before the window opens leaves
  // the header with the wires' levels at its end.
  void finish(Ticks at);

 private:
  // Opens the window once time has passed its start, and closes it once time has passed its end.
  void advance(Ticks at);
  void begin(Ticks at);
  void end(Ticks at);
  bool recording() const { return begun_ && !ended_; }
  void stamp(Ticks at);
  void value(std::size_t wire, bool level);

  std::ostream& out_;
  std::vector<std::string> names_;
  std::vector<bool> levels_;
  VcdWindow window_;
  bool begun_ = false;
  bool ended_ = false;
  std::uint64_t last_ns_ = 0;
  std::vector<std::string> marks_;  // not yet written
};

}  // namespace board
