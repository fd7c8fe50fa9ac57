/*
 * Turns bytes into timed level changes and back, driven by scheduler wake-ups. Both classes
 * compute each wake-up from the frame's start in half bit periods, so that rounding to the tick
 * does not add up over a frame. The decoder samples the level that `line` last gave it.
 */
#include "board/io/serial_line.h"

namespace board {

namespace {
constexpr unsigned kStopBit = kFrameBits - 1;
}

SerialEncoder::SerialEncoder(Scheduler& scheduler, std::function<void(bool)> line,
                             std::function<void()> frame_done)
    : scheduler_(scheduler), line_(std::move(line)), frame_done_(std::move(frame_done)) {}

void SerialEncoder::send(std::uint8_t byte, BitClock clock, Ticks start) {
  busy_ = true;
  frame_ = static_cast<std::uint16_t>((1u << kStopBit) | (unsigned{byte} << 1));  // start bit 0
  next_ = 0;
  start_ = start;
  clock_ = clock;
  scheduler_.wake(*this, start);
}

void SerialEncoder::abort() {
  scheduler_.cancel(*this);
  busy_ = false;
  if (level_) return;
  level_ = true;
  line_(true);
}

void SerialEncoder::on_time(Ticks) {
  if (next_ == kFrameBits) {
    // Cleared before the callback, which may call `send` and set it again.
    busy_ = false;
    frame_done_();  // may send the next frame at once
    return;
  }
  const bool high = (frame_ >> next_) & 1u;
  if (high != level_) {
    level_ = high;
    line_(high);
  }
  // Sleep over the bits that keep this level.
  do {
    // For 0x41 the frame is 0x282: the wake-up at bit 2 drives the line low and moves on to bit 7,
    // 14 half bits after the start.
    ++next_;
  } while (next_ < kFrameBits && ((frame_ >> next_) & 1u) == high);
  scheduler_.wake(*this, clock_.after(start_, 2 * next_));
}

SerialDecoder::SerialDecoder(Scheduler& scheduler, bool level, std::function<BitClock()> clock, Sink sink)
    : scheduler_(scheduler), clock_source_(std::move(clock)), sink_(std::move(sink)), level_(level) {}

void SerialDecoder::line(bool high) {
  if (high == level_) return;
  level_ = high;
  // While a frame is being received, falling edges are data and must not restart it.
  if (high || receiving_) return;
  clock_ = clock_source_();
  if (!clock_.valid()) return;
  receiving_ = true;
  start_ = scheduler_.now();
  bit_ = 0;
  data_ = 0;
  scheduler_.wake(*this, clock_.after(start_, 1));
}

void SerialDecoder::abort() {
  receiving_ = false;
  scheduler_.cancel(*this);
}

void SerialDecoder::on_time(Ticks now) {
  if (bit_ == 0 && level_) {  // a glitch, not a start bit
    receiving_ = false;
    return;
  }
  // The frame ends in the middle of its stop bit, which leaves half a bit to be ready for the next
  // start edge.
  if (bit_ == kStopBit) {
    receiving_ = false;
    sink_(data_, level_, now);
    return;
  }
  if (bit_ > 0 && level_) data_ = static_cast<std::uint8_t>(data_ | (1u << (bit_ - 1)));
  ++bit_;
  // The middle of bit k lies 2k + 1 half bits after the edge: 3 for the first data bit, 19 for the
  // stop bit.
  scheduler_.wake(*this, clock_.after(start_, 2 * bit_ + 1));
}

}  // namespace board
