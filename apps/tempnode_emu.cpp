// tempnode-emu: the firmware image on the emulated Cortex-M4 and the simulated board.
#include "apps/session.h"
#include "emu/core.h"
#include "emu/elf_image.h"
#include "emu/gdb_server.h"
#include "emu/run_image.h"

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
      // Serial bytes typed on the pseudo-terminal are not recorded: no going back with one.
      .reversible = !options.pty,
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
  return server->run(options.gdb_wait);
}

// The image from --image on the session's board, with a debugger if --gdb asks for one.
board::RunOutcome run_firmware(apps::Session& session) {
  board::RunOutcome run;
  try {
    const emu::ElfImage image = emu::ElfImage::load(session.options().image);
    if (session.options().gdb_port) {
      emu::Core core(session.board(), image);
      run = emu::outcome_of(core, run_with_debugger(session, core));
    } else {
      run = emu::run_image(session.board(), image);
    }
  } catch (const emu::ImageError& e) {
    session.error(std::string("cannot load the image: ") + e.what());
    run.stop = board::RunOutcome::Stop::NotStarted;
    run.message = e.what();
    return run;
  }
  if (run.stop == board::RunOutcome::Stop::Fault) session.error("the firmware stopped: " + run.message);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const apps::Program program{"tempnode-emu", true, TEMPNODE_DEFAULT_IMAGE};
  return apps::run_program(program, argc, argv, run_firmware);
}
