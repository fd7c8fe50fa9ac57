/*
 * Turns bytes, numbers, durations and windows into the short texts that reports print, keeping no
 * state between calls.
 */
#include "trace/report_text.h"

#include <cstdio>

namespace trace {

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::string fixed(double value, int decimals) {
  // snprintf cuts a longer text to 47 characters rather than write past the buffer.
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string duration_text(double us) {
  if (us >= 1e6) return fixed(us / 1e6, 3) + " s";
  if (us >= 1e3) return fixed(us / 1e3, 3) + " ms";
  if (us >= 1) return fixed(us, 3) + " us";
  if (us >= 1e-3) return fixed(us * 1e3, 3) + " ns";
  // Zero ends up here too and gives "0.000 ps", while 0.25 has already returned as "250.000 ns".
  return fixed(us * 1e6, 3) + " ps";
}

std::string window_text(const board::onewire_windows::Window& window) {
  if (!window.bounded()) return ">= " + std::to_string(window.low_us) + " us";
  return std::to_string(window.low_us) + "-" + std::to_string(window.high_us) + " us";
}

}  // namespace trace
