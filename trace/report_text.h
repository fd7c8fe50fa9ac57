// Small text forms shared by the reports.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "board/onewire/windows.h"

namespace trace {

std::string hex_bytes(std::span<const std::uint8_t> bytes);             // "7E807F"
std::string fixed(double value, int decimals);                          // "12.345"
std::string duration_text(double us);                                   // "1.250 ms", "600.000 s"
std::string window_text(const board::onewire_windows::Window& window);  // "15-60 us", ">= 480 us"

}  // namespace trace
