// Runs of the image drawn at random over what can upset the fast paths (either clock, the sensors'
// families and timing corners, the line's capacitance, faults and serial bytes at any microsecond),
// each made with the fast execution and with the reference: what a user sees of them must be the same.
// A case is a command line of tempnode-emu, so that a difference is reproduced by running it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emu/core.h"
#include "emu/elf_image.h"

namespace campaign {

// The options of case `index` of the sweep from `seed` (no --image, --vcd or --engine): a short run.
std::vector<std::string> draw_engine_case(std::uint64_t seed, std::uint64_t index);

// What a user sees of a run, as tempnode-emu shows it: the bytes USART3 sent, the waveform, and the
// --stats lines and --stats-json object at no wall time (the host's, not the run's), with the core's own
// counts besides.
struct SeenRun {
  std::string serial;
  std::string vcd;
  std::vector<std::string> counts;
  std::uint64_t skipped_ticks = 0;  // by the tick wait: the fast paths had a part in the run
  double wall = 0;                  // seconds the run took
};

// The run of `arguments` on `image`, on the board they set up, in this process. The board is looked at
// every millisecond as the programs' session does (an event that changes nothing), so that the run is
// the one the command line makes. UsageError (common/usage_error.h) for options the programs refuse.
SeenRun see_run(const emu::ElfImage& image, const std::string& image_path,
                const std::vector<std::string>& arguments, emu::Execution execution);

// What first differs between a fast run and the reference run of the same case; empty when nothing does.
std::string difference(const SeenRun& fast, const SeenRun& reference);

// The command line that makes the case again: tempnode-emu on the image with `arguments`, each word
// quoted for a shell.
std::string reproducer(const std::string& image_path, const std::vector<std::string>& arguments);

// A case made both ways.
struct Compared {
  std::vector<std::string> arguments;
  std::string difference;  // empty: the same
  SeenRun fast, reference;
};
Compared compare_engines(const emu::ElfImage& image, const std::string& image_path, std::uint64_t seed,
                         std::uint64_t index);

}  // namespace campaign
