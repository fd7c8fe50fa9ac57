/*
 * Joins the counts of a run with the image's source lines and prints one record per source file.
 * Lines, functions and branches are first gathered in one FileCoverage per source, at the same
 * index as in sources.files(), and printed only after that. The image's lines go in before the
 * run's counts, so code that never ran appears with zero instead of being absent; the choice of
 * sources comes at printing.
 */
#include "analysis/lcov_writer.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace analysis {

namespace {

struct BranchCount {
  // False when the branch was never executed, which prints as '-' rather than 0.
  bool run = false;
  std::uint64_t taken = 0, not_taken = 0;
};

struct FileCoverage {
  std::map<std::uint32_t, std::uint64_t> lines;  // line -> executions of its most-run instruction
  // The pointers lead into the record's function table, which must outlive them.
  std::vector<std::pair<std::uint32_t, const Function*>> functions;  // declaration line
  std::map<std::uint32_t, std::vector<BranchCount>> branches;        // line -> its branches in order
};

std::string test_name(const std::string& name) {
  std::string text = name;
  for (char& c : text) {
    // isalnum is undefined for negative values other than EOF, which a plain char can have.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  }
  return text;
}

std::uint64_t executions(const ExecutionRecord& record, std::uint32_t address) {
  auto at = record.instructions().find(address);
  return at == record.instructions().end() ? 0 : at->second.executed;
}

// Whether a source file of the image is its own: named by an absolute path (as its build names it, so
// that genhtml finds it) outside /usr. The toolchain's are not: the C library and libgcc name theirs
// relative to a folder of the machine that built them, its headers lie under /usr.
bool own_source(const std::string& path) { return path.starts_with('/') && !path.starts_with("/usr/"); }

}  // namespace

void write_lcov(std::ostream& out, const std::string& test, const ExecutionRecord& record,
                const SourceMap& sources, const std::vector<std::uint32_t>& branches, bool toolchain) {
  std::vector<FileCoverage> files(sources.files().size());
  for (const SourceLine& line : sources.code_lines()) files[line.file].lines[line.line] = 0;
  for (const auto& [address, instruction] : record.instructions()) {
    if (const auto line = sources.line_at(address)) {
      std::uint64_t& count = files[line->file].lines[line->line];
      // The maximum, not the sum: a line whose instructions ran 4 and 10 times counts 10, not 14.
      count = std::max(count, instruction.executed);
    }
  }
  const FunctionTable& functions = record.functions();
  for (std::size_t f = 0; f < functions.size(); ++f) {
    const Function& function = functions[static_cast<std::uint32_t>(f)];
    auto line = sources.declaration(function.address);
    // Without a known declaration the line of the first instruction serves; a function with
    // neither is left out.
    if (!line) line = sources.line_at(function.address);
    if (line) files[line->file].functions.emplace_back(line->line, &function);
  }
  // A set, so a branch found both in the image and by the run is counted once, and ascending
  // addresses fix each branch's index within its line.
  std::set<std::uint32_t> all(branches.begin(), branches.end());
  for (const auto& [address, instruction] : record.instructions()) {
    if (instruction.conditional_branch) all.insert(address);
  }
  for (const std::uint32_t address : all) {
    const auto line = sources.line_at(address);
    if (!line) continue;
    BranchCount count;
    if (auto at = record.instructions().find(address); at != record.instructions().end()) {
      count = {at->second.executed != 0, at->second.taken, at->second.not_taken};
    }
    files[line->file].branches[line->line].push_back(count);
  }

  out << "TN:" << test_name(test) << '\n';
  for (std::size_t f = 0; f < files.size(); ++f) {
    const FileCoverage& file = files[f];
    if ((file.lines.empty() && file.functions.empty()) || (!toolchain && !own_source(sources.files()[f])))
      continue;
    out << "SF:" << sources.files()[f] << '\n';
    unsigned hit = 0;
    for (const auto& [line, function] : file.functions)
      out << "FN:" << line << ',' << function->linkage << '\n';
    for (const auto& [line, function] : file.functions) {
      const std::uint64_t entered = executions(record, function->address);
      hit += entered != 0;
      out << "FNDA:" << entered << ',' << function->linkage << '\n';
    }
    out << "FNF:" << file.functions.size() << "\nFNH:" << hit << '\n';
    unsigned found = 0;
    hit = 0;
    for (const auto& [line, counts] : file.branches) {
      for (std::size_t b = 0; b < counts.size(); ++b) {
        const BranchCount& count = counts[b];
        const std::uint64_t ways[] = {count.taken, count.not_taken};
        for (unsigned way = 0; way < 2; ++way) {
          out << "BRDA:" << line << ',' << b << ',' << way << ',';
          if (count.run)
            out << ways[way];
          else
            out << '-';
          out << '\n';
          found += 1;
          hit += ways[way] != 0;
        }
      }
    }
    out << "BRF:" << found << "\nBRH:" << hit << '\n';
    hit = 0;
    for (const auto& [line, count] : file.lines) {
      out << "DA:" << line << ',' << count << '\n';
      // Counts lines, not executions: the comparison adds 0 or 1.
      hit += count != 0;
    }
    out << "LF:" << file.lines.size() << "\nLH:" << hit << "\nend_of_record\n";
  }
}

}  // namespace analysis
