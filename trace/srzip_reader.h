// Sigrok session files (.sr, "srzip"): a ZIP archive of `version`, `metadata` (INI text) and the logic
// samples in chunks, read through libzip into memory, never onto the file system.
#pragma once

#include <string>

#include "trace/capture.h"

namespace trace {

// Takes over `fd` (an open regular file). Throws CaptureError naming `path`.
Capture read_srzip(int fd, const std::string& path, const ReadLimits& limits);

// "1 MHz", "24 MHz", "500 kHz", "1.5 MHz", "200000": whole hertz, above 0; 0 for anything else.
std::uint64_t parse_samplerate(const std::string& text);

}  // namespace trace
