// The pairs' tables: each pair judged as every run is, and held against its two single faults.
#include <algorithm>
#include <map>
#include <sstream>
#include <unordered_map>

#include "campaign/judge.h"
#include "campaign/pairs.h"
#include "campaign/tables.h"

namespace campaign {

namespace {

// The letter of line k, or '-' past the run's lines.
char mark_at(const Judged& j, std::size_t k) { return k < j.marks.size() ? j.marks[k] : '-'; }

bool stopped(const Judged& j) { return j.tally.other != 0; }

// Compares the lines place by place: a letter is new when neither single has it at that place.
// With singles "tte" and "tmt", the pair "tet" is new, its second line being e where they have t
// and m. A true reading counts as new too where both singles failed.
bool shows_new(const Judged& pair, const Judged& first, const Judged& second) {
  // Lines that a single has beyond the pair's last one are not compared, so a shorter pair is not
  // new for its length alone.
  for (std::size_t k = 0; k < pair.marks.size(); ++k)
    if (pair.marks[k] != mark_at(first, k) && pair.marks[k] != mark_at(second, k)) return true;
  return stopped(pair) && !stopped(first) && !stopped(second);
}

// The lines as letters, "!" after them for a run that stopped or died.
std::string marks_text(const Judged& j) { return j.marks + (stopped(j) ? "!" : ""); }

// Counts pairs, not lines: a pair with two -1000.000 lines adds one to error_value. One pair can
// add to several columns, so they need not sum to pairs.
struct KindRow {
  std::uint64_t pairs = 0, error_value = 0, error_message = 0, wrong = 0, shows_new = 0;
};
using KindRows = std::map<std::string, KindRow>;

// Empty without rows, so an engine with no counted pair leaves no bare heading in the report.
std::string kind_table(const KindRows& rows, const char* engine) {
  if (rows.empty()) return "";
  std::ostringstream table;
  table
      << "\n| two faults (" << engine
      << ") | pairs | with -1000.000 lines | with \"error\" lines | with wrong values | not as their single "
         "faults |\n|---|---|---|---|---|---|\n";
  for (const auto& [kind, r] : rows)
    table << "| " << kind << " | " << r.pairs << " | " << r.error_value << " | " << r.error_message << " | "
          << r.wrong << " | " << r.shows_new << " |\n";
  return table.str();
}

// The command line, the ramp named as in any results folder: the same file, however the parts were made.
std::string command_in(const PairPlan& plan, const Run& run, const std::string& image) {
  std::string command = command_of(run, image);
  // The check for an empty name is needed: find would match it at 0, and the replace would put
  // DIR/ramp.csv in front of the command.
  if (const std::size_t at = command.find(plan.ramp_file); !plan.ramp_file.empty() && at != std::string::npos)
    command.replace(at, plan.ramp_file.size(), "DIR/ramp.csv");
  return command;
}

}  // namespace

// One run number indexes both runs and outcomes, so the two must be in the order of the plan's
// runs, and each number in counted must be below runs.size().
PairTexts pair_texts(const PairPlan& plan, const std::vector<Run>& runs, const Outcome* outcomes,
                     const std::vector<std::size_t>& counted, const std::string& image, std::size_t listed) {
  std::vector<bool> is_counted(runs.size(), false);
  for (const std::size_t i : counted) is_counted[i] = true;
  std::unordered_map<std::size_t, Judged> singles;  // a single fault is in many pairs
  // Judges a single on first use and keeps the result. The references stay valid while later
  // singles are added, since an unordered_map does not move its elements when it grows; first and
  // second below rely on this.
  auto single = [&](std::size_t i) -> const Judged& {
    auto at = singles.find(i);
    if (at == singles.end()) at = singles.emplace(i, judge(runs[i], outcomes[i])).first;
    return at->second;
  };
  KindRows native, emulated;
  std::size_t pairs = 0, all_new = 0;
  std::ostringstream rows, csv;
  csv << "run,faults,phases,temperature,engine,first,second,pair,not_as_singles,command\n";
  for (const PairRuns& p : plan.pairs) {
    if (!is_counted[p.pair] || !is_counted[p.first] || !is_counted[p.second]) continue;
    ++pairs;
    const Run& run = runs[p.pair];
    const Judged pair = judge(run, outcomes[p.pair]);
    const Judged &first = single(p.first), &second = single(p.second);
    const bool is_new = shows_new(pair, first, second);
    KindRow& row = (run.engine == Engine::Native ? native : emulated)[run.kind];
    ++row.pairs;
    row.error_value += pair.tally.errors != 0;
    row.error_message += pair.tally.no_device != 0;
    // The sum is taken before the comparison: a pair that stopped or died counts here even when
    // its lines are true.
    row.wrong += pair.tally.wrong + pair.tally.other != 0;
    row.shows_new += is_new;
    const std::string lines = marks_text(first) + "," + marks_text(second) + "," + marks_text(pair);
    csv << p.pair << "," << csv_field(run.kind) << "," << csv_field(run.phase) << ","
        << csv_field(run.temperature) << "," << engine_name(run) << "," << lines << ","
        << (is_new ? "yes," + csv_field(command_in(plan, run, image)) : std::string("no,")) << "\n";
    // all_new goes on counting past listed: with listed 50, the 51st new pair is in the total and
    // the csv but gets no row here.
    if (is_new && ++all_new <= listed)
      rows << "| " << run.kind << " | " << run.phase << " | " << run.temperature << " | " << engine_name(run)
           << " | " << p.pair << " | " << marks_text(first) << " | " << marks_text(second) << " | "
           << marks_text(pair) << " |\n";
  }
  std::ostringstream text;
  text << "\n"
       << pairs << " of the " << plan.pairs.size()
       << " runs of two faults at once counted with their single faults.\n"
       << kind_table(native, "native") << kind_table(emulated, "emulated image");
  const std::size_t shown = std::min(all_new, listed);
  text << "\nPairs not as their single faults: " << all_new << " (" << shown
       << " below, all in pairs.csv with their commands). Lines: t a true reading, e -1000.000, m \"error\", "
          "w "
          "a wrong value, - none; ! the firmware stopped or the run died.\n";
  if (shown != 0)
    text << "\n| pair not as its single faults | phases | temperature | engine | run | first | second | pair "
            "|\n"
            "|---|---|---|---|---|---|---|---|\n"
         << rows.str();
  return {text.str(), csv.str()};
}

}  // namespace campaign
