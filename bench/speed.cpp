// How fast a measuring board runs: the firmware compiled for the host, and the image on the emulated
// core, each for one simulated second from power-up with the programs' default sensor (nearly all of it
// in 1-Wire waits, with the 1 µs TIM7 interrupt running).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/bench.h"
#include "board/board.h"
#include "emu/run_image.h"
#include "host/run_native.h"

namespace bench {

namespace {

constexpr board::Ticks kSimulated = board::seconds(1);

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct EmulatedRun {
  double wall = 0;
  emu::CoreStats stats;
};

EmulatedRun emulate_one_second(const emu::ElfImage& image, bool skip_idle_loops) {
  board::Board board(measuring_board());
  emu::CoreOptions options;
  options.skip_idle_loops = skip_idle_loops;
  board.stop_at(kSimulated);
  EmulatedRun run;
  auto start = std::chrono::steady_clock::now();
  const board::RunOutcome outcome = emu::run_image(board, image, options, &run.stats);
  run.wall = seconds_since(start);
  if (outcome.stop != board::RunOutcome::Stop::Board)
    std::printf("  the run ended early: %s\n", outcome.message.c_str());
  return run;
}

}  // namespace

void native_speed() {
  std::printf("Native run (firmware built for the host, host::run_native), one simulated second:\n");
  board::Board board(measuring_board());
  board.stop_at(kSimulated);
  auto start = std::chrono::steady_clock::now();
  const board::RunOutcome outcome = host::run_native(board);
  double wall = seconds_since(start);
  std::printf("  wall time            %.3f s\n", wall);
  std::printf("  speed                %.2f x real time\n", 1.0 / wall);
  std::uint64_t taken = outcome.counters.interrupts_taken;
  std::printf("  TIM7 interrupts      %llu (the 1 µs tick ran %.0f%% of the second)\n",
              static_cast<unsigned long long>(taken), static_cast<double>(taken) / 1e4);
}

void emulator_speed(const emu::ElfImage& image) {
  constexpr int kRuns = 3;
  std::printf("Emulated image (Unicorn Cortex-M4), one simulated second, %d runs:\n", kRuns);
  std::vector<double> walls;
  EmulatedRun run;
  for (int i = 0; i < kRuns; ++i) {
    run = emulate_one_second(image, true);
    walls.push_back(run.wall);
  }
  std::sort(walls.begin(), walls.end());
  std::printf("  wall time            %.3f s median (%.3f .. %.3f)\n", walls[kRuns / 2], walls.front(),
              walls.back());
  std::printf("  speed                %.2f x real time median, %.2f best   (required >= 1.0, aim 2)\n",
              1.0 / walls[kRuns / 2], 1.0 / walls.front());
  std::printf("  instructions         %.1f M (%.1f%% of the cycles counted by the idle-loop skip)\n",
              static_cast<double>(run.stats.instructions) / 1e6,
              100.0 * static_cast<double>(run.stats.skipped_cycles) / static_cast<double>(run.stats.cycles));
  const emu::ExceptionStats& tim7 = run.stats.exceptions[16 + 55];
  std::printf("  TIM7 interrupts      %llu\n", static_cast<unsigned long long>(tim7.taken));
  std::printf(
      "  stalls               %.1f%% of the cycles waiting for peripheral buses, %.3f%% for flash\n",
      100.0 * static_cast<double>(run.stats.bus_stall_cycles) / static_cast<double>(run.stats.cycles),
      100.0 * static_cast<double>(run.stats.flash_stall_cycles) / static_cast<double>(run.stats.cycles));
  EmulatedRun plain = emulate_one_second(image, false);
  std::printf("  without the skip     %.3f s wall, %.2f x real time\n", plain.wall, 1.0 / plain.wall);
}

}  // namespace bench
