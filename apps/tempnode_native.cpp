// tempnode-native: the firmware compiled for this computer, on the simulated board.
#include "apps/program.h"
#include "apps/session.h"
#include "host/run_native.h"

int main(int argc, char** argv) {
  const apps::Program program{"tempnode-native", false, ""};
  return apps::run_program(program, argc, argv, [](apps::Session& session) {
    if (session.options().scenario_limits)
      session.error(
          "the scenario's limits hold the emulated image's run metrics: not checked on a native run");
    board::RunOutcome run = host::run_native(
        session.board(), session.options().reference ? host::Execution::Reference : host::Execution::Fast);
    if (run.stop == board::RunOutcome::Stop::Fault) session.error("the firmware stopped: " + run.message);
    return run;
  });
}
