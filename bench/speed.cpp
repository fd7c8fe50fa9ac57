// How fast the firmware runs on a measuring board, each way side by side with its reference execution
// (no fast paths): the image on the emulated core over three simulated seconds from power-up (a reading
// every second, the 1 µs TIM7 tick running through nearly all of it), and over a window of 1-Wire
// traffic alone; the firmware compiled for the host (in bench/run.sh: one native run per process).
// Every figure that misses its target is marked BELOW.
#include <chrono>
#include <cstdio>

#include "bench/bench.h"
#include "board/board.h"
#include "board/chip/nvic.h"
#include "board/memory_map.h"
#include "emu/run_image.h"

namespace bench {

namespace {

constexpr board::Ticks kWhole = board::seconds(3);
// A window inside the first reading, which polls the sensor with read slots throughout its conversion.
constexpr board::Ticks kWindowFrom = board::ms(200), kWindowTo = board::ms(700);
constexpr double kWholeTarget = 5, kWholeAim = 20, kWindowTarget = 3;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct EmulatedRun {
  double wall = 0;
  emu::CoreStats stats;
};

// This machine's other loads slow single runs by up to half: each figure is the fastest of a few runs,
// more for the short runs whose difference measures the window.
constexpr int kRuns = 3, kWindowRuns = 5;

// From power-up to `until`.
EmulatedRun emulate_once(const emu::ElfImage& image, emu::Execution execution, board::Ticks until,
                         const board::Scenario& scenario) {
  board::Board board(scenario);
  emu::CoreOptions options;
  options.execution = execution;
  board.stop_at(until);
  EmulatedRun run;
  auto start = std::chrono::steady_clock::now();
  const board::RunOutcome outcome = emu::run_image(board, image, options, &run.stats);
  run.wall = seconds_since(start);
  if (outcome.stop != board::RunOutcome::Stop::Board)
    std::printf("  the run ended early: %s\n", outcome.message.c_str());
  return run;
}

EmulatedRun emulate(const emu::ElfImage& image, emu::Execution execution, board::Ticks until,
                    int runs = kRuns, const board::Scenario& scenario = measuring_board()) {
  EmulatedRun fastest = emulate_once(image, execution, until, scenario);
  for (int i = 1; i < runs; ++i) {
    EmulatedRun run = emulate_once(image, execution, until, scenario);
    if (run.wall < fastest.wall) fastest = run;
  }
  return fastest;
}

const char* mark(double speed, double target) { return speed >= target ? "within" : "BELOW"; }

double seconds(board::Ticks t) { return static_cast<double>(t) / board::kTicksPerSecond; }

// The board of a command line of the programs.
board::Scenario board_of(const std::vector<std::string>& arguments) {
  return apps::parse_run_options({"tempnode-bench", false, ""}, arguments, false).scenario;
}

// Where the tick wait once cost more than it saved: the 16 MHz internal oscillator (the flash without
// wait states or caches), the sensor at its latest on a long cable, conversions of 0.77 times their length.
void internal_oscillator_speed(const emu::ElfImage& image) {
  constexpr board::Ticks kLength = board::ms(2800);
  const board::Scenario scenario = board_of({"--no-crystal", "--sensor-timing", "latest", "--bus-capacitance",
                                             "1300", "--conversion-scale", "0.77"});
  std::printf("On the internal oscillator, %.1f simulated seconds (the fastest of %d runs each):\n",
              seconds(kLength), kRuns);
  const double fast = emulate(image, emu::Execution::Fast, kLength, kRuns, scenario).wall;
  const double reference = emulate(image, emu::Execution::Reference, kLength, kRuns, scenario).wall;
  std::printf("  fast %.3f s, reference %.3f s: the fast execution %.1f times as fast   required >= 1   %s\n",
              fast, reference, reference / fast, reference >= fast ? "within" : "BELOW");
}

}  // namespace

void emulator_speed(const emu::ElfImage& image) {
  std::printf(
      "Emulated image (Unicorn Cortex-M4), 1 µs tick running, %.0f simulated seconds from power-up "
      "(the fastest of %d runs each):\n",
      seconds(kWhole), kRuns);
  const EmulatedRun fast = emulate(image, emu::Execution::Fast, kWhole);
  const EmulatedRun reference = emulate(image, emu::Execution::Reference, kWhole);
  const double fast_speed = seconds(kWhole) / fast.wall, reference_speed = seconds(kWhole) / reference.wall;
  std::printf("  fast        %6.2f x real time (%.3f s)   required >= %.0f, aim %.0f   %s\n", fast_speed,
              fast.wall, kWholeTarget, kWholeAim, mark(fast_speed, kWholeTarget));
  std::printf("  reference   %6.2f x real time (%.3f s)   the fast execution %.1f times as fast\n",
              reference_speed, reference.wall, fast_speed / reference_speed);
  const emu::ExceptionStats& tim7 =
      fast.stats.exceptions[board::kFirstIrqException + board::memory_map::kTim7.irq];
  auto share = [&](std::uint64_t part) {
    return tim7.taken == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(tim7.taken);
  };
  std::printf(
      "  TIM7 ticks  %llu: %.1f%% of them passed by the tick wait, not run (%.1f%% by the board whole "
      "periods at a time)\n",
      static_cast<unsigned long long>(tim7.taken), share(fast.stats.skipped_ticks),
      share(fast.stats.repeated_ticks));
  std::printf(
      "  stalls      %.1f%% of the cycles waiting for peripheral buses, %.3f%% for flash\n",
      100.0 * static_cast<double>(fast.stats.bus_stall_cycles) / static_cast<double>(fast.stats.cycles),
      100.0 * static_cast<double>(fast.stats.flash_stall_cycles) / static_cast<double>(fast.stats.cycles));

  std::printf(
      "During 1-Wire traffic alone (%.1f s .. %.1f s, the first reading's conversion polled by read "
      "slots; the fastest of %d runs to each end):\n",
      seconds(kWindowFrom), seconds(kWindowTo), kWindowRuns);
  for (const emu::Execution execution : {emu::Execution::Fast, emu::Execution::Reference}) {
    const double wall = emulate(image, execution, kWindowTo, kWindowRuns).wall -
                        emulate(image, execution, kWindowFrom, kWindowRuns).wall;
    const double speed = seconds(kWindowTo - kWindowFrom) / wall;
    if (execution == emu::Execution::Fast) {
      std::printf("  fast        %6.2f x real time   required >= %.0f   %s\n", speed, kWindowTarget,
                  mark(speed, kWindowTarget));
    } else {
      std::printf("  reference   %6.2f x real time\n", speed);
    }
  }
  internal_oscillator_speed(image);
}

}  // namespace bench
