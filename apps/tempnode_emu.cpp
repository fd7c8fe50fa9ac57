// tempnode-emu: the firmware image on the emulated Cortex-M4 and the simulated board.
#include <filesystem>
#include <stdexcept>

#include "analysis/metrics_report.h"
#include "analysis/run_analysis.h"
#include "apps/session.h"
#include "emu/core.h"
#include "emu/elf_image.h"
#include "emu/gdb_server.h"

namespace {

// With --gdb: the run with a debugger that may attach, halt, step and reset the board.
emu::RunResult run_with_debugger(apps::Session& session, emu::Core& core) {
  const apps::RunOptions& options = session.options();
  emu::gdb::ServerHooks hooks{
      .reset =
          [&] {
            session.restart_board();
            core.restart(session.board());
          },
      .halted = [&] { session.clock_stopped(); },
      .resumed = [&] { session.clock_resumed(); },
      .should_end = [&] { return session.stop_signalled(); },
      .note = [&](const std::string& line) { session.error(line); },
  };
  std::unique_ptr<emu::gdb::Server> server;
  try {
    server = std::make_unique<emu::gdb::Server>(*options.gdb_port, core, hooks);
  } catch (const emu::gdb::PortError& e) {
    if (e.in_use()) throw apps::UsageError(std::string("--gdb: ") + e.what());
    throw;
  }
  return server->run(options.gdb_wait);
}

analysis::AnalysisRequest request_of(const apps::RunOptions& options) {
  analysis::AnalysisRequest request;
  request.coverage = options.coverage.empty() ? analysis::coverage_file_from_environment() : options.coverage;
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

// What the run's analysis came to, into the run's end.
void add_analysis(apps::RunEnd& end, analysis::RunAnalysis& watched, const emu::Core& core,
                  apps::Session& session) {
  analysis::AnalysisOutcome outcome = watched.finish(core.stats().cycles, session.board().serial_lines(3));
  if (outcome.metrics) {
    end.metrics_lines = analysis::stats_lines(*outcome.metrics);
    end.metrics_json = analysis::metrics_json(*outcome.metrics);
  }
  end.exceeded = std::move(outcome.exceeded);
  end.output_errors = std::move(outcome.errors);
}

}  // namespace

int main(int argc, char** argv) {
  const apps::Program program{"tempnode-emu", true, TEMPNODE_DEFAULT_IMAGE};
  return apps::run_program(program, argc, argv, [](apps::Session& session) -> apps::RunEnd {
    std::unique_ptr<emu::Core> core;
    std::unique_ptr<analysis::RunAnalysis> watched;
    emu::ElfImage image;
    try {
      image = emu::ElfImage::load(session.options().image);
      try {
        watched = std::make_unique<analysis::RunAnalysis>(session.options().image, image,
                                                          request_of(session.options()));
      } catch (const std::invalid_argument& e) {
        throw apps::UsageError(std::string("--max-cycles: ") + e.what());
      } catch (const emu::ImageError&) {
        throw;
      } catch (const std::runtime_error& e) {
        throw apps::UsageError(e.what());
      }
      emu::CoreOptions options;
      options.observer = watched->observer();
      core = std::make_unique<emu::Core>(session.board(), image, options);
    } catch (const emu::ImageError& e) {
      session.error(std::string("cannot load the image: ") + e.what());
      return {apps::kExitBadImage, std::nullopt};
    }
    emu::RunResult result = session.options().gdb_port ? run_with_debugger(session, *core) : core->run();
    apps::RunEnd end{apps::kExitDone, core->stats().instructions};
    if (result.stop == emu::Stop::Fault) {
      session.error("the firmware stopped: " + result.message);
      end.exit_code = apps::kExitFault;
    }
    add_analysis(end, *watched, *core, session);
    return end;
  });
}
