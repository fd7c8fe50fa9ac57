// tempnode-trace: a logic-analyser capture of a 1-Wire bus held against the sensors' published windows.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>

#include "common/files.h"
#include "common/text.h"
#include "trace/analysis.h"
#include "trace/comparison.h"
#include "trace/html_report.h"
#include "trace/json_report.h"
#include "trace/options.h"
#include "trace/summary_report.h"
#include "trace/svg_diagram.h"

namespace {

using namespace trace;

constexpr int kExitFailed = 1;
constexpr int kExitUnusable = 2;

// A report file that cannot be written is as fatal as a bad option.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void write_file(const std::string& path, const std::function<void(std::ostream&)>& write) {
  if (path == "-") {
    write(std::cout);
    std::cout.flush();
    if (!std::cout) throw OutputError("stdout cannot be written");
    return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw OutputError(common::quoted(path) + ": cannot be written");
  write(out);
  out.close();
  if (!out) throw OutputError(common::quoted(path) + ": cannot be written (disk full?)");
}

Analysis analyse_file(const std::string& path, const Options& options, bool other) {
  Capture capture = read_capture(path);
  // The other capture takes the same 1-Wire channel name where it has one, else its own.
  std::optional<std::string> onewire = options.onewire;
  if (other && onewire) {
    bool found = false;
    for (const Channel& c : capture.channels) found = found || c.name == *onewire;
    if (!found) onewire.reset();
  }
  std::size_t line = 0;
  std::optional<std::size_t> uart;
  try {
    line = select_onewire(capture, onewire);
    if (options.uart && !other) uart = select_channel(capture, *options.uart, "--uart");
  } catch (const UsageError& e) {
    throw UsageError(common::quoted(path) + ": " + e.what());  // which of the two captures
  }
  return analyse(path, std::move(capture), line, uart, options.baud);
}

// A report must not overwrite a capture it was made from, nor another report.
void check_outputs(const Options& options) {
  std::vector<std::string> inputs{options.capture};
  if (options.against) inputs.push_back(*options.against);
  std::vector<std::string> outputs;
  for (const auto& output : {options.json, options.svg, options.html})
    if (output && *output != "-") outputs.push_back(*output);
  std::error_code error;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (const std::string& input : inputs)
      if (std::filesystem::equivalent(outputs[i], input, error))
        throw UsageError(common::quoted(outputs[i]) +
                         " is a capture this run reads; the report would overwrite it");
    for (std::size_t j = 0; j < i; ++j)
      if (outputs[i] == outputs[j] || std::filesystem::equivalent(outputs[i], outputs[j], error))
        throw UsageError(common::quoted(outputs[i]) + " is named for two reports");
  }
}

int run(const Options& options) {
  check_outputs(options);
  const Analysis analysis = analyse_file(options.capture, options, false);
  std::optional<Comparison> comparison;
  if (options.against) {
    const Analysis other = analyse_file(*options.against, options, true);
    comparison =
        compare(analysis, other, options.tolerance_us.value_or(default_tolerance_us(analysis, other)));
  }
  std::optional<std::size_t> shown = default_transaction(analysis);
  if (options.transaction) {
    if (*options.transaction > analysis.network.transactions.size())
      throw UsageError("--transaction " + std::to_string(*options.transaction) + ": the capture has " +
                       std::to_string(analysis.network.transactions.size()) + " transactions");
    shown = *options.transaction - 1;
  }
  if (options.svg) {
    if (!shown) throw UsageError("--svg: the capture holds no transaction to draw");
    write_file(*options.svg, [&](std::ostream& out) { write_svg(out, analysis, *shown); });
  }
  if (options.html)
    write_file(*options.html, [&](std::ostream& out) { write_html(out, analysis, comparison, shown); });
  if (options.json)
    write_file(*options.json, [&](std::ostream& out) { write_json(out, analysis, comparison); });
  std::ostream& summary = options.json == "-" ? std::cerr : std::cout;
  write_summary(summary, analysis, comparison);
  if (!summary.flush()) throw OutputError("the summary cannot be written");
  return analysis.passed() && !(comparison && comparison->differs()) ? 0 : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (options.help) {
      std::cout << usage_text();
      return 0;
    }
    return run(options);
  } catch (const UsageError& e) {
    std::cerr << "tempnode-trace: " << e.what() << " (tempnode-trace --help lists the options)\n";
  } catch (const CaptureError& e) {
    std::cerr << "tempnode-trace: " << e.what() << '\n';
  } catch (const OutputError& e) {
    std::cerr << "tempnode-trace: " << e.what() << '\n';
  } catch (const std::bad_alloc&) {
    std::cerr << "tempnode-trace: out of memory\n";
  }
  return kExitUnusable;
}
