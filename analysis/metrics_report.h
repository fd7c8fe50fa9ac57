// The run metrics as people and programs read them: lines for --stats, and JSON for --stats-json.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analysis/run_metrics.h"

namespace analysis {

std::string microseconds(board::Ticks ticks);  // "0.119 us"
std::string percent(double value);             // "38.1%"

// Lines of `--stats`, each "name  figures"; none starts with a name of the run's own counters.
std::vector<std::string> stats_lines(const RunMetrics& metrics);
nlohmann::json metrics_json(const RunMetrics& metrics);

}  // namespace analysis
