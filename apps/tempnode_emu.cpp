// tempnode-emu: the firmware image on the emulated Cortex-M4 and the simulated board.
#include <filesystem>
#include <stdexcept>

#include "analysis/metrics_report.h"
#include "analysis/run_analysis.h"
#include "apps/program.h"
#include "apps/session.h"
#include "emu/core.h"
#include "emu/elf_image.h"
#include "emu/gdb/server.h"
#include "emu/run_image.h"

namespace {

// Why a debugged run cannot go back, if it cannot: coverage and the profile would count what a replay
// runs again; the session file's archive is not a stream a replay can pick up at a count of bytes.
std::string irreversible(const apps::RunOptions& options) {
  if (!options.coverage.empty() || !options.profile.empty() || !options.profile_folded.empty())
    return "--coverage and --profile would count what a replay runs again";
  if (!options.sr.empty()) return "--sr's session file is an archive that a replay cannot take up again";
  return "";
}

// With --gdb: the run with a debugger that may attach, halt, step and reset the board.
emu::RunResult run_with_debugger(apps::Session& session, emu::Core& core) {
  const apps::RunOptions& options = session.options();
  emu::gdb::ServerHooks hooks{
      .halted = [&] { session.clock_stopped(); },
      .resumed = [&] { session.clock_resumed(); },
      .end_signal = [&] { return session.stop_signal(); },
      .note = [&](const std::string& line) { session.error(line); },
      .irreversible = irreversible(options),
      .output_marks =
          [&] {
            const apps::Session::OutputCounts given = session.outputs_given();
            return emu::gdb::OutputMarks{given.serial, given.waveform};
          },
      .skip_output_until =
          [&](emu::gdb::OutputMarks marks) {
            session.skip_outputs_until({marks.serial, marks.waveform});
          },
      .flush = [&] { session.flush_outputs(); },
  };
  std::unique_ptr<emu::gdb::Server> server;
  try {
    server = std::make_unique<emu::gdb::Server>(*options.gdb_port, core, hooks);
  } catch (const emu::gdb::PortError& e) {
    if (e.in_use()) throw apps::UsageError(std::string("--gdb: ") + e.what());
    throw;
  }
  session.keep_typed_input(
      {[&](board::Ticks when) { return server->typed_at(when); },
       [&](board::Ticks when, const std::string& bytes) { server->keep_typed(when, bytes); }});
  return server->run(options.gdb_wait);
}

analysis::AnalysisRequest request_of(const apps::RunOptions& options) {
  analysis::AnalysisRequest request;
  request.coverage = options.coverage.empty() ? analysis::coverage_file_from_environment() : options.coverage;
  request.coverage_toolchain = options.coverage_toolchain;
  request.coverage_from_environment = options.coverage.empty();
  request.profile = options.profile;
  request.profile_folded = options.profile_folded;
  request.metrics = options.stats || !options.stats_json.empty();
  request.limits = options.limits;
  request.test_name = options.scenario_file.empty()
                          ? "tempnode_emu"
                          : std::filesystem::path(options.scenario_file).stem().string();
  return request;
}

// What the options ask the run to be watched for; their faults are usage errors.
std::unique_ptr<analysis::RunAnalysis> watch(const apps::RunOptions& options, const emu::ElfImage& image) {
  try {
    return std::make_unique<analysis::RunAnalysis>(options.image, image, request_of(options));
  } catch (const std::invalid_argument& e) {
    throw apps::UsageError(e.what());  // names where the limit was given
  } catch (const emu::ImageError&) {
    throw;
  } catch (const common::OutputError&) {
    throw;  // exit 1, as for every output
  } catch (const std::runtime_error& e) {
    throw apps::UsageError(e.what());
  }
}

apps::RunFindings findings_of(analysis::RunAnalysis& watched, std::uint64_t cycles, unsigned readings) {
  analysis::AnalysisOutcome outcome = watched.finish(cycles, readings);
  apps::RunFindings findings;
  if (outcome.metrics) {
    findings.stats_lines = analysis::stats_lines(*outcome.metrics);
    findings.json = analysis::metrics_json(*outcome.metrics);
  }
  findings.exceeded = std::move(outcome.exceeded);
  findings.output_errors = std::move(outcome.errors);
  return findings;
}

// The image from --image on the session's board, with a debugger if --gdb asks for one, watched as the
// options ask.
board::RunOutcome run_firmware(apps::Session& session) {
  board::RunOutcome run;
  try {
    const emu::ElfImage image = emu::ElfImage::load(session.options().image);
    const std::unique_ptr<analysis::RunAnalysis> watched = watch(session.options(), image);
    emu::CoreOptions options;
    options.observer = watched->observer();
    if (session.options().reference) options.execution = emu::Execution::Reference;
    emu::CoreStats stats;
    if (session.options().gdb_port) {
      emu::Core core(session.board(), image, options);
      run = emu::outcome_of(core, run_with_debugger(session, core));
      stats = core.stats();
    } else {
      run = emu::run_image(session.board(), image, options, &stats);
    }
    session.add_findings(findings_of(*watched, stats.cycles, session.board().serial_lines(3)));
  } catch (const emu::ImageError& e) {
    run.stop = board::RunOutcome::Stop::NotStarted;
    run.message = e.what();
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const apps::Program program{"tempnode-emu", true, TEMPNODE_DEFAULT_IMAGE};
  return apps::run_program(program, argc, argv, run_firmware);
}
