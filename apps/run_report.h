// The --report page of a run: tempnode-trace's analysis of the waveform the run recorded, the 1-Wire
// line and USART3's lines against the sensors' windows and the readings. The page covers the run's
// last seconds (however long the run, the analysis holds only those) and names the program, its image
// and its options.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace apps {

struct RunReportRequest {
  std::string waveform;                // the VCD the run recorded (perhaps a temporary file)
  std::string program;                 // "tempnode-emu"
  std::string image;                   // empty for a run without one
  std::vector<std::string> arguments;  // as given
  std::string what_runs;               // one line: the firmware, its sensors, what ends the run
  double last_seconds = 10;
};

// The arguments as a shell takes them back, each word quoted as it needs; "(none)" for none.
std::string shell_words(const std::vector<std::string>& arguments);

// Writes the page to `page`; empty when the waveform was analysed, else one line on what went wrong (which
// the page then says).
std::string write_run_report(const RunReportRequest& request, std::ostream& page);

}  // namespace apps
