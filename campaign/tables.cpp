/*
 * Sums the judged outcomes of the counted runs and writes them as tables, a CSV file, and a list
 * of the lines sent. write_results drives it: tally goes through the runs once and fills a
 * Tallies, from which tables_text and csv_text make their texts, while lines_text goes back to the
 * raw outcomes. Run numbers index the whole campaign's list, also when a single part is counted.
 * Runs at the CRC's limit are tallied apart from the single faults throughout.
 */
#include "campaign/tables.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "common/output_file.h"
#include "common/text.h"

namespace campaign {

namespace {

// The values must stay in the order of header's columns. The last one adds wrong and other;
// missing lines appear in the CSV alone. A very long name would be cut to fit the 256 bytes.
std::string row_text(const std::string& name, const Tally& t) {
  char text[256];
  std::snprintf(text, sizeof text, "| %s | %llu | %llu | %llu | %llu | %llu | %llu | %llu |", name.c_str(),
                static_cast<unsigned long long>(t.runs), static_cast<unsigned long long>(t.lines),
                static_cast<unsigned long long>(t.true_readings), static_cast<unsigned long long>(t.errors),
                static_cast<unsigned long long>(t.no_device), static_cast<unsigned long long>(t.cut),
                static_cast<unsigned long long>(t.wrong + t.other));
  return text;
}

// The runs' tallies by the tables' keys.
struct Tallies {
  std::map<std::string, Tally> by_kind, by_temperature, by_emulated;
  std::map<std::string, Tally> by_detail;  // the CSV's first four fields: kind, phase, temperature, engine
  // The maps sort by text, which puts "short 1000 us" before "short 20 us"; this list keeps the
  // kinds in the order the runs were built.
  std::vector<std::string> kinds_in_order;
  std::vector<std::string> image_only_kinds;  // no native run has them: resets of the chip
  Tally single, crc_limit;
  std::vector<std::string> wrong;  // each wrong value with the command line that reproduces it
};

Tallies tally(const std::vector<Run>& runs, const Outcome* outcomes, const std::vector<std::size_t>& counted,
              const std::string& image) {
  Tallies t;
  // Taken from all the runs, not just the counted ones: a part that happens to hold no native run
  // of some kind must not list that kind as image-only.
  std::set<std::string> native_kinds;
  for (const Run& run : runs)
    if (run.engine == Engine::Native) native_kinds.insert(run.kind);
  for (const std::size_t i : counted) {
    const Run& run = runs[i];
    const Judged j = judge(run, outcomes[i]);
    const std::string kind = run.kind + (run.crc_limit ? " (CRC limit)" : "");
    // This test and the next one ask whether the kind is new, so they must come before the adds
    // below that create its entry.
    if (!t.by_kind.count(kind) && run.engine == Engine::Native) t.kinds_in_order.push_back(kind);
    if (!native_kinds.contains(run.kind) && !t.by_emulated.count(kind)) t.image_only_kinds.push_back(kind);
    const std::string engine = engine_name(run);
    // The fields are quoted here, so csv_text can write the key as it stands.
    t.by_detail[csv_field(kind) + "," + csv_field(run.phase) + "," + csv_field(run.temperature) + "," +
                engine]
        .add(j.tally);
    if (run.engine == Engine::Native) {
      t.by_kind[kind].add(j.tally);
      // The table shows the labels that temperatures() gives; any other, such as the "-" of a run
      // kept as a whole command line, is seen in the CSV instead.
      if (!run.crc_limit) t.by_temperature[run.temperature].add(j.tally);
    } else {
      t.by_emulated[kind].add(j.tally);
    }
    (run.crc_limit ? t.crc_limit : t.single).add(j.tally);
    for (const std::string& line : j.wrong_lines)
      t.wrong.push_back((run.crc_limit ? "[CRC limit] " : "") + line + "  <-  " + command_of(run, image));
  }
  return t;
}

// A table's first two rows: its name and the columns, then the row that makes it a table.
std::string header(const std::string& name) {
  // The second row needs as many cells as the first, eight, for the text to render as a table.
  return "| " + name +
         " | runs | lines | true readings | -1000.000 lines | \"error\" lines | cut lines | wrong values |\n"
         "|---|---|---|---|---|---|---|---|\n";
}

// The tables per fault kind, per temperature and of the emulated sample, the totals and the time taken.
std::string tables_text(Tallies& t, const Args& args, const Report& report) {
  // The tallies are not const because operator[] adds an empty one for a missing key: a
  // temperature with no counted run gets a row of zeroes.
  std::ostringstream table;
  if (!report.title.empty()) table << report.title << "\n\n";
  table << header("fault (native)");
  for (const std::string& kind : t.kinds_in_order) table << row_text(kind, t.by_kind[kind]) << "\n";
  table << "\n" << header("temperature (native, single faults)");
  for (const Temperature& temperature : temperatures(std::string()))  // the labels only
    table << row_text(temperature.label, t.by_temperature[temperature.label]) << "\n";
  table << "\n"
        << header("fault (emulated image, " +
                  (args.emu_every == 1 ? std::string("every case")
                                       : "one run in " + std::to_string(args.emu_every)) +
                  ")");
  // A small sample may hold no run of some kinds; those are left out here instead of being shown
  // as zeroes.
  for (const std::string& kind : t.kinds_in_order)
    if (t.by_emulated.count(kind)) table << row_text(kind, t.by_emulated[kind]) << "\n";
  table << "\n" << header("reset of the chip (emulated image only: the native run refuses a reset)");
  for (const std::string& kind : t.image_only_kinds) table << row_text(kind, t.by_emulated[kind]) << "\n";
  table << "\n"
        << header("totals") << row_text(report.totals_name, t.single) << "\n"
        << row_text("at the CRC's limit", t.crc_limit) << "\n";
  table << report.appendix << "\n" << report.timing << "\n";
  return table.str();
}

std::string csv_text(const Tallies& tallies) {
  std::ostringstream csv;
  // The first four names cover the key, the other eight the counts written after it.
  csv << "fault,phase,temperature,engine,runs,lines,true_readings,error_value_lines,error_message_lines,"
         "cut_lines,wrong_values,missing_lines\n";
  for (const auto& [key, t] : tallies.by_detail)
    csv << key << "," << t.runs << "," << t.lines << "," << t.true_readings << "," << t.errors << ","
        << t.no_device << "," << t.cut << "," << t.wrong + t.other << "," << t.missing << "\n";
  return csv.str();
}

// Every run's lines with the virtual time each ended at: the same whichever way the runs were made.
std::string lines_text(const std::vector<Run>& runs, const Outcome* outcomes,
                       const std::vector<std::size_t>& counted) {
  std::ostringstream lines;
  for (const std::size_t i : counted) {
    const Run& run = runs[i];
    lines << "run " << i << ": " << engine_name(run) << ", " << run.kind << ", " << run.phase << ", "
          << run.temperature << (outcomes[i].fault ? ", fault" : "") << "\n";
    // The text is written as a C string, so it must end with a zero within its kLineText bytes.
    for (std::size_t l = 0; l < outcomes[i].lines; ++l)
      lines << "  " << outcomes[i].at[l] << " " << outcomes[i].text[l] << "\n";
  }
  return lines.str();
}

}  // namespace

std::string command_of(const Run& run, const std::string& image) {
  std::string command = run.engine == Engine::Native ? "build/release/apps/tempnode-native"
                                                     : "build/release/apps/tempnode-emu --image " + image;
  for (const std::string& a : run.arguments) command += " " + a;
  // The note is not part of the command: pasted without it, the command runs with its default
  // crystal start-up.
  if (run.crystal_startup != 0)
    command +=
        "   (crystal start-up " + seconds_text(run.crystal_startup) + " s: no option, set on the scenario)";
  return command;
}

const char* engine_name(const Run& run) { return run.engine == Engine::Native ? "native" : "emulated"; }

std::string csv_field(const std::string& text) {
  // A comma or a quote calls for quoting, and quotes inside are doubled: a"b becomes "a""b". The
  // kind "stuck conversion, power glitch 200 us" needs it for its comma.
  if (text.find_first_of(",\"") == std::string::npos) return text;
  std::string field = "\"";
  for (const char c : text) field += c == '"' ? "\"\"" : std::string(1, c);
  return field + "\"";
}

void make_output_folder(const std::string& path) {
  std::error_code error;
  // A folder that already exists is no error. The error code form is used so that a failure can be
  // thrown as an OutputError that names the option.
  std::filesystem::create_directories(path, error);
  if (error)
    throw common::OutputError("--out: " + common::quoted_path(path) + ": cannot be made (" + error.message() +
                              ")");
}

void write_output(const std::string& path, const std::string& text) {
  common::OutputFile file("--out", path);
  file.stream() << text;
  // Written text may still sit in the stream's buffer, so a full disk can show up as late as this
  // flush.
  if (!file.flush()) throw common::OutputError(file.failure());
}

Tally write_results(const std::vector<Run>& runs, const Outcome* outcomes, const Args& args,
                    const Report& report) {
  // Must come first, as the table, the CSV and the list of wrong values are all made from it.
  Tallies tallies = tally(runs, outcomes, report.counted, args.image);
  const std::string table = tables_text(tallies, args, report);
  std::cout << table;
  if (!tallies.wrong.empty()) {
    std::cout << "\nwrong values and how to reproduce them:\n";
    for (const std::string& w : tallies.wrong) std::cout << "  " << w << "\n";
  }
  // Goes before the extension, as in campaign.partial.csv, so a partial result does not overwrite
  // a whole one in the same folder.
  const std::string partial = report.partial ? ".partial" : "";
  const std::string name = args.out_dir + (args.reduced ? "/reduced" : "/campaign") + partial;
  write_output(name + ".csv", csv_text(tallies));
  write_output(name + ".md", table);
  write_output(args.out_dir + "/lines" + partial + ".txt", lines_text(runs, outcomes, report.counted));
  // Just the single faults are returned; a wrong value at the CRC's limit is printed but does not
  // reach the caller's tally.
  return tallies.single;
}

}  // namespace campaign
