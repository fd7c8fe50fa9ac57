// The campaign's rows of resets: a pin reset at fine steps through one whole reading (the pause, every
// slot of the transaction, its resets, the conversion's poll, the line on USART3), and at the same points
// a power cycle of the whole board and one of the sensors alone; and a reset after "error" at start-up
// with the sensor back. A chip's reset runs on the emulated image only: the native run refuses it.
#pragma once

#include <string>
#include <vector>

#include "campaign/runs.h"

namespace campaign {

std::vector<Run> reset_runs(const Plan& plan, const std::vector<Phase>& phases, const std::string& ramp_file);

}  // namespace campaign
