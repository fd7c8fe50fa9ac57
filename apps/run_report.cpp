/*
 * Reads a recorded waveform back, finds its 1-Wire and serial transmit channels, analyses them
 * together and writes the result as an HTML page. Capture and usage errors come back as a line of
 * text.
 */
#include "apps/run_report.h"

#include <fstream>

#include "board/text.h"
#include "trace/analysis.h"
#include "trace/html_report.h"
#include "trace/options.h"
#include "trace/svg_diagram.h"

namespace apps {

std::string write_run_report(const std::string& waveform, const std::string& report) {
  try {
    trace::Capture capture = trace::read_capture(waveform);
    const std::size_t onewire = trace::select_channel(capture, "onewire", "--report");
    const std::size_t tx = trace::select_channel(capture, "usart3_tx", "--report");
    // Both channels are looked up beforehand because the capture is moved away here.
    const trace::Analysis analysis = trace::analyse(waveform, std::move(capture), onewire, tx, 115200);
    std::ofstream out(report, std::ios::binary | std::ios::trunc);
    trace::write_html(out, analysis, std::nullopt, trace::default_transaction(analysis));
    out.close();
    // Tested after the close, so a failed final flush counts as well as a failed open.
    if (!out) return board::quoted(report) + ": could not be written";
  } catch (const trace::CaptureError& e) {
    return std::string("the run's waveform cannot be read: ") + e.what();
  } catch (const trace::UsageError& e) {
    return e.what();
  }
  return {};
}

}  // namespace apps
