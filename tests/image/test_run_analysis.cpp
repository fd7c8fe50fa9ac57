// Coverage, cycle profile and run metrics of a run: on the profiled fixture (fixtures/profiled.S),
// whose figures follow from its code and the Cortex-M4 timing table, and on the firmware image.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "analysis/block_code.h"
#include "analysis/execution_record.h"
#include "analysis/function_table.h"
#include "analysis/lcov_writer.h"
#include "analysis/observer_fan_out.h"
#include "analysis/profile_writer.h"
#include "analysis/run_analysis.h"
#include "analysis/run_metrics.h"
#include "analysis/source_map.h"
#include "board/board.h"
#include "board/chip/nvic.h"
#include "board/memory_map.h"
#include "emu/core.h"
#include "tests/image/support.h"

namespace {

using image_test::Finished;
using image_test::run_program;

const std::string kSource = std::string(TEMPNODE_SOURCE_DIR) + "/tests/image/fixtures/profiled.S";
const std::string kProfiled = std::string(TEMPNODE_FIXTURES) + "/profiled.elf";
constexpr int kIrq0 = board::kFirstIrqException,
              kTim7 = board::kFirstIrqException + board::memory_map::kTim7.irq;

// A run of an image with the recorders of coverage, profile and metrics attached.
struct Analysed {
  explicit Analysed(const std::string& path)
      : path(path),
        image(emu::ElfImage::load(path)),
        functions(image),
        sources(analysis::SourceMap::load(path, image)),
        record(functions),
        metrics_recorder(functions, analysis::stack_region(image)),
        both({&record, &metrics_recorder}) {}

  void run(board::Board& board, board::Ticks duration = board::kNever, unsigned lines = 0) {
    emu::CoreOptions options;
    options.observer = &both;
    emu::Core core(board, image, options);
    if (duration != board::kNever) board.stop_at(duration);
    if (lines != 0) board.stop_after_lines(lines);
    const emu::RunResult result = core.run();
    ASSERT_EQ(result.stop, emu::Stop::Board) << result.message;
    stats = core.stats();
    record.finish(stats.cycles);
    metrics = metrics_recorder.metrics(stats.cycles, board.serial_lines(3));
  }

  // Cycles spent in the function itself (its instructions), and in the stacks rooted at it.
  std::uint64_t exclusive(const std::string& name) const {
    const std::uint32_t f = functions.find(name);
    std::uint64_t sum = 0;
    for (const auto& [address, instruction] : record.instructions())
      sum += functions.at(address) == f ? instruction.cycles : 0;
    return sum;
  }
  std::uint64_t rooted_at(const std::string& name) const {
    const auto& stacks = record.calls().stacks();
    std::uint64_t sum = 0;
    for (const auto& stack : stacks) {
      const analysis::CallTracker::Stack* root = &stack;
      while (root->parent != analysis::CallTracker::kNone) root = &stacks[root->parent];
      if (functions.name(root->function) == name) sum += stack.cycles;
    }
    return sum;
  }
  std::string write(const std::string& kind) const {
    const std::string file = image_test::temp_path("analysis." + kind);
    std::ofstream out(file);
    if (kind == "info")
      analysis::write_lcov(out, "run", record, sources, analysis::conditional_branches(image, functions));
    if (kind == "callgrind") analysis::write_callgrind(out, path, record, sources);
    if (kind == "folded") analysis::write_folded(out, record);
    return file;
  }

  std::string path;
  emu::ElfImage image;
  analysis::FunctionTable functions;
  analysis::SourceMap sources;
  analysis::ExecutionRecord record;
  analysis::MetricsRecorder metrics_recorder;
  analysis::ObserverFanOut both;
  emu::CoreStats stats;
  analysis::RunMetrics metrics;
};

// The fixture for 100 µs on the 16 MHz internal oscillator: 1600 cycles and the one over.
struct ProfiledRun : testing::Test {
  void SetUp() override { run.run(board, board::us(100)); }
  // The line of the fixture's source that holds `text`.
  static unsigned line_of(const std::string& text) {
    std::ifstream in(kSource);
    std::string line;
    for (unsigned n = 1; std::getline(in, line); ++n) {
      if (line.find(text) != std::string::npos) return n;
    }
    ADD_FAILURE() << "no line with " << text;
    return 0;
  }
  board::Board board;
  Analysed run{kProfiled};
};

// lcov records of the fixture's file: "DA:line" -> count, "FNDA:name" -> count, "BRDA:line,b,way" -> taken.
std::map<std::string, std::string> lcov_records(const std::string& file) {
  std::map<std::string, std::string> records;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    const std::string kind = line.substr(0, colon), rest = line.substr(colon + 1);
    if (kind == "DA" || kind == "FNDA") {
      const auto comma = rest.find(',');
      const std::string count =
          rest.substr(kind == "DA" ? comma + 1 : 0, kind == "DA" ? std::string::npos : comma);
      records[kind + ":" +
              rest.substr(kind == "DA" ? 0 : comma + 1, kind == "DA" ? comma : std::string::npos)] = count;
    } else if (kind == "BRDA") {
      records[kind + ":" + rest.substr(0, rest.rfind(','))] = rest.substr(rest.rfind(',') + 1);
    } else if (kind == "LF" || kind == "LH" || kind == "FNF" || kind == "FNH" || kind == "BRF" ||
               kind == "BRH") {
      records[kind] = rest;
    }
  }
  return records;
}

TEST_F(ProfiledRun, CoverageCountsLinesFunctionsAndBothWaysOfEachBranch) {
  const std::string info = run.write("info");
  auto records = lcov_records(info);
  const std::string bne = std::to_string(line_of("bne 1b")), beq = std::to_string(line_of("beq 2f"));
  const std::map<std::string, std::string> expected = {
      {"FNDA:reset", "1"},
      {"FNDA:outer", "1"},
      {"FNDA:middle", "5"},
      {"FNDA:inner", "5"},
      {"FNDA:raise", "1"},
      {"FNDA:irq0", "1"},
      {"FNDA:Default_Handler", "0"},
      {"FNF", "8"},
      {"FNH", "7"},
      {"BRDA:" + bne + ",0,0", "4"},  // taken back to the loop's start four times
      {"BRDA:" + bne + ",0,1", "1"},  // and out once
      {"BRDA:" + beq + ",0,0", "0"},  // never taken
      {"BRDA:" + beq + ",0,1", "5"},
      {"BRF", "4"},
      {"BRH", "3"},
      {"DA:" + std::to_string(line_of("bl middle")), "5"},
      {"DA:" + std::to_string(line_of("movs r4, #5")), "1"},
      {"DA:" + std::to_string(line_of("sub sp, #24")), "5"},
      {"DA:" + std::to_string(line_of("b Default_Handler")), "0"},
      // Every line with an instruction: 30, of which only Default_Handler's is not reached.
      {"LF", "30"},
      {"LH", "29"}};
  for (const auto& [key, count] : expected) EXPECT_EQ(records[key], count) << key;
  EXPECT_EQ(records.count("DA:" + std::to_string(line_of(".word Default_Handler + 1"))), 0u)
      << "data has no line";

  const Finished summary =
      run_program({"/usr/bin/lcov", "--summary", info, "--rc", "lcov_branch_coverage=1"});
  EXPECT_EQ(summary.exit_code, 0) << summary.err;
  EXPECT_NE(summary.out.find("branches...: 75.0% (3 of 4 branches)"), std::string::npos) << summary.out;
}

// Cycles by the Cortex-M4 table with no flash wait states (the reset clock): B, BL and BX 1 + P with
// P = 1 (+1 to a 32-bit target at a halfword address), PUSH 1 + N, POP {..., PC} 1 + N + 3,
// LDR literal 2 + 1, CPSID/CPSIE 2; exception entry 12, return 10 with the POP's refill inside.
TEST_F(ProfiledRun, ProfileChargesEachFunctionItsCyclesAndEachCallItsCallees) {
  EXPECT_EQ(run.record.cycles(), run.stats.cycles) << "every cycle the core counted, once";
  EXPECT_EQ(run.stats.cycles, 1601u);
  const std::map<std::string, std::uint64_t> exclusive = {
      {"reset", 2 + 2 + 2},  // bl, bl, b
      {"outer",
       3 + 1 + 5 * 2 + 5 * 1 + 4 * 3 + 1 + 6},       // push, movs, bl, subs, bne taken 4 (P = 2) and not, pop
      {"middle", 5 * (5 + 1 + 1 + 2 + 8)},           // push, cmp, beq not taken, bl, pop
      {"inner", 5 * (1 + 1 + 2)},                    // sub, add, bx
      {"raise", 3 + 1 + 1 + 2 + 1 + 1 + 1 + 2 + 2},  // ldr, movs, str, cpsid, str, nop, nop, cpsie, bx
      {"irq0", 3 + 3},                               // push, pop
      {"idle", 1601 - 6 - 38 - 85 - 20 - 14 - 28}};
  for (const auto& [name, cycles] : exclusive) EXPECT_EQ(run.exclusive(name), cycles) << name;
  // The interrupt's root: entry and return, 12 + 10, and the handler it calls.
  EXPECT_EQ(run.record.exception_cycles().at(kIrq0), 22u);
  EXPECT_EQ(run.rooted_at("IRQ 0 WWDG (vector 16)"), run.stats.exceptions[kIrq0].cycles);

  using Call = analysis::CallTracker::Call;
  const auto& f = run.functions;
  const std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, std::uint64_t>> calls = {
      {{"reset", "outer"}, {1, 38 + 85 + 20}},
      {{"outer", "middle"}, {5, 85 + 20}},
      {{"middle", "inner"}, {5, 20}},
      {{"reset", "raise"}, {1, 14}},
      {{"IRQ 0 WWDG (vector 16)", "irq0"}, {1, 6}},
      {{"reset", "idle"}, {1, run.exclusive("idle")}}};  // a jump to a function: a call that never returns
  std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, std::uint64_t>> seen;
  for (const auto& [call, cost] : run.record.calls().calls()) {
    seen[{f.name(call.caller), f.name(call.callee)}] = {cost.calls, cost.inclusive};
  }
  EXPECT_EQ(seen, calls);
  EXPECT_EQ(run.record.calls().calls().begin()->first.site, f[f.find("reset")].address) << "the BL's address";
  // What --max-cycles holds a function to: its longest call, what it calls included, an interrupt taken
  // meanwhile not; for a handler, its run without the exception's entry and return.
  const auto& longest = run.record.calls().longest();
  EXPECT_EQ(longest.at(f.find("outer")), 38u + 85 + 20);
  EXPECT_EQ(longest.at(f.find("raise")), 14u) << "the interrupt it lets in is not its";
  EXPECT_EQ(longest.at(f.find("irq0")), 6u) << "the handler without the entry and return";
  (void)Call{};

  std::ifstream folded(run.write("folded"));
  std::stringstream text;
  text << folded.rdbuf();
  EXPECT_EQ(text.str(),
            "reset 6\nreset;outer 38\nreset;outer;middle 85\nreset;outer;middle;inner 20\nreset;raise 14\n"
            "IRQ 0 WWDG (vector 16) 22\nIRQ 0 WWDG (vector 16);irq0 6\nreset;idle " +
                std::to_string(run.exclusive("idle")) + "\n")
      << "the handler is a root of its own";

  const Finished annotate =
      run_program({"/usr/bin/callgrind_annotate", "--inclusive=yes", run.write("callgrind")});
  ASSERT_EQ(annotate.exit_code, 0) << annotate.err;
  EXPECT_NE(annotate.out.find("1,601 (100.0%)  PROGRAM TOTALS"), std::string::npos) << annotate.out;
  EXPECT_NE(annotate.out.find("143 ( 8.93%)  " + kSource + ":outer"), std::string::npos) << annotate.out;
}

TEST_F(ProfiledRun, MetricsShowTheDeepestStackTheMaskedStretchAndTheLatency) {
  const analysis::RunMetrics& m = run.metrics;
  // outer's PUSH 8, middle's 16, inner's SUB 24; the handler's frame (32) and PUSH (8) go less deep.
  EXPECT_EQ(m.stack_used, 48u);
  EXPECT_EQ(m.deepest_function, "inner");
  EXPECT_EQ(m.stack.top - m.stack.bottom, 256u) << "the stack object under the initial SP";
  // From after CPSID to after CPSIE: STR, NOP, NOP, CPSIE.
  EXPECT_EQ(m.longest_masked, 1 + 1 + 1 + 2u);
  // Pended at the STR's data phase, its first cycle; the rest of the STR, NOP, NOP, CPSIE, then the
  // entry at the block's end: 16 cycles of 16 MHz.
  EXPECT_EQ(m.worst_latency, board::us(1));
  EXPECT_EQ(m.worst_latency_exception, kIrq0);
  ASSERT_EQ(m.handlers.size(), 1u);
  EXPECT_EQ(m.handlers[0].exception, kIrq0);
  EXPECT_EQ(m.handlers[0].taken, 1u);
  EXPECT_EQ(m.handlers[0].cycles, 28u);
  EXPECT_DOUBLE_EQ(m.handlers[0].share, 28.0 / 1601.0);
  EXPECT_DOUBLE_EQ(m.handlers[0].busiest_share, 28.0 / 16000.0);
  EXPECT_EQ(m.all_interrupts.cycles, 28u);
}

// A polling loop whose passes the idle-loop skip counts without running them: what the run records is
// what the passes would have left had they run, on the engine that runs every instruction. Each
// instruction's executions, cycles and branch ways, the calls, and the metrics.
struct EngineCase {
  const char* name;
  std::string image;
  std::vector<std::uint32_t> params;  // written to kTicksParams before the run (fixtures/ticks.S)
  board::Ticks duration;
};
constexpr std::uint32_t kTicksParams = 0x20000200;

struct Recorded {
  std::vector<std::array<std::uint64_t, 6>> instructions;  // address, executed, cycles, ways, conditional
  std::string folded;
  analysis::RunMetrics metrics;
  emu::CoreStats stats;
};

Recorded record_run(const EngineCase& c, emu::Execution execution) {
  Analysed run(c.image);
  board::Board board(image_test::with_sensors({image_test::ds1822()}));
  emu::CoreOptions options;
  options.execution = execution;
  options.observer = &run.both;
  emu::Core core(board, run.image, options);
  if (!c.params.empty()) {
    std::vector<std::uint8_t> params(c.params.size() * 4);
    std::memcpy(params.data(), c.params.data(), params.size());
    EXPECT_TRUE(core.debug_write(kTicksParams, params));
  }
  board.stop_at(c.duration);
  const emu::RunResult result = core.run();
  EXPECT_EQ(result.stop, emu::Stop::Board) << result.message;
  Recorded out;
  out.stats = core.stats();
  run.record.finish(out.stats.cycles);
  for (const auto& [address, i] : run.record.instructions())
    out.instructions.push_back({address, i.executed, i.cycles, i.taken, i.not_taken, i.conditional_branch});
  std::ostringstream folded;
  analysis::write_folded(folded, run.record);
  out.folded = folded.str();
  out.metrics = run.metrics_recorder.metrics(out.stats.cycles, board.serial_lines(3));
  return out;
}

TEST(RunAnalysis, SkippedPassesAreRecordedAsIfTheyHadRun) {
  const std::string ticks = std::string(TEMPNODE_FIXTURES) + "/ticks.elf";
  // PSC, ARR, handler shape 0 (the firmware's), loop shape 0 (count < bound), first bound, step, waits.
  const EngineCase cases[] = {
      {"ends inside the wait", ticks, {0, 400, 0, 0, 1000, 0, 1}, board::ms(2)},
      {"waits done, then idles", ticks, {0, 400, 0, 0, 10, 5, 3}, board::ms(2)},
      {"the image", image_test::image_path(), {}, board::ms(150)},
  };
  for (const EngineCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.image == image_test::image_path() && !image_test::image_exists()) continue;
    const Recorded fast = record_run(c, emu::Execution::Fast);
    const Recorded reference = record_run(c, emu::Execution::Reference);
    EXPECT_GT(fast.stats.skipped_cycles, 0u) << "the skip is not exercised";
    EXPECT_EQ(fast.stats.cycles, reference.stats.cycles);
    EXPECT_EQ(fast.instructions, reference.instructions);
    EXPECT_EQ(fast.folded, reference.folded);
    const analysis::RunMetrics &f = fast.metrics, &r = reference.metrics;
    EXPECT_EQ(f.cycles, r.cycles);
    EXPECT_EQ(f.stack_used, r.stack_used);
    EXPECT_EQ(f.longest_masked, r.longest_masked);
    EXPECT_EQ(f.worst_latency, r.worst_latency);
    ASSERT_EQ(f.handlers.size(), r.handlers.size());
    for (std::size_t h = 0; h < f.handlers.size(); ++h) {
      EXPECT_EQ(f.handlers[h].taken, r.handlers[h].taken);
      EXPECT_EQ(f.handlers[h].cycles, r.handlers[h].cycles);
    }
  }
}

// The image on its default board for two readings: the TIM7 handler's share in the profile is what the
// core counts for it (and `make bench` reports per interrupt), and the profile loads in the annotator.
TEST(RunAnalysis, ImageProfileAgreesWithTheCoresHandlerCycles) {
  REQUIRE_IMAGE();
  Analysed run(image_test::image_path());
  board::Board board(image_test::with_sensors({image_test::ds1822()}));
  run.run(board, board::kNever, 2);
  const emu::ExceptionStats& tim7 = run.stats.exceptions[kTim7];
  ASSERT_GT(tim7.taken, 1000u);
  EXPECT_EQ(run.rooted_at("IRQ 55 TIM7 (vector 71)"), tim7.cycles);
  EXPECT_EQ(run.metrics_recorder.metrics(run.stats.cycles, 2).handlers.front().exception, kTim7);
  EXPECT_EQ(run.record.cycles(), run.stats.cycles);
  const Finished annotate =
      run_program({"/usr/bin/callgrind_annotate", "--inclusive=yes", run.write("callgrind")});
  ASSERT_EQ(annotate.exit_code, 0) << annotate.err;
  // The interrupt's root holds all of it: entry, handler and return.
  const std::string digits = std::to_string(tim7.cycles);
  std::string figure;  // as the annotator groups it: 1,234,567
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) figure.push_back(',');
    figure.push_back(digits[i]);
  }
  EXPECT_NE(annotate.out.find(figure + " "), std::string::npos) << figure << "\n" << annotate.out;
  EXPECT_NE(annotate.out.find("???:IRQ 55 TIM7 (vector 71)"), std::string::npos) << annotate.out;
  EXPECT_GT(run.metrics.stack_used, 0u);
  EXPECT_LT(run.metrics.stack_used, 2048u);
}

// Nothing asked, nothing watched: the core runs with no observer and no file appears.
TEST(RunAnalysisRequest, OnlyWhatIsAskedForIsWatched) {
  const emu::ElfImage image = emu::ElfImage::load(kProfiled);
  analysis::AnalysisRequest nothing;
  EXPECT_EQ(analysis::RunAnalysis(kProfiled, image, nothing).observer(), nullptr);
  analysis::AnalysisRequest no_folder;
  no_folder.coverage_from_environment = true;  // TEMPNODE_COVERAGE_DIR not set: no file named
  EXPECT_EQ(analysis::RunAnalysis(kProfiled, image, no_folder).observer(), nullptr);
  analysis::AnalysisRequest stats;
  stats.metrics = true;
  EXPECT_NE(analysis::RunAnalysis(kProfiled, image, stats).observer(), nullptr);
  analysis::AnalysisRequest stripped;
  stripped.coverage = image_test::temp_path("stripped.info");
  EXPECT_THROW(analysis::RunAnalysis(image_test::fixture("idle"),
                                     emu::ElfImage::load(image_test::fixture("idle")), stripped),
               std::runtime_error)
      << "coverage of an image without lines is refused";
}

}  // namespace
