// Limits a run's figures must stay within (scenario keys and options), so that CI catches a regression.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/time.h"

namespace analysis {

class CallTracker;
class FunctionTable;
struct RunMetrics;

struct FunctionLimit {
  std::string function;  // as the symbol table or demangled
  std::uint64_t cycles = 0;
  std::string given_at =
      "--max-cycles";  // for messages: the option, or "FILE:LINE:COLUMN: limits: max-cycles"
};

struct RunLimits {
  std::optional<std::uint32_t> stack_bytes;    // of the stack region, at the deepest
  std::optional<double> interrupt_load;        // percent: all handlers in their busiest millisecond
  std::optional<board::Ticks> latency;         // worst request to first handler instruction
  std::vector<FunctionLimit> function_cycles;  // one call's, callees included
  bool empty() const { return !stack_bytes && !interrupt_load && !latency && function_cycles.empty(); }
};

// Each limit the run exceeded, naming the figure and the limit. `calls` is needed for function limits.
std::vector<std::string> exceeded_limits(const RunLimits& limits, const RunMetrics& metrics,
                                         const CallTracker* calls, const FunctionTable& functions);

// The functions a limit names that the image does not have.
std::vector<FunctionLimit> unknown_functions(const RunLimits& limits, const FunctionTable& functions);

}  // namespace analysis
