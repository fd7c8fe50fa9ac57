/*
 * Streams wire levels as value change dump text. The constructor writes the header and first
 * values, changes follow as they come, and mark names wait in memory until finish, which belongs
 * after the last change.
 */
#include "board/vcd.h"

#include <ostream>

namespace board {

namespace {
// Wire identifiers: printable characters from '!' on.
char identifier(std::size_t wire) { return static_cast<char>('!' + wire); }
}  // namespace

VcdWriter::VcdWriter(std::ostream& out, Ticks now, std::vector<Wire> wires)
    : out_(out), last_ns_(to_ns(now)) {
  out_ << "$version tempnode board $end\n$timescale 1 ns $end\n$scope module board $end\n";
  for (std::size_t i = 0; i < wires.size(); ++i) {
    out_ << "$var wire 1 " << identifier(i) << ' ' << wires[i].name << " $end\n";
  }
  out_ << "$upscope $end\n$enddefinitions $end\n#" << last_ns_ << '\n';
  for (std::size_t i = 0; i < wires.size(); ++i) {
    levels_.push_back(wires[i].level);
    value(i, wires[i].level);
  }
}

void VcdWriter::change(std::size_t wire, Ticks at, bool level) {
  // A repeated level writes nothing, not even a time stamp.
  if (levels_[wire] == level) return;
  levels_[wire] = level;
  stamp(at);
  value(wire, level);
}

void VcdWriter::mark(std::size_t wire, Ticks at, const std::string& name) {
  // Asking for the opposite of the stored level means this change is never dropped as a repeat.
  change(wire, at, !levels_[wire]);
  std::string text = "$comment mark ";
  // Replacing '$' and blanks keeps a name from closing the comment early: "a $end" becomes
  // "a__end".
  for (const char c : name) text += c > ' ' && c < 0x7F && c != '$' ? c : '_';
  marks_.push_back(text + " at " + std::to_string(to_ns(at)) + " ns $end");
}

void VcdWriter::finish(Ticks at) {
  stamp(at);
  for (const std::string& mark : marks_) out_ << mark << '\n';
  marks_.clear();
  out_.flush();
}

void VcdWriter::stamp(Ticks at) {
  const std::uint64_t ns = to_ns(at);
  // Ticks are finer than nanoseconds: 2016 and 2017 both fall at 1000 ns and share one stamp.
  if (ns == last_ns_) return;
  last_ns_ = ns;
  out_ << '#' << ns << '\n';
}

void VcdWriter::value(std::size_t wire, bool level) {
  out_ << (level ? '1' : '0') << identifier(wire) << '\n';
}

}  // namespace board
