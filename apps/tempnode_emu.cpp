// tempnode-emu: the firmware image on the emulated Cortex-M4 and the simulated board.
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

}  // namespace

int main(int argc, char** argv) {
  const apps::Program program{"tempnode-emu", true, TEMPNODE_DEFAULT_IMAGE};
  return apps::run_program(program, argc, argv, [](apps::Session& session) -> apps::RunEnd {
    std::unique_ptr<emu::Core> core;
    emu::ElfImage image;
    try {
      image = emu::ElfImage::load(session.options().image);
      core = std::make_unique<emu::Core>(session.board(), image);
    } catch (const emu::ImageError& e) {
      session.error(std::string("cannot load the image: ") + e.what());
      return {apps::kExitBadImage, std::nullopt};
    }
    emu::RunResult result = session.options().gdb_port ? run_with_debugger(session, *core) : core->run();
    std::uint64_t instructions = core->stats().instructions;
    if (result.stop == emu::Stop::Fault) {
      session.error("the firmware stopped: " + result.message);
      return {apps::kExitFault, instructions};
    }
    return {apps::kExitDone, instructions};
  });
}
