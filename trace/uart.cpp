#include "trace/uart.h"

#include <algorithm>

namespace trace {

namespace {

struct SerialByte {
  std::uint64_t at;
  std::uint8_t value;
  bool framing_error;
};

// Bytes by their start bits: a fall while the line idles high, each bit sampled in its middle.
std::vector<SerialByte> decode_bytes(const Capture& capture, const Channel& tx, std::uint32_t baud) {
  std::vector<SerialByte> bytes;
  const double bit = static_cast<double>(capture.samplerate_hz) / baud;  // samples a bit
  auto sample = [&](std::uint64_t start, double bits) {
    return start + static_cast<std::uint64_t>(bit * bits);
  };
  std::uint64_t busy_until = 0;
  for (std::size_t i = 0; i < tx.edges.size(); ++i) {
    const std::uint64_t fall = tx.edges[i];
    if (tx.level_at(fall) || fall < busy_until) continue;  // a rise, or an edge inside a frame
    if (sample(fall, 9.5) > capture.samples) break;        // the capture ends before the stop bit is sampled
    if (tx.level_at(sample(fall, 0.5))) continue;          // a glitch, not a start bit
    std::uint8_t value = 0;
    for (int b = 0; b < 8; ++b) value |= static_cast<std::uint8_t>(tx.level_at(sample(fall, 1.5 + b))) << b;
    const bool stop = tx.level_at(sample(fall, 9.5));
    bytes.push_back({fall, value, !stop});
    busy_until = sample(fall, 9.5);
    if (!stop) {
      // Wait for the line to idle high again before the next start bit.
      const auto rise = std::upper_bound(tx.edges.begin(), tx.edges.end(), busy_until);
      busy_until = rise == tx.edges.end() ? capture.samples : *rise;
    }
  }
  return bytes;
}

}  // namespace

std::vector<SerialLine> decode_serial_lines(const Capture& capture, const Channel& tx, std::uint32_t baud) {
  std::vector<SerialLine> lines;
  bool open = false;
  for (const SerialByte& byte : decode_bytes(capture, tx, baud)) {
    if (!open) lines.push_back({byte.at, {}, 0, false});
    open = true;
    SerialLine& line = lines.back();
    line.framing_errors += byte.framing_error;
    if (byte.value == '\n') {
      line.ended = true;
      open = false;
    } else {
      line.text += static_cast<char>(byte.value);
    }
  }
  for (SerialLine& line : lines)
    if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
  return lines;
}

}  // namespace trace
