// A recording of 1-bit wires over a run, whatever the file it goes to: the window it covers, the wires'
// levels, and one rule for putting changes on the file's grid of time (a VCD's timescale, a sigrok
// session's sample period), which the file formats share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/time.h"

namespace board {

// The part of the run a recording covers: changes from `from` to `to`, both included.
struct WaveformWindow {
  Ticks from = 0;
  Ticks to = kNever;
  bool operator==(const WaveformWindow&) const = default;
};

// The units a recording's times are counted in: `per` units every `ticks` ticks, each time rounded down
// to its unit (1 ns: {kTicksPerUs, 1000}, the ticks rounded down to the nanosecond).
struct TimeGrid {
  Ticks ticks;
  std::uint64_t per;
  std::uint64_t unit_of(Ticks at) const { return at / ticks * per + at % ticks * per / ticks; }
};

struct WaveformWire {
  std::string name;
  bool level;
};

// A file format for a recording. Times are whole units of the recording's grid, counted from time 0;
// they never go backwards, and no wire changes twice at one time.
class WaveformFormat {
 public:
  virtual ~WaveformFormat() = default;
  virtual void begin(std::uint64_t at, const std::vector<WaveformWire>& wires) = 0;
  virtual void change(std::uint64_t at, std::size_t wire, bool level) = 0;
  // The end of the recording at `at`. `marks` are the names of the marks made in it ("m at 25000 ns");
  // `moved` counts the changes written later than their time (see WaveformRecorder).
  virtual void end(std::uint64_t at, const std::vector<std::string>& marks, std::uint64_t moved) = 0;
};

// Times are rounded down to the grid's unit. A change that would land on or before its wire's last change is
// written one unit after that change instead, and after every change already written: a pulse shorter than a
// unit is stretched to one unit rather than lost, and the order of all changes is kept. The format is told
// how many changes were so moved.
class WaveformRecorder {
 public:
  // Starts the recording at `now`, or, for a window that opens later, at the window's start (with the
  // levels the wires have then).
  WaveformRecorder(std::unique_ptr<WaveformFormat> format, TimeGrid grid, Ticks now,
                   std::vector<WaveformWire> wires, WaveformWindow window = {});

  void change(std::size_t wire, Ticks at, bool level);  // times must not go backwards
  // Toggles `wire` and keeps `name` for the format's end.
  void mark(std::size_t wire, Ticks at, const std::string& name);
  // The end, at `at` or the window's end, whichever comes first. A run that ends before the window opens
  // leaves a recording of the wires' levels at its end.
  void finish(Ticks at);

 private:
  // Opens the window once time has passed its start, and closes it once time has passed its end.
  void advance(Ticks at);
  void begin(Ticks at);
  void end(Ticks at);
  bool recording() const { return begun_ && !ended_; }

  std::unique_ptr<WaveformFormat> format_;
  TimeGrid grid_;
  std::vector<WaveformWire> wires_;  // their levels now
  WaveformWindow window_;
  bool begun_ = false;
  bool ended_ = false;
  std::uint64_t last_unit_ = 0;             // of the last change written, or of the start
  std::vector<std::uint64_t> last_change_;  // per wire: the unit of its last change, or of the start
  std::uint64_t moved_ = 0;
  std::vector<std::string> marks_;
};

}  // namespace board
