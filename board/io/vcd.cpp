#include "board/io/vcd.h"

#include <algorithm>
#include <ostream>

namespace board {

namespace {
// Wire identifiers: printable characters from '!' on.
char identifier(std::size_t wire) { return static_cast<char>('!' + wire); }
}  // namespace

VcdWriter::VcdWriter(std::ostream& out, Ticks now, std::vector<Wire> wires, VcdWindow window)
    : out_(out), window_(window) {
  for (const Wire& wire : wires) {
    names_.push_back(wire.name);
    levels_.push_back(wire.level);
  }
  if (window_.from <= now) begin(now);
}

void VcdWriter::begin(Ticks at) {
  begun_ = true;
  last_ns_ = to_ns(at);
  out_ << "$version tempnode board $end\n$timescale 1 ns $end\n$scope module board $end\n";
  for (std::size_t i = 0; i < names_.size(); ++i) {
    out_ << "$var wire 1 " << identifier(i) << ' ' << names_[i] << " $end\n";
  }
  out_ << "$upscope $end\n$enddefinitions $end\n#" << last_ns_ << '\n';
  for (std::size_t i = 0; i < levels_.size(); ++i) value(i, levels_[i]);
}

void VcdWriter::end(Ticks at) {
  ended_ = true;
  stamp(at);
  for (const std::string& mark : marks_) out_ << mark << '\n';
  marks_.clear();
  out_.flush();
}

void VcdWriter::advance(Ticks at) {
  if (!begun_ && at > window_.from) begin(window_.from);
  if (recording() && at > window_.to) end(window_.to);
}

void VcdWriter::change(std::size_t wire, Ticks at, bool level) {
  if (levels_[wire] == level) return;
  advance(at);
  levels_[wire] = level;
  if (!recording()) return;
  stamp(at);
  value(wire, level);
}

void VcdWriter::mark(std::size_t wire, Ticks at, const std::string& name) {
  change(wire, at, !levels_[wire]);
  if (!recording()) return;
  std::string text = "$comment mark ";
  for (const char c : name) text += c > ' ' && c < 0x7F && c != '$' ? c : '_';
  marks_.push_back(text + " at " + std::to_string(to_ns(at)) + " ns $end");
}

void VcdWriter::finish(Ticks at) {
  if (!begun_) begin(at);
  advance(at);
  if (!ended_) end(std::min(at, window_.to));
}

void VcdWriter::stamp(Ticks at) {
  const std::uint64_t ns = to_ns(at);
  if (ns == last_ns_) return;
  last_ns_ = ns;
  out_ << '#' << ns << '\n';
}

void VcdWriter::value(std::size_t wire, bool level) {
  out_ << (level ? '1' : '0') << identifier(wire) << '\n';
}

}  // namespace board
