// The analysis as a text table for a terminal: phases against windows, transactions, violations.
#pragma once

#include <iosfwd>
#include <optional>

#include "trace/analysis.h"
#include "trace/comparison.h"

namespace trace {

void write_summary(std::ostream& out, const Analysis& analysis, const std::optional<Comparison>& comparison);

}  // namespace trace
