// tempnode-trace: a logic-analyser capture of a 1-Wire bus held against the sensors' published windows.
#include <functional>
#include <iostream>
#include <optional>

#include "common/files.h"
#include "common/output_file.h"
#include "common/text.h"
#include "trace/analysis.h"
#include "trace/comparison.h"
#include "trace/html_report.h"
#include "trace/json_report.h"
#include "trace/options.h"
#include "trace/sensor_fit.h"
#include "trace/summary_report.h"
#include "trace/svg_diagram.h"

namespace {

using namespace trace;

constexpr int kExitFailed = 1;  // the verdict, or an output that cannot be written
constexpr int kExitUnusable = 2;

void write_to(common::OutputFile& file, const std::function<void(std::ostream&)>& write) {
  write(file.stream());
  if (!file.complete()) throw common::OutputError(file.failure());
}

// Standard output, `what` named when it cannot be written ("--help: stdout: cannot be written (...)").
void write_stdout(const std::string& what, const std::function<void(std::ostream&)>& write) {
  write_to(*common::OutputFile::standard_output(what), write);
}

// An output by the programs' one rule (regular files and devices; a FIFO nobody reads refused at once),
// "-" for standard output; a file is written as FILE.part and renamed once complete. OutputError naming
// the option and the file when it cannot be written.
void write_output(const std::string& option, const std::string& path,
                  const std::function<void(std::ostream&)>& write) {
  if (path == "-") return write_stdout(option + " -", write);
  write_to(*common::OutputFile::replacing(option, path), write);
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
    throw UsageError(common::quoted_path(path) + ": " + e.what());  // which of the two captures
  }
  return analyse(path, std::move(capture), line, uart, options.baud, options.windows);
}

// A report must not overwrite a capture it was made from, nor another report (by the files' identity, also
// of files that do not exist yet); and one output at the most goes to standard output.
void check_outputs(const Options& options) {
  std::vector<std::string> inputs{options.capture};
  if (options.against) inputs.push_back(*options.against);
  std::vector<std::pair<std::string, std::string>> outputs;  // "--json \"x.json\"", x.json
  std::size_t to_stdout = 0;
  struct Report {
    const char* option;
    const std::optional<std::string>& path;
    const char* what;  // the report, in "--html's page while written"
  };
  for (const auto& [option, path, what] :
       {Report{"--json", options.json, "file"}, Report{"--svg", options.svg, "file"},
        Report{"--html", options.html, "page"}}) {
    if (path && *path == "-") ++to_stdout;
    if (path && *path != "-") {
      outputs.emplace_back(std::string(option) + " " + common::quoted_path(*path), *path);
      outputs.emplace_back(
          std::string(option) + "'s " + what + " while written " + common::quoted_path(*path + ".part"),
          *path + ".part");
    }
  }
  if (to_stdout > 1) throw UsageError("two reports named for standard output (-)");
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (const std::string& input : inputs)
      if (common::same_file(outputs[i].second, input))
        throw UsageError(outputs[i].first + " is a capture this run reads; the report would overwrite it");
    for (std::size_t j = 0; j < i; ++j)
      if (common::same_file(outputs[i].second, outputs[j].second))
        throw UsageError(outputs[j].first + " and " + outputs[i].first + " are the same file");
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
  const TransactionChoice choice = options.transactions.value_or(TransactionChoice{});
  if (choice.range && choice.range->first > analysis.network.transactions.size())
    throw UsageError("--transactions " + std::to_string(choice.range->first) + "-" +
                     std::to_string(choice.range->second) + ": the capture has " +
                     std::to_string(analysis.network.transactions.size()) + " transactions");
  if (options.svg) {
    if (!shown) throw UsageError("--svg: the capture holds no transaction to draw");
    write_output("--svg", *options.svg, [&](std::ostream& out) { write_svg(out, analysis, *shown); });
  }
  if (options.html) {
    const PageRequest page{capture_origin(analysis), choice, shown};
    write_output("--html", *options.html,
                 [&](std::ostream& out) { write_html(out, analysis, comparison, page); });
  }
  if (options.json)
    write_output("--json", *options.json, [&](std::ostream& out) { write_json(out, analysis, comparison); });
  const bool stdout_taken = options.json == "-" || options.svg == "-" || options.html == "-";
  auto show = [&](const std::string& what, const std::function<void(std::ostream&)>& write) {
    if (stdout_taken)
      write(std::cerr);
    else
      write_stdout(what, write);
  };
  if (options.fit_sensor) {
    const std::optional<SensorFit> fit = fit_sensor(analysis);
    if (!fit) {
      std::cerr << "tempnode-trace: --fit-sensor: nothing to fit: no sensor answered in "
                << common::quoted_path(analysis.path) << " (no presence pulse, no read slot answered 0)\n";
      return kExitFailed;
    }
    show("--fit-sensor", [&](std::ostream& out) { write_sensor_fit(out, analysis, *fit); });
    return 0;
  }
  show("the summary", [&](std::ostream& out) { write_summary(out, analysis, comparison); });
  return passed(analysis, comparison) ? 0 : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (options.help) {
      write_stdout("--help", [](std::ostream& out) { out << usage_text(); });
      return 0;
    }
    return run(options);
  } catch (const UsageError& e) {
    std::cerr << "tempnode-trace: " << e.what() << " (tempnode-trace --help lists the options)\n";
  } catch (const CaptureError& e) {
    std::cerr << "tempnode-trace: " << e.what() << '\n';
  } catch (const common::OutputError& e) {
    std::cerr << "tempnode-trace: " << e.what() << '\n';
    return kExitFailed;
  } catch (const std::bad_alloc&) {
    std::cerr << "tempnode-trace: out of memory\n";
  }
  return kExitUnusable;
}
