// Value change dumps (IEEE 1364 VCD) of 1-bit wires, as tempnode, sigrok-cli and HDL simulators write
// them. The sample rate is one over the timescale; sample 0 is the first time stamp. As sigrok-cli
// reads them, x and z count as 0; wider vectors and reals are skipped.
#pragma once

#include <cstdint>
#include <string>

#include "trace/capture.h"

namespace trace {

// Reads the open regular file `fd` of `size` bytes (it stays open). Throws CaptureError naming `path`.
Capture read_vcd(int fd, std::uint64_t size, const std::string& path, const ReadLimits& limits);

}  // namespace trace
