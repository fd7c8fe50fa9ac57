// What a serial line carried, in memory bounded for a run of any length: the last bytes (what the
// observers of a run show of it), the number of bytes and of LF bytes since the start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace board {

class SerialTranscript {
 public:
  static constexpr std::size_t kTailBytes = 64 * 1024;

  void add(std::string_view bytes);
  std::string_view tail() const;  // the last kTailBytes bytes, or all if fewer
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t lines() const { return lines_; }

 private:
  // Up to twice the tail, so that trimming it costs a copy only once per kTailBytes bytes.
  std::string held_;
  std::uint64_t bytes_ = 0;
  std::uint64_t lines_ = 0;
};

}  // namespace board
