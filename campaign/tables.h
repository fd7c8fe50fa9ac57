// What the campaign came to: the tables per fault kind and per temperature (native), per kind (the
// emulated sample) and the totals, on stdout with each wrong value and how to reproduce it; in the
// output folder the same tables, the CSV per kind, phase, temperature and engine, and every run's lines.
#pragma once

#include <string>
#include <vector>

#include "campaign/judge.h"
#include "campaign/options.h"
#include "campaign/run_one.h"
#include "campaign/runs.h"

namespace campaign {

// What the tables count and the lines around them.
struct Report {
  std::vector<std::size_t> counted;  // the runs the tables count: all, a shard's, those made when stopped
  std::string title;                 // a line above the tables: the shard's part, a partial campaign
  std::string timing;                // the line below them: runs, seconds, processes
  bool partial = false;              // in files of their own, never over the last whole results
  std::string totals_name = "all single faults";  // the totals' row of the runs the tables count
  std::string appendix;                           // tables of their own, after the totals
};

// The command line that makes the run (`image` for an emulated one).
std::string command_of(const Run& run, const std::string& image);
// A CSV field: in double quotes when it holds a comma or a quote ("stuck conversion, power glitch").
std::string csv_field(const std::string& text);
const char* engine_name(const Run& run);  // "native" or "emulated"

// Judges the report's runs and writes the results; returns the tally of the single faults (the CRC's
// limit aside). common::OutputError when a file cannot be written.
Tally write_results(const std::vector<Run>& runs, const Outcome* outcomes, const Args& args,
                    const Report& report);

// The output folder, made with its parents where missing; common::OutputError when it cannot be.
void make_output_folder(const std::string& path);
// `text` into the file `path` of the output folder, by the programs' one rule for outputs;
// common::OutputError when it cannot be written.
void write_output(const std::string& path, const std::string& text);

}  // namespace campaign
