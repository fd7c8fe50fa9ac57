/*
 * Holds a finished run's figures against the limits that were set and words each breach as one
 * line of text. A limit left unset is skipped, and a figure equal to its limit passes, since the
 * comparisons are strict. A function without a recorded call passes its cycle limit, so a misspelt
 * name would go unnoticed there; unknown_functions is the separate check that brings such names to
 * light.
 */
#include "analysis/run_limits.h"

#include "analysis/call_tracker.h"
#include "analysis/function_table.h"
#include "analysis/metrics_report.h"
#include "analysis/run_metrics.h"

namespace analysis {

std::vector<std::string> exceeded_limits(const RunLimits& limits, const RunMetrics& metrics,
                                         const CallTracker* calls, const FunctionTable& functions) {
  std::vector<std::string> exceeded;
  if (limits.stack_bytes && metrics.stack_used > *limits.stack_bytes) {
    exceeded.push_back("deepest stack " + std::to_string(metrics.stack_used) + " bytes (in " +
                       metrics.deepest_function + ") exceeds the limit of " +
                       std::to_string(*limits.stack_bytes) + " bytes");
  }
  // The recorded share is a fraction while the limit is in percent: 0.25 becomes 25.
  const double load = 100.0 * metrics.all_interrupts.busiest_share;
  if (limits.interrupt_load && load > *limits.interrupt_load) {
    exceeded.push_back("interrupt load " + percent(load) +
                       " (all handlers, in the busiest millisecond) exceeds the limit of " +
                       percent(*limits.interrupt_load));
  }
  if (limits.latency && metrics.worst_latency > *limits.latency) {
    exceeded.push_back("worst interrupt latency " + microseconds(metrics.worst_latency) +
                       " exceeds the limit of " + microseconds(*limits.latency));
  }
  for (const FunctionLimit& limit : limits.function_cycles) {
    const std::uint32_t function = functions.find(limit.function);
    // Stays 0 without a tracker or a recorded call, and an unsigned 0 exceeds no limit.
    std::uint64_t longest = 0;
    if (calls != nullptr) {
      if (auto at = calls->longest().find(function); at != calls->longest().end()) longest = at->second;
    }
    if (longest > limit.cycles) {
      exceeded.push_back(limit.function + " took " + std::to_string(longest) +
                         " cycles in one call, over the limit of " + std::to_string(limit.cycles) +
                         " cycles");
    }
  }
  return exceeded;
}

std::vector<FunctionLimit> unknown_functions(const RunLimits& limits, const FunctionTable& functions) {
  std::vector<FunctionLimit> unknown;
  for (const FunctionLimit& limit : limits.function_cycles) {
    // Passes on the whole limit, so that given_at can say where the name came from.
    if (functions.find(limit.function) == FunctionTable::kNone) unknown.push_back(limit);
  }
  return unknown;
}

}  // namespace analysis
