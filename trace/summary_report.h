// The analysis as a text table for a terminal: phases against windows, transactions, violations.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "trace/analysis.h"
#include "trace/comparison.h"

namespace trace {

// The windows given in place of the published ones, each with the published one, in one line for every
// report; empty when none was given.
std::string windows_statement(const Timing& timing);
// The summary's last line: PASS or FAIL and why, in one line (no newline).
std::string verdict_line(const Analysis& analysis, const std::optional<Comparison>& comparison);
void write_summary(std::ostream& out, const Analysis& analysis, const std::optional<Comparison>& comparison);

}  // namespace trace
