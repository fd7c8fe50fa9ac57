#include "apps/run_report.h"

#include "trace/analysis.h"
#include "trace/html_report.h"
#include "trace/options.h"
#include "trace/svg_diagram.h"

namespace apps {

std::string write_run_report(const std::string& waveform, std::ostream& page) {
  std::string problem;
  try {
    trace::Capture capture = trace::read_capture(waveform);
    const std::size_t onewire = trace::select_channel(capture, "onewire", "channel");
    const std::size_t tx = trace::select_channel(capture, "usart3_tx", "channel");
    const trace::Analysis analysis = trace::analyse(waveform, std::move(capture), onewire, tx, 115200);
    trace::write_html(page, analysis, std::nullopt, trace::default_transaction(analysis));
    return {};
  } catch (const trace::CaptureError& e) {
    problem = std::string("the run's waveform cannot be read: ") + e.what();
  } catch (const trace::UsageError& e) {
    problem = std::string("the run's waveform: ") + e.what();
  }
  trace::write_unanalysed_html(page, problem);  // never an empty page
  return problem;
}

}  // namespace apps
