// A captured USART TX line (8 data bits, no parity, 1 stop bit) decoded into the text lines it sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trace/capture.h"

namespace trace {

struct SerialLine {
  std::uint64_t at;  // the start bit of its first byte
  std::string text;  // without its CR LF; bytes as sent
  unsigned framing_errors = 0;
  bool ended = true;  // false: the capture ends before its line feed
};

std::vector<SerialLine> decode_serial_lines(const Capture& capture, const Channel& tx, std::uint32_t baud);

}  // namespace trace
