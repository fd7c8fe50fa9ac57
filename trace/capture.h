// A logic-analyser capture as level changes: each channel's level at the first sample and the samples
// at which it toggles. Sigrok session files and VCD files both become this.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace trace {

struct Channel {
  std::string name;
  bool initial = true;               // level at sample 0
  std::vector<std::uint64_t> edges;  // increasing samples at which the level toggles
  bool dropped = false;              // changed level too often to be kept (see ReadLimits)
  std::uint64_t dropped_at = 0;      // the sample where it was

  bool level_at(std::uint64_t sample) const;
};

struct Capture {
  std::string format;  // "sigrok session" or "VCD"
  std::uint64_t samplerate_hz = 0;
  std::uint64_t samples = 0;  // the capture's length
  std::vector<Channel> channels;
  bool cut_off = false;          // the file ends inside a record, as when its writer was stopped
  std::uint64_t skipped = 0;     // samples before sample 0 left out (ReadLimits::last_seconds)
  std::uint64_t edge_limit = 0;  // the level changes kept, all channels together, when one was dropped

  double period_us() const { return 1e6 / static_cast<double>(samplerate_hz); }
  double us(std::uint64_t samples_count) const { return static_cast<double>(samples_count) * period_us(); }
  double seconds(std::uint64_t sample) const {
    return static_cast<double>(sample) / static_cast<double>(samplerate_hz);
  }
  std::uint64_t samples_of_us(double micros) const;  // rounded to the nearest sample
};

// What reading a capture may cost: beyond these it stops with a CaptureError.
struct ReadLimits {
  std::uint64_t max_edges = 8'000'000;           // level changes kept, all channels together
  std::uint64_t max_sample_bytes = 2ull << 30;   // sample data of a session file, uncompressed
  std::uint64_t max_vcd_bytes = 1ull << 30;      // size of a VCD file
  std::uint64_t max_metadata_bytes = 64 * 1024;  // a session file's metadata and version members
  // Above 0: only a VCD's last this many seconds are kept, whatever its length (a long run's waveform
  // read in the memory of its end).
  double last_seconds = 0;
};

// A capture that cannot be read; what() is one line naming the file and why.
class CaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a sigrok session file (.sr) or a VCD file, told apart by their content. Only regular files are
// read (a FIFO or device would make the reading unbounded).
Capture read_capture(const std::string& path, const ReadLimits& limits = {});

// Collects level changes for a reader, within the capture's edge budget: when the budget runs out,
// the channel with the most changes is dropped (it toggles too often to be a 1-Wire or serial line).
class EdgeRecorder {
 public:
  EdgeRecorder(Capture& capture, std::uint64_t max_edges) : capture_(capture), budget_(max_edges) {}
  void toggle(std::size_t channel, std::uint64_t sample);
  // The changes before `sample` left out, each channel's initial level then its level there.
  void forget_before(std::uint64_t sample);
  std::uint64_t kept() const { return kept_; }

 private:
  Capture& capture_;
  std::uint64_t budget_;
  std::uint64_t kept_ = 0;
};

}  // namespace trace
