/*
 * Filters the wires' changes by the window, puts them on the time grid and passes them to the
 * format. advance() runs before a new level is stored, so a window opening there starts with the
 * levels from before the change.
 */
#include "board/io/waveform.h"

#include <algorithm>

namespace board {

WaveformRecorder::WaveformRecorder(std::unique_ptr<WaveformFormat> format, TimeGrid grid, Ticks now,
                                   std::vector<WaveformWire> wires, WaveformWindow window)
    : format_(std::move(format)), grid_(grid), wires_(std::move(wires)), window_(window) {
  if (window_.from <= now) begin(now);
}

void WaveformRecorder::begin(Ticks at) {
  begun_ = true;
  last_unit_ = grid_.unit_of(at);
  last_change_.assign(wires_.size(), last_unit_);
  format_->begin(last_unit_, wires_);
}

void WaveformRecorder::end(Ticks at) {
  ended_ = true;
  // The last change may have been moved past the end's unit, and time must not go back.
  format_->end(std::max(grid_.unit_of(at), last_unit_), marks_, moved_);
  marks_.clear();
}

void WaveformRecorder::advance(Ticks at) {
  // Both comparisons are strict: a change exactly at a start still to come goes into the initial
  // levels, and one exactly at the end is still recorded.
  if (!begun_ && at > window_.from) begin(window_.from);
  if (recording() && at > window_.to) end(window_.to);
}

void WaveformRecorder::change(std::size_t wire, Ticks at, bool level) {
  if (wires_[wire].level == level) return;
  advance(at);
  wires_[wire].level = level;
  if (!recording()) return;
  const std::uint64_t due = grid_.unit_of(at);
  // If a wire changes twice in unit 5 of a recording begun earlier, the second goes to 6, and
  // another wire's change due in 5 then goes to 6 too.
  const std::uint64_t unit = std::max({due, last_change_[wire] + 1, last_unit_});
  moved_ += unit != due;
  last_change_[wire] = last_unit_ = unit;
  format_->change(unit, wire, level);
}

void WaveformRecorder::mark(std::size_t wire, Ticks at, const std::string& name) {
  change(wire, at, !wires_[wire].level);
  if (!recording()) return;
  std::string text;
  for (const char c : name) text += c > ' ' && c < 0x7F && c != '$' ? c : '_';
  marks_.push_back(text + " at " + std::to_string(to_ns(at)) + " ns");
}

void WaveformRecorder::finish(Ticks at) {
  if (!begun_) begin(at);
  advance(at);
  if (!ended_) end(std::min(at, window_.to));
}

}  // namespace board
