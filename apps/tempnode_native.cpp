// tempnode-native: the firmware compiled for this computer, on the simulated board.
#include "apps/program.h"
#include "apps/session.h"
#include "host/run_native.h"

int main(int argc, char** argv) {
  const apps::Program program{"tempnode-native", false, ""};
  return apps::run_program(program, argc, argv, [](apps::Session& session) {
    // The limits do not stop a native run: the user is told that they go unchecked, and the
    // firmware then runs as usual with its own outcome.
    if (session.options().scenario_limits)
      session.error(
          "the scenario's limits hold the emulated image's run metrics: not checked on a native run");
    return host::run_native(session.board(),
                            session.options().reference ? host::Execution::Reference : host::Execution::Fast);
  });
}
