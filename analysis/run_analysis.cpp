/*
 * Decides which recorders a run needs and turns what they gathered into files and figures. The
 * constructor checks the limits, loads source lines, opens the outputs and only then creates the
 * recorders, since the open outputs help decide which ones exist. finish() closes the execution
 * record, writes each open output and works out the metrics and broken limits last.
 */
#include "analysis/run_analysis.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "analysis/block_code.h"
#include "analysis/lcov_writer.h"
#include "analysis/profile_writer.h"
#include "common/files.h"
#include "common/text.h"

namespace analysis {

namespace {

std::unique_ptr<common::OutputFile> opened(const std::string& path, const char* option) {
  // Null stands for an output that was not asked for; the constructor and finish() both test for
  // it.
  return path.empty() ? nullptr : std::make_unique<common::OutputFile>(option, path);
}

}  // namespace

std::string coverage_file_from_environment() {
  static std::atomic<unsigned> runs{0};
  const char* folder = std::getenv("TEMPNODE_COVERAGE_DIR");
  if (folder == nullptr || *folder == '\0') return "";
  // The process id separates processes and the counter the runs within one: process 412 gets
  // run-412-0.info, then run-412-1.info. The counter is atomic, so threads do not share a number.
  return std::string(folder) + "/run-" + std::to_string(::getpid()) + "-" + std::to_string(runs++) + ".info";
}

std::unique_ptr<RunAnalysis> coverage_from_environment(const std::string& image_path,
                                                       const emu::ElfImage& image, const std::string& test) {
  AnalysisRequest request;
  request.coverage = coverage_file_from_environment();
  if (request.coverage.empty()) return nullptr;
  request.coverage_from_environment = true;
  request.test_name = test;
  return std::make_unique<RunAnalysis>(image_path, image, request);
}

// The image is kept by reference and read again in finish(), so it must outlive this object.
RunAnalysis::RunAnalysis(const std::string& image_path, const emu::ElfImage& image, AnalysisRequest request)
    : image_path_(image_path), image_(image), request_(std::move(request)), functions_(image) {
  // Comes before any output is opened, so a mistaken name throws without touching a file; only the
  // first one is reported.
  if (const auto unknown = unknown_functions(request_.limits, functions_); !unknown.empty())
    throw std::invalid_argument(unknown.front().given_at + ": a cycle limit names " +
                                unknown.front().function + ", which the image has no function of");
  // Folded stacks need no source lines, so they alone do not load them.
  if (!request_.coverage.empty() || !request_.profile.empty()) sources_ = SourceMap::load(image_path, image);
  if (!request_.coverage.empty() && sources_.files().empty()) {
    if (request_.coverage_from_environment) {
      request_.coverage.clear();  // an image without lines has no coverage to add
    } else {
      throw std::runtime_error("--coverage: \"" + image_path + "\" has no line information (it needs -g)");
    }
  }
  // A tracefile left to the folder appears whole or not at all: a run that never ends leaves none.
  coverage_ = request_.coverage_from_environment && !request_.coverage.empty()
                  ? common::OutputFile::replacing("--coverage", request_.coverage)
                  : opened(request_.coverage, "--coverage");
  profile_ = opened(request_.profile, "--profile");
  folded_ = opened(request_.profile_folded, "--profile-folded");
  // Limits on function cycles need the record even without an output, because they are checked
  // against its calls.
  const bool every_block = coverage_ || profile_ || folded_ || !request_.limits.function_cycles.empty();
  const bool metrics = request_.metrics || !request_.limits.empty();
  if (every_block) record_ = std::make_unique<ExecutionRecord>(functions_);
  if (metrics) metrics_ = std::make_unique<MetricsRecorder>(functions_, stack_region(image));
  if (record_ && metrics_) {
    // The fan-out holds plain pointers; record_ and metrics_ keep owning the two observers.
    both_ =
        std::make_unique<ObserverFanOut>(std::vector<emu::ExecutionObserver*>{record_.get(), metrics_.get()});
    observer_ = both_.get();
  } else if (record_) {
    observer_ = record_.get();
  } else if (metrics_) {
    observer_ = metrics_.get();
  }
}

AnalysisOutcome RunAnalysis::finish(std::uint64_t cycles, unsigned readings) {
  AnalysisOutcome outcome;
  // Must come before the writers: it charges the cycles still unassigned and closes the open calls
  // they report.
  if (record_) record_->finish(cycles);
  auto write = [&](std::unique_ptr<common::OutputFile>& file, const std::string& path, const char* option,
                   auto writer) {
    if (!file) return;
    writer(file->stream());
    // A failed file is noted and the remaining outputs are still written.
    if (!file->complete())
      outcome.errors.push_back(std::string(option) + ": " + common::quoted(path) +
                               ": could not be written completely");
  };
  write(coverage_, request_.coverage, "--coverage", [&](std::ostream& out) {
    // An open output implies every_block in the constructor, so record_ exists whenever a writer
    // runs.
    write_lcov(out, request_.test_name, *record_, sources_, conditional_branches(image_, functions_),
               request_.coverage_toolchain);
  });
  write(profile_, request_.profile, "--profile",
        [&](std::ostream& out) { write_callgrind(out, image_path_, *record_, sources_); });
  write(folded_, request_.profile_folded, "--profile-folded",
        [&](std::ostream& out) { write_folded(out, *record_); });
  if (metrics_) {
    outcome.metrics = metrics_->metrics(cycles, readings);
    // The calls are null only when no function limit was given, since such a limit forces a
    // record.
    outcome.exceeded =
        exceeded_limits(request_.limits, *outcome.metrics, record_ ? &record_->calls() : nullptr, functions_);
  }
  return outcome;
}

}  // namespace analysis
