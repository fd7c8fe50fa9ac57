// The measurements of `make bench` that need the simulated board (bench/run.sh prints the others).
#pragma once

#include "emu/elf_image.h"

namespace bench {

// Runs the firmware natively once: call it at most once per process (the firmware's globals).
void native_speed();
void emulator_speed(const emu::ElfImage& image);
void slot_timing(const emu::ElfImage& image);

}  // namespace bench
