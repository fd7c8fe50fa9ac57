// The analysis as JSON, for scripts and CI.
#pragma once

#include <iosfwd>
#include <optional>

#include "trace/analysis.h"
#include "trace/comparison.h"

namespace trace {

void write_json(std::ostream& out, const Analysis& analysis, const std::optional<Comparison>& comparison);

}  // namespace trace
