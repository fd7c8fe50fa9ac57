// Two faults at once (--pairs=N --seed=S): N distinct pairs of the single-fault cases, drawn from the seed,
// each pair run with both of its faults, and its two single faults run beside it to tell what the pair
// showed that neither of them did.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "campaign/run_one.h"
#include "campaign/runs.h"

namespace campaign {

// The native single-fault cases a pair is drawn from: those of the common plan (a sensor at one of the
// campaign's temperatures, a fault), not the CRC's limits, the fault-free runs or the commands once found.
// A pair's two cases share their temperature.
struct PairCase {
  std::size_t run;                  // its number among the single-fault campaign's runs
  std::vector<std::string> faults;  // the fault's arguments, sorted; a late crystal's start-up as one
  unsigned lines;
  bool crystal;                                                 // no crystal, or a late one
  std::vector<std::pair<board::Ticks, board::Ticks>> detached;  // the sensors' power glitches
};
std::vector<PairCase> pair_cases(const std::vector<Run>& singles, const std::string& ramp_file);

// Whether two cases can be made at once: the board has one crystal (no crystal, or one start-up time); the
// sensors' detach and attach do not nest, so two power glitches that meet would end at the first attach;
// and a pair whose faults are all one case's (a stuck conversion beside a stuck conversion with a power
// glitch) is that single fault.
bool exclusive(const PairCase& a, const PairCase& b);

// `count` distinct pairs of the cases (indexes into `cases`, the first the lower), each pair's cases at one
// temperature and not exclusive, drawn from `seed` the same way on every machine. std::runtime_error when
// there are not as many distinct pairs.
std::vector<std::pair<std::size_t, std::size_t>> draw_pairs(const std::vector<PairCase>& cases,
                                                            const std::vector<Run>& singles,
                                                            std::uint64_t count, std::uint64_t seed);

// Whether `a` comes first in a pair's name: by kind, then phase.
bool named_first(const Run& a, const Run& b);

// The run of both cases' faults at once: the shorter run's lines, the kinds and phases joined by " + ",
// the first's first.
Run pair_run(const Run& first, const PairCase& a, const Run& second, const PairCase& b,
             const std::string& ramp_file);

// A pair and its two single faults, by their numbers among PairPlan::runs.
struct PairRuns {
  std::size_t pair, first, second;
};

struct PairPlan {
  std::vector<Run> runs;        // the pairs' single faults, then the pairs; natively, then on the image
                                // (the campaign's runs: it takes them, the tables are given them)
  std::vector<PairRuns> pairs;  // native in the order drawn, then the emulated ones
  std::string ramp_file;        // the results folder's ramp, which some of the runs read
};
// The pairs drawn and their singles; one pair in `emu_every` (the first, and each emu_every-th after it)
// also on the emulated image, with its singles.
PairPlan plan_pairs(const std::vector<Run>& singles, const std::string& ramp_file, std::uint64_t count,
                    std::uint64_t seed, unsigned emu_every);

// The pairs' tables: by kinds, the pairs that gave the error value or message, wrong values, and what
// neither single fault gave; then those pairs one by one (at most `listed`). And pairs.csv: a row per
// pair, its kinds, phases, temperature, engine, the lines of its singles and its own, whether it showed
// something new and then the command line that makes it (the ramp as DIR/ramp.csv). Only pairs whose
// three runs are counted are counted.
struct PairTexts {
  std::string tables, csv;
};
PairTexts pair_texts(const PairPlan& plan, const std::vector<Run>& runs, const Outcome* outcomes,
                     const std::vector<std::size_t>& counted, const std::string& image,
                     std::size_t listed = 50);

}  // namespace campaign
