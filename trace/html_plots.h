// The report page's pictures, each an inline SVG that scales to the page's width, with a legend for
// every mark it draws: a timeline of the whole capture, the readings over time one series per ROM code,
// and each phase's distribution against its window. Each stays bounded whatever the capture: marks are
// gathered per pixel column where there are more than columns.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <vector>

#include "trace/analysis.h"

namespace trace {

// Round tick values covering [low, high]: steps of 1, 2 or 5 times a power of ten, about `wanted` of them.
struct Ticks {
  std::vector<double> values;
  int decimals = 0;  // enough to tell them apart
};
Ticks round_ticks(double low, double high, int wanted = 5);

// `shown` (indices, ascending) are linked to their diagrams at "#transaction-N" (N from 1).
void write_timeline(std::ostream& out, const Analysis& analysis, const std::vector<std::size_t>& shown);
void write_readings_plot(std::ostream& out, const Analysis& analysis);
void write_distributions(std::ostream& out, const Analysis& analysis);

}  // namespace trace
