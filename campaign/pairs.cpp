/*
 * Turns the single-fault runs into a plan of runs with two faults each. plan_pairs sorts out the
 * usable runs as cases, draws pairs of cases that share a temperature and can be made together,
 * then lays out the singles and the merged runs for each engine. Three numberings are in play: a
 * case's index, its run's index in singles, and a run's index in PairPlan::runs. The cases hold
 * indexes into singles, so the same unchanged vector must go through every step. The result
 * depends on the order of the cases and of the draws as well as on the seed.
 */
#include "campaign/pairs.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

#include "apps/option_values.h"

namespace campaign {

namespace {

using board::Ticks;

// splitmix64: the same numbers from a seed on every machine and library, unlike the standard
// distributions.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : state_(seed) {}
  // A number below `bound` (at least 1).
  std::uint64_t below(std::uint64_t bound) {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The high half of the 128-bit product scales z to 0..bound - 1 without a division: z = 2^63
    // with bound 10 gives 5.
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(z) * bound) >> 64);
  }

 private:
  std::uint64_t state_;
};

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string value_of(const std::string& argument) { return argument.substr(argument.find('=') + 1); }

// The run's fault, when its command line is the common plan's for its temperature and it has one.
bool case_of(const Run& run, const std::vector<Temperature>& temps, PairCase& c) {
  if (run.engine != Engine::Native || run.crc_limit) return false;
  const auto t = std::find_if(temps.begin(), temps.end(),
                              [&](const Temperature& temp) { return temp.label == run.temperature; });
  const auto lines = std::find_if(run.arguments.begin(), run.arguments.end(),
                                  [](const std::string& a) { return starts_with(a, "--lines="); });
  if (t == temps.end() || lines == run.arguments.end()) return false;
  c.lines = static_cast<unsigned>(std::stoul(value_of(*lines)));
  // The plan's common start is built again and compared, so a run that departs from it anywhere is
  // no case, and whatever follows it is the fault.
  std::vector<std::string> prefix = common_arguments(c.lines);
  prefix.insert(prefix.end(), t->sensor_arguments.begin(), t->sensor_arguments.end());
  // The size is tested first because this form of std::equal would read past the end of a shorter
  // command line.
  if (run.arguments.size() < prefix.size() ||
      !std::equal(prefix.begin(), prefix.end(), run.arguments.begin()))
    return false;
  c.faults.assign(run.arguments.begin() + static_cast<std::ptrdiff_t>(prefix.size()), run.arguments.end());
  // A late start-up is a field of Run, not an argument. As text it takes part in the comparison of
  // faults, and pair_run leaves it out of the command line because it does not begin with "--".
  if (run.crystal_startup != 0) c.faults.push_back("crystal start-up " + seconds_text(run.crystal_startup));
  if (c.faults.empty()) return false;
  c.crystal = run.crystal_startup != 0 || std::count(c.faults.begin(), c.faults.end(), "--no-crystal") != 0;
  // An attach closes the latest detach; a detach without one lasts to the end of time. This has to
  // come before the sort, which puts "--attach-at=" ahead of "--detach-at=".
  for (const std::string& f : c.faults) {
    if (starts_with(f, "--detach-at="))
      c.detached.push_back({apps::parse_time(value_of(f)), std::numeric_limits<Ticks>::max()});
    else if (starts_with(f, "--attach-at=") && !c.detached.empty())
      c.detached.back().second = apps::parse_time(value_of(f));
  }
  // exclusive uses std::includes, which needs sorted ranges.
  std::sort(c.faults.begin(), c.faults.end());
  return true;
}

// The ends belong to the intervals: 100 to 110 ms meets 110 to 120 ms, but not 111 to 121 ms.
bool glitches_meet(const PairCase& a, const PairCase& b) {
  for (const auto& [from, to] : a.detached)
    for (const auto& [other_from, other_to] : b.detached)
      if (from <= other_to && other_from <= to) return true;
  return false;
}

// The cases' numbers by temperature, in the order the temperatures first come.
std::vector<std::vector<std::size_t>> by_temperature(const std::vector<PairCase>& cases,
                                                     const std::vector<Run>& singles) {
  std::vector<std::vector<std::size_t>> groups;
  std::map<std::string, std::size_t> group_of;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto [at, fresh] = group_of.emplace(singles[cases[i].run].temperature, groups.size());
    if (fresh) groups.emplace_back();
    groups[at->second].push_back(i);
  }
  return groups;
}

// The pairs of one temperature's cases numbered from 0: pair k is (i, j), j < i, k = i (i - 1) / 2 + j.
std::pair<std::uint64_t, std::uint64_t> pair_number(std::uint64_t k) {
  // The root gives an estimate and the two loops correct any rounding. For k = 4 it is (1 +
  // sqrt(33)) / 2 = 3.37, so i = 3; three pairs come before that row, which leaves j = 1.
  auto i = static_cast<std::uint64_t>((1 + std::sqrt(1 + 8.0L * static_cast<long double>(k))) / 2);
  while (i * (i - 1) / 2 > k) --i;
  while ((i + 1) * i / 2 <= k) ++i;
  return {k - i * (i - 1) / 2, i};
}

std::string joined(const std::string& a, const std::string& b) { return a + " + " + b; }

}  // namespace

std::vector<PairCase> pair_cases(const std::vector<Run>& singles, const std::string& ramp_file) {
  const std::vector<Temperature> temps = temperatures(ramp_file);
  std::vector<PairCase> cases;
  for (std::size_t i = 0; i < singles.size(); ++i) {
    // A fresh case for each run, since case_of may have filled part of it before it returns false.
    PairCase c{i, {}, 0, false, {}};
    if (case_of(singles[i], temps, c)) cases.push_back(std::move(c));
  }
  return cases;
}

bool exclusive(const PairCase& a, const PairCase& b) {
  return (a.crystal && b.crystal) || glitches_meet(a, b) ||
         std::includes(a.faults.begin(), a.faults.end(), b.faults.begin(), b.faults.end()) ||
         std::includes(b.faults.begin(), b.faults.end(), a.faults.begin(), a.faults.end());
}

std::vector<std::pair<std::size_t, std::size_t>> draw_pairs(const std::vector<PairCase>& cases,
                                                            const std::vector<Run>& singles,
                                                            std::uint64_t count, std::uint64_t seed) {
  const std::vector<std::vector<std::size_t>> groups = by_temperature(cases, singles);
  std::vector<std::uint64_t> ends;  // the pairs of the groups so far
  std::uint64_t total = 0;
  // Groups of 4 and 3 cases have 6 and 3 pairs, so ends is {6, 9}. Pair 7 then falls in the second
  // group as its pair 1, which is cases 0 and 2 of that group. A group of one case adds no pairs,
  // and upper_bound passes over it.
  for (const auto& g : groups) ends.push_back(total += std::uint64_t{g.size()} * (g.size() - 1) / 2);
  // Pair k of all temperatures' pairs, the lower case first; none when its cases exclude each other.
  auto pair_at = [&](std::uint64_t k, std::pair<std::size_t, std::size_t>& pair) {
    const std::size_t g =
        static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), k) - ends.begin());
    const auto [j, i] = pair_number(k - (g == 0 ? 0 : ends[g - 1]));
    pair = {groups[g][j], groups[g][i]};
    return !exclusive(cases[pair.first], cases[pair.second]);
  };
  Draw draw(seed);
  std::vector<std::pair<std::size_t, std::size_t>> drawn;
  std::pair<std::size_t, std::size_t> pair;
  // With 100 pairs in total, 26 or more are taken from the full list and 25 or fewer are drawn
  // with retries. A total of 0 with a count above 0 comes here too and throws, so below is not
  // called with a bound of 0.
  if (count * 4 > total) {
    // Few pairs to draw from: every one that can be made, shuffled as far as needed.
    std::vector<std::uint64_t> open;
    for (std::uint64_t k = 0; k < total; ++k)
      if (pair_at(k, pair)) open.push_back(k);
    if (count > open.size())
      throw std::runtime_error(
          "--pairs=" + std::to_string(count) + ": the single-fault cases make only " +
          std::to_string(open.size()) + " distinct pairs of two faults at one temperature" +
          (total == open.size()
               ? std::string()
               : " (and " + std::to_string(total - open.size()) + " that cannot be made at once)"));
    // A shuffle stopped after count places: place n takes one of the entries from n on, so none is
    // taken twice. The check above keeps the bound at 1 or more.
    for (std::uint64_t n = 0; n < count; ++n) {
      std::swap(open[n], open[n + draw.below(open.size() - n)]);
      // Called for the pair it fills in; its result is known, as open holds only numbers that
      // passed.
      pair_at(open[n], pair);
      drawn.push_back(pair);
    }
    return drawn;
  }
  // Many: drawn at random, a pair drawn before or one that cannot be made drawn again (at most a few
  // percent of the pairs cannot; a quarter or fewer of them are taken).
  std::unordered_set<std::uint64_t> seen;
  for (std::uint64_t tries = 0; drawn.size() < count; ++tries) {
    if (tries > 64 * count + 1000000)
      throw std::runtime_error("--pairs=" + std::to_string(count) +
                               ": too many of the pairs drawn cannot be made; ask for fewer");
    const std::uint64_t k = draw.below(total);
    if (pair_at(k, pair) && seen.insert(k).second) drawn.push_back(pair);
  }
  return drawn;
}

// True for equal names as well, so plan_pairs then leaves the lower case first.
bool named_first(const Run& a, const Run& b) {
  return std::tie(a.kind, a.phase) <= std::tie(b.kind, b.phase);
}

// Both cases must share a temperature, as only the first's is used. The engine is left for the
// caller to set.
Run pair_run(const Run& first, const PairCase& a, const Run& second, const PairCase& b,
             const std::string& ramp_file) {
  Run run;
  run.kind = joined(first.kind, second.kind);
  run.phase = joined(first.phase, second.phase);
  run.temperature = first.temperature;
  run.crystal_startup = std::max(first.crystal_startup, second.crystal_startup);  // at most one is set
  run.arguments = common_arguments(std::min(a.lines, b.lines));
  for (const Temperature& t : temperatures(ramp_file))
    if (t.label == first.temperature)
      run.arguments.insert(run.arguments.end(), t.sensor_arguments.begin(), t.sensor_arguments.end());
  for (const PairCase* c : {&a, &b})
    for (const std::string& f : c->faults)
      if (starts_with(f, "--") &&
          std::find(run.arguments.begin(), run.arguments.end(), f) == run.arguments.end())
        run.arguments.push_back(f);  // a flag both give (--stuck-conversion) once
  return run;
}

PairPlan plan_pairs(const std::vector<Run>& singles, const std::string& ramp_file, std::uint64_t count,
                    std::uint64_t seed, unsigned emu_every) {
  const std::vector<PairCase> cases = pair_cases(singles, ramp_file);
  const std::vector<std::pair<std::size_t, std::size_t>> drawn = draw_pairs(cases, singles, count, seed);
  PairPlan plan;
  plan.ramp_file = ramp_file;
  // One engine's pairs (every `every`-th drawn) after their single faults.
  auto add = [&](Engine engine, std::uint64_t every) {
    // An ordered map: a case found in many pairs gets one run per engine, and the singles are laid
    // out by case number.
    std::map<std::size_t, std::size_t> single_at;  // case number -> run number
    for (std::size_t p = 0; p < drawn.size(); p += every)
      for (const std::size_t c : {drawn[p].first, drawn[p].second}) single_at.emplace(c, 0);
    for (auto& [c, at] : single_at) {
      at = plan.runs.size();
      plan.runs.push_back(singles[cases[c].run]);
      plan.runs.back().engine = engine;
    }
    for (std::size_t p = 0; p < drawn.size(); p += every) {
      // A copy, so the swap does not change drawn, which the second engine's pass reads again.
      auto [a, b] = drawn[p];
      if (!named_first(singles[cases[a].run], singles[cases[b].run])) std::swap(a, b);
      // The pair's number is the size before its run is pushed, so this line must stay ahead of
      // the push.
      plan.pairs.push_back({plan.runs.size(), single_at[a], single_at[b]});
      plan.runs.push_back(
          pair_run(singles[cases[a].run], cases[a], singles[cases[b].run], cases[b], ramp_file));
      plan.runs.back().engine = engine;
    }
  };
  add(Engine::Native, 1);
  add(Engine::Emulated, emu_every);
  return plan;
}

}  // namespace campaign
