// tempnode-emu: the firmware image on the emulated Cortex-M4 and the simulated board.
#include "apps/session.h"
#include "emu/core.h"
#include "emu/elf_image.h"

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
    emu::RunResult result = core->run();
    std::uint64_t instructions = core->stats().instructions;
    if (result.stop == emu::Stop::Fault) {
      session.error("the firmware stopped: " + result.message);
      return {apps::kExitFault, instructions};
    }
    return {apps::kExitDone, instructions};
  });
}
