// Synthetic captures of 1-Wire masters and sensors for the trace tests, with the timing of each
// phase chosen by the test, written as VCD (1 ns) or as a sigrok session file at any sample rate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/onewire/rom_code.h"
#include "trace/capture.h"

namespace trace_test {

// The phases a synthetic master and its sensors produce, in µs; the values of a list are used in turn.
struct BusTiming {
  double reset_low = 500, presence_wait = 30, presence_low = 120, reset_high = 500;
  std::vector<double> write0_lows{65}, write1_lows{6}, slots{72};
  std::vector<double> read_lows{6};  // a read slot's master low
  double read0_hold = 30;            // a sensor sending 0 holds the line from the fall this long
};

class BusBuilder {
 public:
  explicit BusBuilder(BusTiming timing = {}) : timing_(timing) {}

  // From now on (a master switching to overdrive speed, or a slot shaped by hand).
  void set_timing(const BusTiming& timing) { timing_ = timing; }
  void idle(double us) { now_ += ns(us); }
  // The line held low for `us` from now (a short), or to the end of the capture.
  void hold_low(double us);
  void hold_low_to_end() { held_to_end_ = now_; }
  // A pulse of `ns` nanoseconds of the other level, `us` after now (time does not advance): a high
  // inside a low phase, or a low inside a high one.
  void glitch(double us, std::uint64_t length_ns = 1) { glitches_.push_back({now_ + ns(us), length_ns}); }
  void reset(bool presence = true);
  void write_byte(std::uint8_t byte);
  void write_bit(bool bit);
  void read_bit(bool sent);  // a sensor sends `sent`
  void read_bytes(const std::vector<std::uint8_t>& bytes);
  void write_bytes(const std::vector<std::uint8_t>& bytes);
  // One pass of Search ROM over `devices` (after a reset and the F0 command): the codes the usual
  // search finds in turn; returns the one this pass found.
  board::RomCode search_pass(const std::vector<board::RomCode>& devices);
  // A text line on the TX wire at 115200 baud, from now (1-Wire time does not advance).
  void serial(const std::string& text);

  // Both wires ("owr" and "tx"), 1 GHz, ending `tail_us` after the last change.
  trace::Capture capture(double tail_us = 100) const;

 private:
  static std::uint64_t ns(double us) { return static_cast<std::uint64_t>(us * 1000 + 0.5); }
  void low(std::uint64_t from, double us);
  double next(const std::vector<double>& values, std::size_t& counter) {
    return values[counter++ % values.size()];
  }

  BusTiming timing_;
  std::uint64_t now_ = 10'000;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> lows_;  // 1-Wire low phases [from, to) in ns
  std::vector<std::pair<std::uint64_t, bool>> tx_;             // serial changes
  std::size_t next_read_low_ = 0, next_write0_ = 0, next_write1_ = 0, next_slot_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> glitches_;  // [at, length) in ns, level toggled
  std::uint64_t held_to_end_ = UINT64_MAX;
  // Search state: the last discrepancy of the previous pass, and its code.
  int last_discrepancy_ = -1;
  board::RomCode last_rom_{};
};

// A DS18x20's ROM code with its CRC.
board::RomCode rom_code(std::uint8_t family, std::uint8_t serial);

// A sensor's scratchpad with its CRC, for a temperature in 1/16 °C (DS18B20 layout, 12 bits).
std::vector<std::uint8_t> scratchpad(int sixteenths);

// One reading after Skip ROM: Convert T answered done at the first poll, then Read Scratchpad of it.
void skip_rom_reading(BusBuilder& bus, int sixteenths);

void write_vcd(const trace::Capture& capture, const std::string& path);
// Sampled at `samplerate_hz` (each sample takes the level at its time), in chunks of `chunk_bytes`,
// as sigrok-cli writes them.
// `skip_chunk`: a chunk left out of the archive (from 1), as a capture missing a middle part.
void write_sr(const trace::Capture& capture, std::uint64_t samplerate_hz, const std::string& path,
              std::size_t chunk_bytes = 4 << 20, std::size_t skip_chunk = 0);

}  // namespace trace_test
