// What a run of the image is watched for, set up from the command line: coverage, the cycle profile
// and the run metrics with their limits. It gives the core one observer (none when nothing is asked,
// so the run keeps its full speed) and, once the run is over, writes the files and tells the figures.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/execution_record.h"
#include "analysis/function_table.h"
#include "analysis/observer_fan_out.h"
#include "analysis/run_limits.h"
#include "analysis/run_metrics.h"
#include "analysis/source_map.h"
#include "common/output_file.h"
#include "emu/core.h"

namespace analysis {

struct AnalysisRequest {
  std::string coverage;                    // lcov tracefile, or ""
  bool coverage_from_environment = false;  // not asked for by name: an image without lines goes without
  bool coverage_toolchain = false;         // the toolchain's sources too
  std::string profile;                     // callgrind
  std::string profile_folded;              // folded stacks
  bool metrics = false;                    // for --stats and --stats-json
  RunLimits limits;
  std::string test_name;  // the tracefile's TN
};

struct AnalysisOutcome {
  std::optional<RunMetrics> metrics;
  std::vector<std::string> exceeded;  // limits the run broke, each naming its figure and limit
  std::vector<std::string> errors;    // files that could not be written
};

// With TEMPNODE_COVERAGE_DIR set (as by `make coverage`), every run of the image adds a tracefile
// there, as a gcov build does under GCOV_PREFIX: a fresh file name in that folder; else "".
std::string coverage_file_from_environment();

class RunAnalysis;
// The analysis of a run that only TEMPNODE_COVERAGE_DIR asks for (a run of a test or of the campaign),
// or null when it is not set; `test` names the run in the tracefile.
std::unique_ptr<RunAnalysis> coverage_from_environment(const std::string& image_path,
                                                       const emu::ElfImage& image, const std::string& test);

class RunAnalysis {
 public:
  // Opens the output files (std::runtime_error naming the option when one cannot be) and reads the
  // image's lines when coverage or a profile is asked for. std::invalid_argument for a function limit
  // naming a function the image does not have.
  RunAnalysis(const std::string& image_path, const emu::ElfImage& image, AnalysisRequest request);
  RunAnalysis(const RunAnalysis&) = delete;
  RunAnalysis& operator=(const RunAnalysis&) = delete;

  emu::ExecutionObserver* observer() { return observer_; }
  // After the run: `cycles` the core counted, `readings` lines on USART3.
  AnalysisOutcome finish(std::uint64_t cycles, unsigned readings);

 private:
  std::string image_path_;
  const emu::ElfImage& image_;
  AnalysisRequest request_;
  FunctionTable functions_;
  SourceMap sources_;
  std::unique_ptr<ExecutionRecord> record_;
  std::unique_ptr<MetricsRecorder> metrics_;
  std::unique_ptr<ObserverFanOut> both_;
  emu::ExecutionObserver* observer_ = nullptr;
  std::unique_ptr<common::OutputFile> coverage_, profile_, folded_;
};

}  // namespace analysis
