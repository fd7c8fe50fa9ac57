/*
 * Turns a recording's calls into VCD text: begin() writes the header, the first time stamp and the
 * starting levels, change() adds a stamp when needed and the new level, and end() closes with
 * comments and a flush. The calls must come in that order with times that never go back, because
 * last_ remembers just the latest stamp.
 */
#include "board/io/vcd.h"

#include <ostream>

namespace board {

namespace {
// Wire identifiers: printable characters from '!' on.
char identifier(std::size_t wire) { return static_cast<char>('!' + wire); }
}  // namespace

// Whole microseconds get the larger unit: 1000 gives "1 us", while 100 leaves a remainder and
// gives "100 ns".
std::string timescale_text(std::uint64_t ns) {
  return ns % 1000 == 0 ? std::to_string(ns / 1000) + " us" : std::to_string(ns) + " ns";
}

void VcdFormat::begin(std::uint64_t at, const std::vector<WaveformWire>& wires) {
  last_ = at;
  const std::string timescale = timescale_text(timescale_ns_);
  out_ << "$version tempnode board $end\n$timescale " << timescale << " $end\n";
  if (timescale_ns_ != 1) {
    out_ << "$comment times rounded down to " << timescale
         << "; a change onto its wire's last change is put one unit after it $end\n";
  }
  out_ << "$scope module board $end\n";
  for (std::size_t i = 0; i < wires.size(); ++i) {
    out_ << "$var wire 1 " << identifier(i) << ' ' << wires[i].name << " $end\n";
  }
  out_ << "$upscope $end\n$enddefinitions $end\n#" << at << '\n';
  for (std::size_t i = 0; i < wires.size(); ++i) value(i, wires[i].level);
}

void VcdFormat::change(std::uint64_t at, std::size_t wire, bool level) {
  stamp(at);
  value(wire, level);
}

void VcdFormat::end(std::uint64_t at, const std::vector<std::string>& marks, std::uint64_t moved) {
  stamp(at);
  for (const std::string& mark : marks) out_ << "$comment mark " << mark << " $end\n";
  if (moved != 0) {
    out_ << "$comment " << moved << (moved == 1 ? " change" : " changes")
         << " put later than their time, so that no pulse shorter than " << timescale_text(timescale_ns_)
         << " is lost and the order holds $end\n";
  }
  out_.flush();
}

void VcdFormat::stamp(std::uint64_t at) {
  // Changes in one unit share a stamp; begin() has already written the starting one.
  if (at == last_) return;
  last_ = at;
  out_ << '#' << at << '\n';
}

void VcdFormat::value(std::size_t wire, bool level) {
  out_ << (level ? '1' : '0') << identifier(wire) << '\n';
}

// The grid is given as 1000 units per timescale_ns microseconds, which keeps it in whole ticks: at
// 10 ns, 1000 units span 10 us.
VcdWriter::VcdWriter(std::ostream& out, Ticks now, std::vector<Wire> wires, WaveformWindow window,
                     std::uint64_t timescale_ns)
    : WaveformRecorder(std::make_unique<VcdFormat>(out, timescale_ns), {kTicksPerUs * timescale_ns, 1000},
                       now, std::move(wires), window) {}

}  // namespace board
