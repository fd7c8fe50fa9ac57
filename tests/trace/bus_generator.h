// Synthetic captures of 1-Wire masters and sensors for the trace tests, with the timing of each
// phase chosen by the test, written as VCD (1 ns) or as a sigrok session file at any sample rate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/onewire/rom_code.h"
#include "trace/capture.h"

namespace trace_test {

// The phases a synthetic master and its sensors produce, in µs.
struct BusTiming {
  double reset_low = 500, presence_wait = 30, presence_low = 120, reset_high = 500;
  double write0_low = 65, write1_low = 6, slot = 72;
  std::vector<double> read_lows{6};  // a read slot's master low, used in turn
  double read0_hold = 30;            // a sensor sending 0 holds the line from the fall this long
};

class BusBuilder {
 public:
  explicit BusBuilder(BusTiming timing = {}) : timing_(timing) {}

  void idle(double us) { now_ += ns(us); }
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

  BusTiming timing_;
  std::uint64_t now_ = 10'000;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> lows_;  // 1-Wire low phases [from, to) in ns
  std::vector<std::pair<std::uint64_t, bool>> tx_;             // serial changes
  std::size_t next_read_low_ = 0;
  // Search state: the last discrepancy of the previous pass, and its code.
  int last_discrepancy_ = -1;
  board::RomCode last_rom_{};
};

// A sensor's scratchpad with its CRC, for a temperature in 1/16 °C (DS18B20 layout, 12 bits).
std::vector<std::uint8_t> scratchpad(int sixteenths);

void write_vcd(const trace::Capture& capture, const std::string& path);
// Sampled at `samplerate_hz` (each sample takes the level at its time), in chunks of `chunk_bytes`,
// as sigrok-cli writes them.
void write_sr(const trace::Capture& capture, std::uint64_t samplerate_hz, const std::string& path,
              std::size_t chunk_bytes = 4 << 20);

}  // namespace trace_test
