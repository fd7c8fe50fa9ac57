// The --report page of a run: tempnode-trace's analysis of the waveform the run recorded, the 1-Wire
// line and USART3's lines against the sensors' windows and the readings.
#pragma once

#include <string>

namespace apps {

// Empty when the page is written, else one line on what went wrong.
std::string write_run_report(const std::string& waveform, const std::string& report);

}  // namespace apps
