// One self-contained page (no scripts, nothing fetched at view time): the summary, the timing diagram,
// each phase's distribution against its window, and the readings over time.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>

#include "trace/analysis.h"
#include "trace/comparison.h"

namespace trace {

// `transaction`: the one the diagram shows (nothing: no diagram).
void write_html(std::ostream& out, const Analysis& analysis, const std::optional<Comparison>& comparison,
                std::optional<std::size_t> transaction);

// A page that says why there is no analysis (`problem`, one line).
void write_unanalysed_html(std::ostream& out, const std::string& problem);

}  // namespace trace
