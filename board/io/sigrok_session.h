// A sigrok session file ("srzip" version 2) of 1-bit wires: a ZIP archive of `version`, `metadata` (the
// rate and the channels' names) and the samples, one byte each, in chunks `logic-1-1`, `logic-1-2`, ...
// written out as each fills, so that a recording of any length takes one chunk of memory.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "board/io/waveform.h"
#include "board/time.h"

namespace board {

// The sample rates a session may have: a whole number of the board's ticks a sample, from 100 kHz (a
// 1-Wire slot still six samples) to 168 MHz (the core's clock, 168 MB of samples a virtual second).
inline constexpr std::uint64_t kMinSamplerateHz = 100'000, kMaxSamplerateHz = 168'000'000;
// Why `hz` cannot be a session's rate; empty when it can.
std::string samplerate_problem(std::uint64_t hz);
std::string samplerate_text(std::uint64_t hz);  // "4 MHz", "500 kHz", "100800 kHz"
// The ticks a sample of `samplerate_hz` lasts; std::invalid_argument for a rate refused above.
Ticks sample_period(std::uint64_t samplerate_hz);

// The session for WaveformRecorder, one unit a sample (sample N holds the levels after the changes of
// unit N), written as a ZIP archive to `out`, which must be able to seek. At most eight wires. The
// marks' names have no place in the format; the marker wire shows them.
class SigrokSessionFormat : public WaveformFormat {
 public:
  SigrokSessionFormat(std::ostream& out, std::uint64_t samplerate_hz);
  ~SigrokSessionFormat() override;
  void begin(std::uint64_t at, const std::vector<WaveformWire>& wires) override;
  void change(std::uint64_t at, std::size_t wire, bool level) override;
  void end(std::uint64_t at, const std::vector<std::string>& marks, std::uint64_t moved) override;

  static constexpr std::size_t kChunkBytes = 4 << 20;

 private:
  class Archive;
  void fill_to(std::uint64_t unit);  // samples of the levels now up to `unit`, not included
  void write_chunk();

  std::unique_ptr<Archive> archive_;
  std::uint64_t samplerate_hz_;
  std::uint64_t next_ = 0;  // the unit of the next sample
  std::uint8_t levels_ = 0;
  std::vector<std::uint8_t> chunk_;
  unsigned chunks_ = 0;
};

// A recorder writing a session at `samplerate_hz` (see samplerate_problem) to `out`.
class SigrokSessionWriter : public WaveformRecorder {
 public:
  SigrokSessionWriter(std::ostream& out, std::uint64_t samplerate_hz, Ticks now,
                      std::vector<WaveformWire> wires, WaveformWindow window = {});
};

}  // namespace board
