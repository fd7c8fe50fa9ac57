/*
 * Compares two captures by the median of each bus phase and words the outcome for reports. compare
 * makes one entry per phase with both medians and a flag, which the text functions turn into table
 * cells. A phase that only one capture has counts as a difference.
 */
#include "trace/comparison.h"

#include <algorithm>
#include <cmath>

#include "trace/report_text.h"

namespace trace {

bool Comparison::differs() const {
  return std::any_of(phases.begin(), phases.end(), [](const PhaseDifference& p) { return p.differs; });
}

std::string verdict_text(const PhaseDifference& d) {
  // The missing medians are tested first because compare sets differs for them too.
  if (!d.median_us) return "DIFFERS: only in the reference";
  if (!d.other_median_us) return "DIFFERS: only in the capture";
  return d.differs ? "DIFFERS" : "same";
}

bool passed(const Analysis& a, const std::optional<Comparison>& comparison) {
  return a.passed() && !(comparison && comparison->differs());
}

std::string median_text(const std::optional<double>& median_us) {
  return median_us ? fixed(*median_us, 3) : std::string("-");
}

std::string difference_text(const PhaseDifference& d) {
  if (!d.median_us || !d.other_median_us) return "-";
  const double difference = *d.median_us - *d.other_median_us;
  const std::string text = fixed(difference, 3);
  if (text == "0.000" || text == "-0.000") return "0.000";  // no sign on what rounds to nothing
  return difference > 0 ? "+" + text : text;
}

double default_tolerance_us(const Analysis& one, const Analysis& other) {
  return 2 * std::max(one.capture.period_us(), other.capture.period_us());
}

Comparison compare(const Analysis& one, const Analysis& other, double tolerance_us) {
  Comparison result{other.path, tolerance_us, {}};
  auto median = [](const Analysis& a, Phase phase) -> std::optional<double> {
    const PhaseSummary& s = a.timing.summary[static_cast<std::size_t>(phase)];
    // Without a count the summary's median was never measured, so it must not be compared.
    if (s.count == 0) return std::nullopt;
    return s.median_us;
  };
  for (const PhaseInfo& phase : phase_table()) {
    const std::optional<double> mine = median(one, phase.phase), theirs = median(other, phase.phase);
    if (!mine && !theirs) continue;
    // A gap equal to the tolerance is still the same: at 2 us, 62 against 60 agrees and 62.5
    // against 60 differs.
    const bool differs = !mine || !theirs || std::fabs(*mine - *theirs) > tolerance_us;
    result.phases.push_back({phase.phase, mine, theirs, differs});
  }
  return result;
}

}  // namespace trace
