// The image's 1-Wire timing, measured on its waveform: the line's edges from the VCD the board records,
// and the instants the firmware samples the line (its reads of GPIOD IDR, seen by the emulated core).
// Each figure is set against the window the sensors' data sheet publishes, with the margin left, under
// each end of the time model's unpublished figures; and the TIM7 handler's cost under each.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "board/board.h"
#include "board/chip/nvic.h"
#include "board/memory_map.h"
#include "emu/run_image.h"

namespace bench {

namespace {

constexpr std::uint32_t kGpiodIdr = 0x40020C10;

struct Edge {
  double us;
  bool high;
};

// The levels of the VCD wire `name`, as edges in µs (1 ns timescale).
std::vector<Edge> wire_edges(const std::string& vcd, const std::string& name) {
  std::istringstream in(vcd);
  std::string line, id;
  std::vector<Edge> edges;
  double now = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "$var") {
      std::string type, width, code, wire;
      words >> type >> width >> code >> wire;
      if (wire == name) id = code;
    } else if (!first.empty() && first[0] == '#') {
      now = std::stod(first.substr(1)) / 1000.0;
    } else if (!id.empty() && first.size() == 1 + id.size() && first.substr(1) == id) {
      bool high = first[0] == '1';
      if (edges.empty() || edges.back().high != high) edges.push_back({now, high});
    }
  }
  return edges;
}

struct Range {
  double low = 1e30, high = -1e30;
  unsigned count = 0;
  void add(double value) {
    low = std::min(low, value);
    high = std::max(high, value);
    ++count;
  }
};

struct LowPhase {
  double fall, rise;
};

// What one run of two readings shows, with one set of the time model's assumptions.
struct Measured {
  Range reset_low, presence_wait, presence_low, window_start, window_end, level_check;
  Range write0_low, write1_low, read_low_line, read_sample, slot_length, recovery;
  std::size_t edges = 0, samples = 0;
  double tim7_cycles = 0;  // per interrupt, entry and return included
};

// `receiving`: USART3 receives bytes back to back all the while, so that its interrupt lands in slots.
Measured measure(const emu::ElfImage& image, const emu::TimingAssumptions& timing, bool receiving) {
  board::Scenario scenario = measuring_board();
  scenario.conversion_scale = 0.01;  // slot timing does not depend on it
  if (receiving) scenario.serial_input.push_back({0, std::string(4000, 'x')});
  std::ostringstream vcd;
  std::vector<double> samples;  // µs
  Measured m;
  {
    board::Board board(scenario);
    emu::CoreOptions options;
    options.timing = timing;
    options.on_board_access = [&](const emu::BoardAccess& access) {
      if (!access.write && access.address == kGpiodIdr) samples.push_back(board::to_ns(access.at) / 1000.0);
    };
    board.record_vcd(vcd);
    board.stop_after_lines(2);
    emu::CoreStats stats;
    emu::run_image(board, image, options, &stats);
    const emu::ExceptionStats& tim7 =
        stats.exceptions[board::kFirstIrqException + board::memory_map::kTim7.irq];
    m.tim7_cycles =
        static_cast<double>(tim7.cycles) / static_cast<double>(std::max<std::uint64_t>(tim7.taken, 1));
  }

  std::vector<Edge> edges = wire_edges(vcd.str(), "onewire");
  // Low phases from the first reset on: devices ignore the line until a reset.
  std::vector<LowPhase> lows;
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
    if (edges[i].high || !edges[i + 1].high) continue;
    if (!lows.empty() || edges[i + 1].us - edges[i].us >= 480) lows.push_back({edges[i].us, edges[i + 1].us});
  }
  auto samples_between = [&](double from, double to) {
    return std::vector<double>(std::lower_bound(samples.begin(), samples.end(), from),
                               std::lower_bound(samples.begin(), samples.end(), to));
  };

  for (std::size_t i = 0; i < lows.size(); ++i) {
    const LowPhase& low = lows[i];
    double length = low.rise - low.fall;
    double next_fall = i + 1 < lows.size() ? lows[i + 1].fall : 1e30;
    if (length >= 480) {  // a reset; the next low phase is the presence pulse
      m.reset_low.add(length);
      if (i + 1 < lows.size()) {
        m.presence_wait.add(lows[i + 1].fall - low.rise);
        m.presence_low.add(lows[i + 1].rise - lows[i + 1].fall);
        ++i;
      }
      std::vector<double> watched = samples_between(low.rise, low.rise + 1000);
      if (watched.size() >= 2) {
        m.window_start.add(watched.front() - low.rise);
        m.window_end.add(watched[watched.size() - 2] - low.rise);
        m.level_check.add(watched.back() - low.rise);
      }
      continue;
    }
    if (next_fall - low.fall < 1000) {  // the next slot follows
      m.slot_length.add(next_fall - low.fall);
      m.recovery.add(next_fall - low.rise);
    }
    std::vector<double> sampled = samples_between(low.fall, std::min(next_fall, low.fall + 200));
    if (!sampled.empty()) {
      m.read_sample.add(sampled.front() - low.fall);
      m.read_low_line.add(length);
    } else if (length > 30) {
      m.write0_low.add(length);
    } else {
      m.write1_low.add(length);
    }
  }
  m.edges = edges.size();
  m.samples = samples.size();
  return m;
}

constexpr const emu::TimingAssumptions* kEnds[] = {&emu::kLowTiming, &emu::kAssumedTiming, &emu::kHighTiming};

// One line of the table: what, its measured range under each set of assumptions, the published window,
// and the smallest margin of all.
void report(const char* what, const std::vector<Measured>& runs, Range Measured::*quantity, double min,
            double max) {
  std::printf("  %-36s", what);
  double margin = 1e30;
  for (const Measured& run : runs) {
    const Range& r = run.*quantity;
    if (r.count == 0) {
      std::printf("  %-18s", "not seen");
      continue;
    }
    char cell[32];
    std::snprintf(cell, sizeof cell, "%.2f .. %.2f", r.low, r.high);
    std::printf("  %-18s", cell);
    margin = std::min({margin, r.low - min, max - r.high});
  }
  std::string window =
      max < 1e8 ? std::to_string(static_cast<int>(min)) + " .. " + std::to_string(static_cast<int>(max))
                : ">= " + std::to_string(static_cast<int>(min));
  std::printf("  %-10s  %7.2f%s\n", window.c_str(), margin, margin < 0 ? "  OUTSIDE" : "");
}

}  // namespace

void slot_timing(const emu::ElfImage& image) {
  std::vector<Measured> runs, receiving;
  for (const emu::TimingAssumptions* timing : kEnds) {
    runs.push_back(measure(image, *timing, false));
    receiving.push_back(measure(image, *timing, true));
  }

  std::printf(
      "1-Wire timing of the image in µs (two readings, %zu edges, %zu line samples), under the time model\n"
      "with its unpublished figures at the low end, as assumed and at the high end (emu/isa/cycle_model.h);\n"
      "windows as the sensors' data sheet publishes them, the presence watch's as they follow from its\n"
      "presence timing; the margin is the smallest of the three:\n",
      runs[1].edges, runs[1].samples);
  std::printf("  %-36s  %-18s  %-18s  %-18s  %-10s  %7s\n", "", "low", "assumed", "high", "window", "margin");
  report("reset low (tRSTL)", runs, &Measured::reset_low, 480, 1e9);
  report("presence wait (sensor model)", runs, &Measured::presence_wait, 15, 60);
  report("presence low (sensor model)", runs, &Measured::presence_low, 60, 240);
  // The firmware watches for the presence pulse from window start to end and wants more than 30 µs of
  // it: the earliest, shortest pulse (15..75 µs) leaves 31 µs only if watching starts by 44 µs; the
  // latest pulse ends at 300 µs. Its level check must come after that.
  report("presence watch starts (after rise)", runs, &Measured::window_start, 0, 44);
  report("presence watch ends", runs, &Measured::window_end, 300, 1e9);
  report("presence level check", runs, &Measured::level_check, 300, 1e9);
  report("write-0 low (tLOW0)", runs, &Measured::write0_low, 60, 120);
  report("write-1 low (tLOW1)", runs, &Measured::write1_low, 1, 15);
  report("read slot: sample after the fall", runs, &Measured::read_sample, 1, 15);
  report("... with USART3 receiving all along", receiving, &Measured::read_sample, 1, 15);
  report("read slot: line low (with sensor)", runs, &Measured::read_low_line, 1, 120);
  // A slot lasts at least 60 µs and is followed by at least 1 µs of recovery; the line may then idle.
  report("slot period (fall to next fall)", runs, &Measured::slot_length, 61, 1e9);
  report("recovery between slots (tREC)", runs, &Measured::recovery, 1, 1e9);
  std::printf(
      "TIM7 handler on the emulated core, entry and return included, per interrupt (1 µs = 168 cycles):\n");
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::printf("  %-8s %5.1f cycles = %.3f µs, %.0f%% of each tick\n", kEnds[i]->name, runs[i].tim7_cycles,
                runs[i].tim7_cycles / 168.0, 100.0 * runs[i].tim7_cycles / 168.0);
  }
}

}  // namespace bench
