// Each line of a run judged against the temperatures its sensors held while it was read: a true
// reading, the firmware's error value or message, a line a reset cut (never taken for a reading), or a
// wrong value; and the lines that never came. After a reset of the chip a whole line must come, the first
// a true reading or the error value, and after "error" at start-up a true reading.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "campaign/run_one.h"
#include "campaign/runs.h"

namespace campaign {

struct Tally {
  std::uint64_t runs = 0, lines = 0, true_readings = 0, errors = 0, no_device = 0, cut = 0, wrong = 0,
                other = 0, missing = 0;
  void add(const Tally& t);
};

struct Judged {
  Tally tally;
  std::vector<std::string> wrong_lines;  // the wrong values, and "(the run died)" or the like
  // A letter per line expected: t a true reading, e -1000.000, m "error", w a wrong value, c a line cut
  // by a reset, - never came.
  std::string marks;
};

Judged judge(const Run& run, const Outcome& out);

}  // namespace campaign
