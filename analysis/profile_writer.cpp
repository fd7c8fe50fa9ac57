/*
 * Turns a finished execution record into text, either callgrind's format or folded stacks. For
 * callgrind, instruction costs and calls are first grouped by function, then each function is
 * written as one block: its own costs, then the calls it makes. The blocks share two name tables
 * and the file last announced, so the output depends on the order of writing. Folded stacks need
 * no source lines and are built by following parent links in the call tracker's stacks.
 */
#include "analysis/profile_writer.h"

#include <map>
#include <vector>

namespace analysis {

namespace {

// Names in callgrind's compressed form: "(n) name" the first time, "(n)" after.
class Names {
 public:
  std::string operator()(const std::string& name) {
    // The size is taken before the insertion, so numbers start at 1. A first "main" gives "(1)
    // main", the next one just "(1)".
    auto [at, added] = ids_.try_emplace(name, ids_.size() + 1);
    std::string text = "(";
    text.append(std::to_string(at->second)).append(")");
    if (added) text.append(" ").append(name);
    return text;
  }

 private:
  std::map<std::string, std::size_t> ids_;
};

std::string hex(std::uint32_t address) {
  // Room for "0x", eight digits and the terminating null.
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", address);
  return text;
}

class CallgrindWriter {
 public:
  CallgrindWriter(std::ostream& out, const ExecutionRecord& record, const SourceMap& sources)
      : out_(out), record_(record), sources_(sources), functions_(record.functions()) {}

  void write(const std::string& command) {
    out_ << "# callgrind format\nversion: 1\ncreator: tempnode-emu\ncmd: " << command
         << "\npositions: instr line\nevents: Cycles\nsummary: " << record_.cycles() << "\n\nob=" << command
         << '\n';
    std::map<std::uint32_t, std::vector<std::uint32_t>> by_function;  // function -> instructions with cycles
    for (const auto& [address, instruction] : record_.instructions()) {
      if (instruction.cycles != 0) by_function[functions_.at(address)].push_back(address);
    }
    // The pointers lead into the record's own container, which must not change while the writer
    // runs.
    std::map<std::uint32_t, std::vector<const std::pair<const CallTracker::Call, CallTracker::CallCost>*>>
        calls;
    for (const auto& call : record_.calls().calls()) calls[call.first.caller].push_back(&call);
    // A function may make calls without having cycles of its own. It still needs a block, because
    // its calls are written under the caller.
    for (const auto& [function, _] : calls) by_function.try_emplace(function);
    // An exception gets a block for its entry and return cycles even when it called nothing. The
    // kException bit keeps its number apart from the functions' numbers.
    for (const auto& [exception, _] : record_.exception_cycles())
      by_function.try_emplace(FunctionTable::kException | static_cast<std::uint32_t>(exception));
    for (const auto& [function, addresses] : by_function) {
      function_costs(function, addresses);
      if (auto at = calls.find(function); at != calls.end()) {
        for (const auto* call : at->second) call_cost(call->first, call->second);
      }
    }
  }

 private:
  std::string file_of(std::uint32_t address) const {
    const auto line = sources_.line_at(address);
    return line ? sources_.files()[line->file] : "???";
  }
  // A function's own file: where it is declared, else where its first instruction comes from.
  std::string home_of(std::uint32_t function) const {
    const std::uint32_t start = functions_.start(function);
    // A start of 0 does not take the declaration found there, but falls through to the plain line
    // lookup.
    if (const auto declared = sources_.declaration(start); declared && start != 0)
      return sources_.files()[declared->file];
    return file_of(start);
  }
  unsigned line_of(std::uint32_t address) const {
    const auto line = sources_.line_at(address);
    return line ? line->line : 0;
  }

  void function_costs(std::uint32_t function, const std::vector<std::uint32_t>& addresses) {
    std::string file = home_of(function);
    out_ << "\nfl=" << files_(file) << "\nfn=" << functions_names_(functions_.name(function)) << '\n';
    current_file_ = file;
    if (FunctionTable::is_exception(function)) {  // its entries and returns
      const int exception = static_cast<int>(function & ~FunctionTable::kException);
      out_ << hex(0) << " 0 " << record_.exception_cycles().at(exception) << '\n';
    }
    for (const std::uint32_t address : addresses) {
      const std::string here = file_of(address);
      // Cost lines count towards the file last named, so code from another file, such as an
      // inlined header function, needs an "fi=" line first. The call lines that follow carry on
      // from the file left here.
      if (here != current_file_) {
        out_ << "fi=" << files_(here) << '\n';
        current_file_ = here;
      }
      out_ << hex(address) << ' ' << line_of(address) << ' ' << record_.instructions().at(address).cycles
           << '\n';
    }
  }

  void call_cost(const CallTracker::Call& call, const CallTracker::CallCost& cost) {
    // An exception's root calls its handler from nowhere in the code.
    const std::uint32_t site = FunctionTable::is_exception(call.caller) ? 0 : call.site;
    const std::string site_file = file_of(site);
    if (site_file != current_file_) {
      out_ << "fi=" << files_(site_file) << '\n';
      current_file_ = site_file;
    }
    const std::uint32_t target = functions_.start(call.callee);
    // A call takes two cost lines: "calls=" with the count and the target's position, then the
    // call site with the inclusive cycles. Three calls costing 90 cycles together give "calls=3
    // ..." and a line ending in 90.
    out_ << "cfl=" << files_(home_of(call.callee))
         << "\ncfn=" << functions_names_(functions_.name(call.callee)) << "\ncalls=" << cost.calls << ' '
         << hex(target) << ' ' << line_of(target) << '\n'
         << hex(site) << ' ' << line_of(site) << ' ' << cost.inclusive << '\n';
  }

  std::ostream& out_;
  const ExecutionRecord& record_;
  const SourceMap& sources_;
  const FunctionTable& functions_;
  // Files and functions are numbered separately, so "(1)" may stand for one of each.
  Names files_, functions_names_;
  std::string current_file_;
};

}  // namespace

void write_callgrind(std::ostream& out, const std::string& command, const ExecutionRecord& record,
                     const SourceMap& sources) {
  CallgrindWriter(out, record, sources).write(command);
}

void write_folded(std::ostream& out, const ExecutionRecord& record) {
  const std::vector<CallTracker::Stack>& stacks = record.calls().stacks();
  for (const CallTracker::Stack& stack : stacks) {
    if (stack.cycles == 0) continue;
    std::vector<const std::string*> names;
    // Parent links run from the innermost function out to the root, so the names are gathered
    // backwards and printed in reverse. A crc called by read called by main, with 40 cycles, gives
    // "main;read;crc 40".
    for (const CallTracker::Stack* s = &stack;; s = &stacks[s->parent]) {
      names.push_back(&record.functions().name(s->function));
      if (s->parent == CallTracker::kNone) break;
    }
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
      out << **name << (std::next(name) == names.rend() ? ' ' : ';');
    }
    out << stack.cycles << '\n';
  }
}

}  // namespace analysis
