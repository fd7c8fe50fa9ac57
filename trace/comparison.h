// Two captures held against each other phase by phase: does the simulated board's bus predict the
// real one's?
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "trace/analysis.h"

namespace trace {

struct PhaseDifference {
  Phase phase;
  std::optional<double> median_us, other_median_us;  // nothing: the phase is not in that capture
  bool differs;
};

// A difference's verdict as the reports word it: "same", "DIFFERS", or that one capture lacks the phase.
std::string verdict_text(const PhaseDifference& d);
// A median as the comparison tables show it ("12.345"), "-" for a phase that capture lacks; and the
// capture's less the reference's ("+1.250", "-0.500", "0.000"), "-" unless both have the phase.
std::string median_text(const std::optional<double>& median_us);
std::string difference_text(const PhaseDifference& d);

// The groups the reports list the phases in: a different master explains the one, a different sensor
// the other.
struct DriverGroup {
  Driver driver;
  const char* title;
};
inline constexpr DriverGroup kDriverGroups[] = {{Driver::Master, "master-driven"},
                                                {Driver::Sensor, "sensor-driven"},
                                                {Driver::Both, "master and sensor"}};

struct Comparison {
  std::string other_path;
  double tolerance_us;
  std::vector<PhaseDifference> phases;  // every phase seen in either capture
  bool differs() const;
};

// The verdict of every report and of the exit status: the capture passed and, against a reference, no
// median differs.
bool passed(const Analysis& a, const std::optional<Comparison>& comparison);

// The default tolerance is two sample periods of the coarser capture.
double default_tolerance_us(const Analysis& one, const Analysis& other);
Comparison compare(const Analysis& one, const Analysis& other, double tolerance_us);

}  // namespace trace
