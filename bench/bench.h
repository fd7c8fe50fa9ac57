// The measurements of `make bench` that need the simulated board (bench/run.sh prints the others).
#pragma once

#include "apps/run_options.h"
#include "board/script/scenario.h"
#include "emu/elf_image.h"

namespace bench {

// The board `make run` starts with: one DS1822 with the firmware's ROM code.
inline board::Scenario measuring_board() {
  board::Scenario scenario;
  scenario.sensors.push_back(apps::default_sensor());
  return scenario;
}

void emulator_speed(const emu::ElfImage& image);
void slot_timing(const emu::ElfImage& image);
void mend_cost(const emu::ElfImage& image);

}  // namespace bench
