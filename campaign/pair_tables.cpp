// The pairs' tables: each pair judged as every run is, and held against its two single faults.
#include <map>
#include <optional>
#include <sstream>

#include "campaign/judge.h"
#include "campaign/pairs.h"
#include "campaign/tables.h"

namespace campaign {

namespace {

// What a pair gave beside its single faults.
struct PairVerdict {
  const PairRuns* runs;
  Judged pair, first, second;
  bool shows_new;  // a line neither single fault gave at its place, or a stop that neither had
};

// The letter of line k, or '-' past the run's lines.
char mark_at(const Judged& j, std::size_t k) { return k < j.marks.size() ? j.marks[k] : '-'; }

bool stopped(const Judged& j) { return j.tally.other != 0; }

bool shows_new(const Judged& pair, const Judged& first, const Judged& second) {
  for (std::size_t k = 0; k < pair.marks.size(); ++k)
    if (pair.marks[k] != mark_at(first, k) && pair.marks[k] != mark_at(second, k)) return true;
  return stopped(pair) && !stopped(first) && !stopped(second);
}

// The lines as letters, "!" after them for a run that stopped or died.
std::string marks_text(const Judged& j) { return j.marks + (stopped(j) ? "!" : ""); }

// Every pair whose three runs are counted, judged.
std::vector<PairVerdict> verdicts(const PairPlan& plan, const std::vector<Run>& runs, const Outcome* outcomes,
                                  const std::vector<std::size_t>& counted) {
  std::vector<bool> is_counted(runs.size(), false);
  for (const std::size_t i : counted) is_counted[i] = true;
  std::vector<std::optional<Judged>> judged(runs.size());
  auto judged_run = [&](std::size_t i) -> const Judged& {
    if (!judged[i]) judged[i] = judge(runs[i], outcomes[i]);
    return *judged[i];
  };
  std::vector<PairVerdict> list;
  for (const PairRuns& p : plan.pairs) {
    if (!is_counted[p.pair] || !is_counted[p.first] || !is_counted[p.second]) continue;
    PairVerdict v{&p, judged_run(p.pair), judged_run(p.first), judged_run(p.second), false};
    v.shows_new = shows_new(v.pair, v.first, v.second);
    list.push_back(std::move(v));
  }
  return list;
}

const char* engine_name(const Run& run) { return run.engine == Engine::Native ? "native" : "emulated"; }

struct KindRow {
  std::uint64_t pairs = 0, error_value = 0, error_message = 0, wrong = 0, shows_new = 0;
};

std::string kind_table(const std::vector<Run>& runs, const std::vector<PairVerdict>& list, Engine engine) {
  std::map<std::string, KindRow> rows;
  for (const PairVerdict& v : list) {
    const Run& run = runs[v.runs->pair];
    if (run.engine != engine) continue;
    KindRow& row = rows[run.kind];
    ++row.pairs;
    row.error_value += v.pair.tally.errors != 0;
    row.error_message += v.pair.tally.no_device != 0;
    row.wrong += v.pair.tally.wrong + v.pair.tally.other != 0;
    row.shows_new += v.shows_new;
  }
  if (rows.empty()) return "";
  std::ostringstream table;
  table
      << "\n| two faults (" << (engine == Engine::Native ? "native" : "emulated image")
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
  if (const std::size_t at = command.find(plan.ramp_file); !plan.ramp_file.empty() && at != std::string::npos)
    command.replace(at, plan.ramp_file.size(), "DIR/ramp.csv");
  return command;
}

}  // namespace

std::string pair_tables(const PairPlan& plan, const std::vector<Run>& runs, const Outcome* outcomes,
                        const std::vector<std::size_t>& counted, std::size_t listed) {
  const std::vector<PairVerdict> list = verdicts(plan, runs, outcomes, counted);
  std::ostringstream text;
  text << "\n"
       << list.size() << " of the " << plan.pairs.size()
       << " runs of two faults at once counted with their single faults.\n"
       << kind_table(runs, list, Engine::Native) << kind_table(runs, list, Engine::Emulated);
  std::size_t shown = 0, all_new = 0;
  std::ostringstream rows;
  for (const PairVerdict& v : list) {
    if (!v.shows_new) continue;
    if (++all_new > listed) continue;
    ++shown;
    const Run& run = runs[v.runs->pair];
    rows << "| " << run.kind << " | " << run.phase << " | " << run.temperature << " | " << engine_name(run)
         << " | " << v.runs->pair << " | " << marks_text(v.first) << " | " << marks_text(v.second) << " | "
         << marks_text(v.pair) << " |\n";
  }
  text << "\nPairs not as their single faults: " << all_new << " (" << shown
       << " below, all in pairs.csv). Lines: t a true reading, e -1000.000, m \"error\", w a wrong value, - "
          "none; "
          "! the firmware stopped or the run died.\n";
  if (shown != 0)
    text << "\n| pair not as its single faults | phases | temperature | engine | run | first | second | pair "
            "|\n"
            "|---|---|---|---|---|---|---|---|\n"
         << rows.str();
  return text.str();
}

std::string pair_csv(const PairPlan& plan, const std::vector<Run>& runs, const Outcome* outcomes,
                     const std::vector<std::size_t>& counted, const std::string& image) {
  std::ostringstream csv;
  csv << "run,faults,phases,temperature,engine,first,second,pair,not_as_singles,command\n";
  for (const PairVerdict& v : verdicts(plan, runs, outcomes, counted)) {
    const Run& run = runs[v.runs->pair];
    csv << v.runs->pair << "," << csv_field(run.kind) << "," << csv_field(run.phase) << ","
        << csv_field(run.temperature) << "," << engine_name(run) << "," << marks_text(v.first) << ","
        << marks_text(v.second) << "," << marks_text(v.pair) << "," << (v.shows_new ? "yes" : "no") << ","
        << csv_field(command_in(plan, run, image)) << "\n";
  }
  return csv.str();
}

}  // namespace campaign
