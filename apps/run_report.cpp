/*
 * Builds the page for a recorded waveform: reads its last seconds, finds the 1-Wire and USART3 TX
 * channels by name, analyses them and writes the result as HTML. The facts about the run go along
 * as the page's origin, with the command line quoted for a shell. When the waveform cannot be read
 * or a channel cannot be chosen, a page stating the problem is written and the same text is
 * returned.
 */
#include "apps/run_report.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "trace/analysis.h"
#include "trace/html_report.h"
#include "trace/options.h"
#include "trace/report_text.h"

namespace apps {

namespace {

// A list of characters that need no quoting; whatever is not in it gets quotes. An empty word is
// not plain, since without quotes it would vanish from the command line.
bool plain_word(const std::string& word) {
  return !word.empty() && word.find_first_not_of(
                              "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                              "0123456789_./:=@,+-%") == std::string::npos;
}

// A word in single quotes, or as $'...' with escapes when it holds control bytes (as "21.500\r\n").
std::string quoted_word(const std::string& word) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
  // count as a control byte.
  const bool controls = std::any_of(word.begin(), word.end(),
                                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  if (!controls) {
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote in the word closes them, adds an
    // escaped quote and opens them again: it's becomes 'it'\''s'.
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }
  std::string quoted = "$'";
  // Inside $'...' a backslash starts an escape, so it is doubled here, unlike in the plain quotes
  // above. Bytes from 0x80 up pass unchanged.
  for (const char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r')
      quoted += "\\r";
    else if (c == '\n')
      quoted += "\\n";
    else if (c == '\t')
      quoted += "\\t";
    else if (c == '\'' || c == '\\')
      quoted += std::string("\\") + c;
    else if (byte < 0x20 || byte == 0x7F)
      quoted += "\\x" + trace::hex_bytes(std::span(&byte, 1));
    else
      quoted += c;
  }
  return quoted + "'";
}

trace::PageOrigin run_origin(const RunReportRequest& request, const trace::Capture& capture) {
  trace::PageOrigin origin;
  origin.title = request.program + " " + shell_words(request.arguments);
  origin.facts.emplace_back("program", request.program);
  if (!request.image.empty()) origin.facts.emplace_back("image", request.image);
  origin.facts.emplace_back("options", shell_words(request.arguments));
  origin.facts.emplace_back("run", request.what_runs);
  // The skipped samples give the start on the run's own clock. If 20 s of a 30 s run were skipped,
  // the fact reads "the run's last 10.000 s, from 20.000 to 30.000 s".
  const double from = capture.seconds(capture.skipped),
               to = capture.seconds(capture.skipped + capture.samples);
  origin.facts.emplace_back("shown",
                            (capture.skipped ? "the run's last " : "the whole recorded run, ") +
                                trace::fixed(to - from, 3) + " s, from " + trace::fixed(from, 3) + " to " +
                                trace::fixed(to, 3) +
                                " s of the waveform (--report-last S chooses; times below count from " +
                                trace::fixed(from, 3) + " s)");
  return origin;
}

}  // namespace

std::string shell_words(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& word : arguments)
    line += (line.empty() ? "" : " ") + (plain_word(word) ? word : quoted_word(word));
  // No quoted word is empty, so an empty line here means that there were no arguments.
  return line.empty() ? "(none)" : line;
}

std::string write_run_report(const RunReportRequest& request, std::ostream& page) {
  std::string problem;
  try {
    trace::ReadLimits limits;
    limits.max_vcd_bytes = UINT64_MAX;  // only the run's end is kept
    limits.last_seconds = request.last_seconds;
    trace::Capture capture = trace::read_capture(request.waveform, limits);
    const std::size_t onewire = trace::select_channel(capture, "onewire", "channel");
    const std::size_t tx = trace::select_channel(capture, "usart3_tx", "channel");
    // Has to come before analyse, which takes the capture by move.
    trace::PageOrigin origin = run_origin(request, capture);
    const trace::Analysis analysis =
        trace::analyse(request.waveform, std::move(capture), onewire, tx, 115200);
    trace::write_html(page, analysis, std::nullopt, {std::move(origin), {}, std::nullopt});
    return {};
  } catch (const trace::CaptureError& e) {
    problem = std::string("the run's waveform cannot be read: ") + e.what();
  } catch (const trace::UsageError& e) {
    problem = std::string("the run's waveform: ") + e.what();
  }
  // Reached just from the two handlers above, as success has returned already. Exceptions of other
  // types go on to the caller, without this page.
  trace::write_unanalysed_html(page, problem);  // never an empty page
  return problem;
}

}  // namespace apps
