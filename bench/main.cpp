// tempnode-bench [IMAGE]: speed of the emulated runs, and the 1-Wire timing of the image
// measured on its waveform and the TIM7 handler's cost, at both ends of the time model's assumptions.
#include <cstdio>
#include <string>

#include "bench/bench.h"

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : TEMPNODE_IMAGE;
  try {
    emu::ElfImage image = emu::ElfImage::load(path);
    bench::emulator_speed(image);
    std::printf("\n");
    bench::slot_timing(image);
    std::printf("\n");
    bench::mend_cost(image);
  } catch (const emu::ImageError& e) {
    std::printf("no image to measure: %s\n", e.what());
    return 1;
  }
  return 0;
}
