// A value change dump of 1-bit wires: the initial values at the time recording starts, then only changes,
// at a timescale of 1 ns (the default), 10 ns, 100 ns or 1 us. Readable by waveform viewers and by
// sigrok-cli's VCD input.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "board/io/waveform.h"
#include "board/time.h"

namespace board {

// The timescales a dump may have, in nanoseconds.
inline constexpr std::uint64_t kVcdTimescalesNs[] = {1, 10, 100, 1000};
std::string timescale_text(std::uint64_t ns);  // "1 ns", "100 ns", "1 us"

// The dump's text for WaveformRecorder. A timescale above 1 ns is said in a comment in the header, with
// its rounding; the marks' names and, if any change was moved (see WaveformRecorder), how many, are
// comments after the last time stamp (a comment among the changes would stop sigrok-cli's parse).
class VcdFormat : public WaveformFormat {
 public:
  VcdFormat(std::ostream& out, std::uint64_t timescale_ns) : out_(out), timescale_ns_(timescale_ns) {}
  void begin(std::uint64_t at, const std::vector<WaveformWire>& wires) override;
  void change(std::uint64_t at, std::size_t wire, bool level) override;
  void end(std::uint64_t at, const std::vector<std::string>& marks, std::uint64_t moved) override;

 private:
  void stamp(std::uint64_t at);
  void value(std::size_t wire, bool level);

  std::ostream& out_;
  std::uint64_t timescale_ns_;
  std::uint64_t last_ = 0;
};

// A recorder writing a dump to `out` (see WaveformRecorder for the window and the rounding); flushes
// `out` at the end.
class VcdWriter : public WaveformRecorder {
 public:
  using Wire = WaveformWire;
  VcdWriter(std::ostream& out, Ticks now, std::vector<Wire> wires, WaveformWindow window = {},
            std::uint64_t timescale_ns = 1);
};

}  // namespace board
