// A value change dump of 1-bit wires, 1 ns timescale: the initial values at the time recording
// starts, then only changes. Readable by waveform viewers and by sigrok-cli's VCD input.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "board/time.h"

namespace board {

class VcdWriter {
 public:
  struct Wire {
    std::string name;
    bool level;
  };
  // Writes the header and the wires' initial values at `now`.
  VcdWriter(std::ostream& out, Ticks now, std::vector<Wire> wires);

  void change(std::size_t wire, Ticks at, bool level);  // times must not go backwards
  // Toggles `wire` and keeps `name` for a comment after the last time stamp (a comment among the
  // changes would stop sigrok-cli's parse).
  void mark(std::size_t wire, Ticks at, const std::string& name);
  // A last time stamp, so that the final levels show their length, then the marks' names; flushes.
  void finish(Ticks at);

 private:
  void stamp(Ticks at);
  void value(std::size_t wire, bool level);

  std::ostream& out_;
  std::vector<bool> levels_;
  std::uint64_t last_ns_;
  std::vector<std::string> marks_;  // not yet written
};

}  // namespace board
