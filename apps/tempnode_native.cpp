// tempnode-native: the firmware compiled for this computer, on the simulated board.
#include "apps/session.h"
#include "host/native.h"

int main(int argc, char** argv) {
  const apps::Program program{"tempnode-native", false, ""};
  return apps::run_program(program, argc, argv, [](apps::Session& session) -> apps::RunEnd {
    if (session.options().scenario_limits)
      session.error(
          "the scenario's limits hold the emulated image's run metrics: not checked on a native run");
    try {
      host::run(session.board(), [] { tempnode_main(); });
    } catch (const host::UnboundInterrupt& e) {
      session.error(std::string("the firmware stopped: ") + e.what());
      return {apps::kExitFault, std::nullopt};
    }
    if (session.board().stopped_by_fault()) {
      session.error("the firmware stopped: " + session.board().stop_reason());
      return {apps::kExitFault, std::nullopt};
    }
    return {apps::kExitDone, std::nullopt};
  });
}
