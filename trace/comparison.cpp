#include "trace/comparison.h"

#include <algorithm>
#include <cmath>

namespace trace {

bool Comparison::differs() const {
  return std::any_of(phases.begin(), phases.end(), [](const PhaseDifference& p) { return p.differs; });
}

std::string verdict_text(const PhaseDifference& d) {
  if (!d.median_us) return "DIFFERS: only in the reference";
  if (!d.other_median_us) return "DIFFERS: only in the capture";
  return d.differs ? "DIFFERS" : "same";
}

bool passed(const Analysis& a, const std::optional<Comparison>& comparison) {
  return a.passed() && !(comparison && comparison->differs());
}

double default_tolerance_us(const Analysis& one, const Analysis& other) {
  return 2 * std::max(one.capture.period_us(), other.capture.period_us());
}

Comparison compare(const Analysis& one, const Analysis& other, double tolerance_us) {
  Comparison result{other.path, tolerance_us, {}};
  auto median = [](const Analysis& a, Phase phase) -> std::optional<double> {
    const PhaseSummary& s = a.timing.summary[static_cast<std::size_t>(phase)];
    if (s.count == 0) return std::nullopt;
    return s.median_us;
  };
  for (const PhaseInfo& phase : phase_table()) {
    const std::optional<double> mine = median(one, phase.phase), theirs = median(other, phase.phase);
    if (!mine && !theirs) continue;
    const bool differs = !mine || !theirs || std::fabs(*mine - *theirs) > tolerance_us;
    result.phases.push_back({phase.phase, mine, theirs, differs});
  }
  return result;
}

}  // namespace trace
