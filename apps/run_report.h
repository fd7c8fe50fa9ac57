// The --report page of a run: tempnode-trace's analysis of the waveform the run recorded, the 1-Wire
// line and USART3's lines against the sensors' windows and the readings.
#pragma once

#include <ostream>
#include <string>

namespace apps {

// Writes the page to `page`; empty when the waveform was analysed, else one line on what went wrong (which
// the page then says).
std::string write_run_report(const std::string& waveform, std::ostream& page);

}  // namespace apps
