// What --stats tells on stderr and --stats-json writes of a run: why it stopped, its virtual and wall
// time and the speed, and the board's counts; gathered once, shown either way.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/run_outcome.h"

namespace apps {

struct RunStats {
  std::string program;
  std::string stopped;  // the board's stop reason, or "by a fault"
  double virtual_seconds = 0;
  double wall_seconds = 0;
  std::optional<std::uint64_t> instructions;  // the emulated core's
  board::Counters counters;
  std::vector<board::UnmodelledAccess> unmodelled;
  struct PtyLosses {
    std::uint64_t closed = 0, slow = 0;  // bytes dropped while no client had it open, behind a slow one
  };
  std::optional<PtyLosses> pty;
  std::vector<std::string> metric_lines;  // tempnode-emu's run metrics

  double speed() const { return wall_seconds > 0 ? virtual_seconds / wall_seconds : 0.0; }
};

// The board's part of the figures, at the end of `run`.
RunStats run_stats(const std::string& program, const board::Board& board, const board::RunOutcome& run,
                   double wall_seconds);

// The --stats lines, each ending in a newline; print_stats writes them on stderr.
std::string stats_text(const RunStats& stats);
void print_stats(const RunStats& stats);
// The --stats-json object, less the run metrics and the limits, which the caller adds.
nlohmann::json stats_json(const RunStats& stats);

}  // namespace apps
