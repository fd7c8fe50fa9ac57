/*
 * Counts all bytes and line feeds of a stream but keeps only its end.
 */
#include "board/io/serial_transcript.h"

#include <algorithm>

namespace board {

void SerialTranscript::add(std::string_view bytes) {
  bytes_ += bytes.size();
  lines_ += static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  if (bytes.size() >= kTailBytes) {
    held_.assign(bytes.substr(bytes.size() - kTailBytes));
    return;
  }
  // `bytes` is shorter than a tail here, so cutting to one tail leaves room for it.
  if (held_.size() + bytes.size() > 2 * kTailBytes) held_.erase(0, held_.size() - kTailBytes);
  held_.append(bytes);
}

std::string_view SerialTranscript::tail() const {
  const std::string_view held(held_);
  return held.size() > kTailBytes ? held.substr(held.size() - kTailBytes) : held;
}

}  // namespace board
