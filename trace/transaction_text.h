// A transaction in one line for people: what was sent, what came back, and what it means.
#pragma once

#include <string>

#include "trace/capture.h"
#include "trace/network_layer.h"

namespace trace {

// "Match ROM (55) 220E6D33000000BB (CRC ok), Convert T (44): 98 read slots, busy 9.800 ms, done at
// 0.058 s". A CRC verdict only where there is a CRC: on a ROM code and on a whole scratchpad.
std::string transaction_line(const Capture& capture, const Transaction& transaction);

}  // namespace trace
