// Asynchronous serial frames on a wire, 8N1: a start bit (low), 8 data bits least significant first,
// one stop bit (high); the line idles high. Shared by the USART models, the terminal that decodes
// what they send, and the sender that plays serial input onto their RX pins.
#pragma once

#include <cstdint>
#include <functional>

#include "board/scheduler.h"
#include "board/time.h"

namespace board {

inline constexpr unsigned kFrameBits = 10;

// A bit period of a whole number of cycles of a clock, exact in ticks even where one cycle is not.
struct BitClock {
  std::uint64_t cycles = 0;
  std::uint64_t hz = 0;

  static BitClock of_baud(std::uint64_t baud) { return {1, baud}; }
  bool valid() const { return cycles != 0 && hz != 0; }
  std::uint64_t baud() const { return hz / cycles; }  // rounded down
  // The time `half_bits` half bit periods after `start`, rounded down to the tick.
  Ticks after(Ticks start, std::uint64_t half_bits) const {
    return start + Clock(2 * hz).ticks_in(half_bits * cycles);
  }
  bool operator==(const BitClock&) const = default;
};

// Puts frames on a line: one wake-up per level change.
class SerialEncoder : private Timed {
 public:
  SerialEncoder(Scheduler& scheduler, std::function<void(bool high)> line, std::function<void()> frame_done);

  // Sends `byte` from `start` (not before now); the line must be idle (not busy()).
  void send(std::uint8_t byte, BitClock clock, Ticks start);
  // Drops the frame under way, if any; the line goes back to idle (high) without a frame_done.
  void abort();
  bool busy() const { return busy_; }
  bool level() const { return level_; }

 private:
  void on_time(Ticks now) override;

  Scheduler& scheduler_;
  std::function<void(bool)> line_;
  std::function<void()> frame_done_;
  bool busy_ = false;
  bool level_ = true;
  std::uint16_t frame_ = 0;  // bit k is the level of frame bit k
  unsigned next_ = 0;        // the frame bit that starts at the next wake-up; kFrameBits ends the frame
  Ticks start_ = 0;
  BitClock clock_;
};

// Reads frames off a line the way a USART receiver does: a falling edge on the idle line starts a
// frame, each bit is sampled in its middle at the bit clock taken when the frame starts, a start bit
// that is high again at its middle is noise, and a low stop bit is a framing error.
class SerialDecoder : private Timed {
 public:
  using Sink = std::function<void(std::uint8_t byte, bool framing_ok, Ticks at)>;
  // `clock` is asked at each start edge; an invalid clock means "not listening".
  SerialDecoder(Scheduler& scheduler, bool level, std::function<BitClock()> clock, Sink sink);

  void line(bool high);  // the line's level at scheduler now()
  void abort();          // drop a frame under way (receiver switched off)

 private:
  void on_time(Ticks now) override;

  Scheduler& scheduler_;
  std::function<BitClock()> clock_source_;
  Sink sink_;
  bool level_;
  bool receiving_ = false;
  unsigned bit_ = 0;  // the frame bit sampled at the next wake-up
  std::uint8_t data_ = 0;
  Ticks start_ = 0;
  BitClock clock_;
};

}  // namespace board
