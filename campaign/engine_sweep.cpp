#include "campaign/engine_sweep.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>

#include "analysis/metrics_report.h"
#include "analysis/run_analysis.h"
#include "apps/run_options.h"
#include "apps/run_report.h"
#include "apps/run_stats.h"
#include "apps/session.h"
#include "board/board.h"
#include "board/parts.h"
#include "emu/run_image.h"

namespace campaign {
namespace {

const apps::Program kProgram{"tempnode-emu", true, ""};

// Draws from a case's own stream, the same on every machine (std::seed_seq and mt19937_64 are fixed by
// the standard; the distributions are not, so none is used).
class Draw {
 public:
  Draw(std::uint64_t seed, std::uint64_t index) {
    std::seed_seq seeds{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                        static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(index >> 32)};
    random_.seed(seeds);
  }
  std::uint64_t pick(std::uint64_t low, std::uint64_t high) { return low + random_() % (high - low + 1); }
  bool one_in(std::uint64_t n) { return pick(1, n) == 1; }
  // A number from `low` to `high` in steps of 10^-digits, as text.
  std::string decimal(double low, double high, int digits) {
    double step = 1;
    for (int i = 0; i < digits; ++i) step /= 10;
    const auto steps = static_cast<std::uint64_t>((high - low) / step + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, low + static_cast<double>(pick(0, steps)) * step);
    return text;
  }

 private:
  std::mt19937_64 random_;
};

std::string seconds_of_us(std::uint64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(us / 1000000),
                static_cast<unsigned long long>(us % 1000000));
  return text;
}

// Where a sensor answers in the published windows: a corner, some parameters of it moved. On the internal
// oscillator the firmware finds a sensor only at the latest presence timing: mostly that one there.
std::string timing(Draw& d, bool internal) {
  static const char* const kCorners[] = {"earliest", "typical", "latest"};
  struct Range {
    const char* key;
    double low, high;
  };
  static const Range kParameters[] = {
      {"pdhigh", 15, 60}, {"pdlow", 60, 240}, {"sample", 15, 60}, {"hold", 15, 60}};
  std::string text = internal && !d.one_in(4) ? "latest" : kCorners[d.pick(0, 2)];
  for (const Range& r : kParameters)
    if (d.one_in(4)) text += std::string(",") + r.key + "=" + d.decimal(r.low, r.high, 4);
  return text;
}

// The firmware's own sensor, or one of any family with a serial number of its own.
std::string sensor(Draw& d, bool firmwares, bool internal) {
  std::string text = "ds1822:220E6D33000000BB";
  if (!firmwares) {
    static const board::Family kFamilies[] = {board::Family::DS18B20, board::Family::DS1822,
                                              board::Family::DS18S20};
    const board::Family family = kFamilies[d.pick(0, 2)];
    board::RomCode rom{static_cast<std::uint8_t>(family)};
    for (std::size_t i = 1; i < 7; ++i) rom[i] = static_cast<std::uint8_t>(d.pick(0, 255));
    rom[7] = board::crc8(rom.data(), 7);
    text = board::family_name(family) + ":" + board::rom_text(rom);
  }
  if (!d.one_in(4)) text.append("@").append(d.decimal(-55, 125, 4));
  if (d.one_in(4)) text.append("/").append(timing(d, internal));
  if (d.one_in(10)) text += "/parasite";
  return text;
}

// Bytes for --rx, escaped: line ends, letters and digits, '@', '\' and bytes of any value.
std::string serial_text(Draw& d) {
  static const char* const kBytes[] = {"\\r", "\\n",   "Z",    " ",     "0",    "a",
                                       "?",   "\\x40", "\\\\", "\\x00", "\\xff"};
  std::string text;
  for (std::uint64_t n = d.pick(1, 6); n > 0; --n) {
    if (d.one_in(6)) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "\\x%02x", static_cast<unsigned>(d.pick(0, 255)));
      text += byte;
    } else {
      text += kBytes[d.pick(0, std::size(kBytes) - 1)];
    }
  }
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the programs show of a run's figures with --stats and in --stats-json, at no wall time (which is
// the host's), and the core's own counts besides.
std::vector<std::string> counts_of(const board::Board& board, const board::RunOutcome& outcome,
                                   const emu::CoreStats& stats, const analysis::AnalysisOutcome& analysed) {
  apps::RunStats figures = apps::run_stats(kProgram.name, board, outcome, 0);
  nlohmann::json json = apps::stats_json(figures);
  if (analysed.metrics) {
    figures.metric_lines = analysis::stats_lines(*analysed.metrics);
    json["metrics"] = analysis::metrics_json(*analysed.metrics);
  }
  std::vector<std::string> counts = lines_of(
      apps::stats_text(figures) + json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  counts.insert(counts.end(), {"fault " + (board.stop_requested() ? "none" : outcome.message),
                               "virtual time " + std::to_string(board.now()) + " ticks",
                               "core cycles " + std::to_string(stats.cycles),
                               "flash stalls " + std::to_string(stats.flash_stall_cycles),
                               "bus stalls " + std::to_string(stats.bus_stall_cycles),
                               "unplaced accesses " + std::to_string(stats.unplaced_accesses)});
  for (std::size_t e = 0; e < stats.exceptions.size(); ++e) {
    const emu::ExceptionStats& x = stats.exceptions[e];
    if (x.taken != 0 || x.cycles != 0)
      counts.push_back("exception " + std::to_string(e) + " taken " + std::to_string(x.taken) + ", " +
                       std::to_string(x.cycles) + " cycles");
  }
  return counts;
}

// The first line where two texts part, with its number.
std::string first_difference(const std::string& a, const std::string& b) {
  std::istringstream in_a(a), in_b(b);
  std::string line_a, line_b;
  for (unsigned line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(in_a, line_a));
    const bool more_b = static_cast<bool>(std::getline(in_b, line_b));
    if (!more_a && !more_b) return "";
    if (!more_a || !more_b || line_a != line_b)
      return "line " + std::to_string(line) + ": " + (more_a ? "'" + line_a + "'" : "(none)") + " against " +
             (more_b ? "'" + line_b + "'" : "(none)");
  }
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace

std::vector<std::string> draw_engine_case(std::uint64_t seed, std::uint64_t index) {
  Draw d(seed, index);
  std::vector<std::string> a = {"--fast"};
  auto add = [&](std::initializer_list<std::string> words) { a.insert(a.end(), words); };
  // The clock: the crystal in time, one later than the firmware's 100 ms wait, or none: then the core
  // runs from the 16 MHz internal oscillator and the TIM7 handler outlasts its 1 µs tick.
  bool internal = true;
  switch (d.pick(0, 3)) {
    case 0: add({"--no-crystal"}); break;
    case 1: add({"--crystal-startup", d.decimal(101, 400, 1)}); break;
    case 2:
      add({"--crystal-startup", d.decimal(0, 99, 1)});
      internal = false;
      break;
    default: internal = false; break;
  }
  // Short runs: on the 168 MHz clock a reading comes within 0.1 s, on the internal one within 0.7 s.
  const std::uint64_t duration_us = internal ? d.pick(300000, 1400000) : d.pick(60000, 350000);
  add({"--duration", seconds_of_us(duration_us)});
  add({"--conversion-scale", d.decimal(0.01, 0.15, 3)});
  if (d.one_in(5)) add({"--lines", std::to_string(d.pick(1, 3))});

  const std::uint64_t sensors = d.one_in(10) ? 0 : d.one_in(4) ? 2 : 1;
  if (sensors == 0) add({"--no-sensor"});
  for (std::uint64_t i = 0; i < sensors; ++i) add({"--sensor", sensor(d, i == 0 && !d.one_in(5), internal)});
  if (!d.one_in(internal ? 4 : 2)) add({"--sensor-timing", timing(d, internal)});
  if (!d.one_in(3)) add({"--bus-capacitance", d.decimal(1, 1500, 1)});
  if (d.one_in(6)) add({"--pullup", d.decimal(1000, 10000, 0)});

  // Faults, anywhere in the run (each draw a statement of its own, so that they come in one order).
  auto moment = [&] { return seconds_of_us(d.pick(0, duration_us)); };
  for (std::uint64_t n = d.pick(0, 2); n > 0; --n) add({"--flip-bit-at", std::to_string(d.pick(1, 2500))});
  if (d.one_in(6)) {
    const std::string at = moment();
    add({"--short-at", at + ":" + seconds_of_us(d.pick(1, 3000))});
  }
  if (d.one_in(6)) {
    const std::uint64_t detach = d.pick(0, duration_us);
    add({"--detach-at", seconds_of_us(detach)});
    if (!d.one_in(3)) add({"--attach-at", seconds_of_us(d.pick(detach, duration_us))});
  }
  if (d.one_in(12)) add({"--stuck-conversion"});
  for (std::uint64_t n = d.pick(0, 4); n > 0; --n) {
    const std::string bytes = serial_text(d);
    add({"--rx", bytes + "@" + moment()});
  }
  // With the run's metrics the core tells an observer of every block, the skipped ones too.
  if (d.one_in(2)) add({"--stats"});
  return a;
}

SeenRun see_run(const emu::ElfImage& image, const std::string& image_path,
                const std::vector<std::string>& arguments, emu::Execution execution) {
  const apps::RunOptions options = apps::parse_run_options(kProgram, arguments, false);
  SeenRun seen;
  std::ostringstream vcd;
  {
    board::Board board(options.scenario);
    board.record_vcd(vcd);
    apps::set_up_run(board, options);
    board.on_serial_byte([&](int usart, std::uint8_t byte, board::Ticks) {
      if (usart == 3) seen.serial.push_back(static_cast<char>(byte));
    });
    const apps::Ticker look(board.parts().scheduler, [] {});
    analysis::AnalysisRequest request;
    request.metrics = options.stats;
    analysis::RunAnalysis watched(image_path, image, request);
    emu::CoreOptions core;
    core.execution = execution;
    core.observer = watched.observer();
    emu::CoreStats stats;
    const auto start = std::chrono::steady_clock::now();
    const board::RunOutcome outcome = emu::run_image(board, image, core, &stats);
    seen.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const analysis::AnalysisOutcome analysed =
        watched.finish(stats.cycles, static_cast<unsigned>(board.serial_lines(3)));
    seen.counts = counts_of(board, outcome, stats, analysed);
    seen.skipped_ticks = stats.skipped_ticks;
  }  // the board ends its waveform
  seen.vcd = vcd.str();
  return seen;
}

std::string difference(const SeenRun& fast, const SeenRun& reference) {
  if (std::string d = first_difference(joined(fast.counts), joined(reference.counts)); !d.empty())
    return "the counts differ at " + d;
  if (fast.serial != reference.serial)
    return "USART3's bytes differ: " + std::to_string(fast.serial.size()) + " against " +
           std::to_string(reference.serial.size()) + ", " + first_difference(fast.serial, reference.serial);
  if (std::string d = first_difference(fast.vcd, reference.vcd); !d.empty())
    return "the waveform differs at " + d;
  return "";
}

std::string reproducer(const std::string& image_path, const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {"--image", image_path};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return "tempnode-emu " + apps::shell_words(words);
}

Compared compare_engines(const emu::ElfImage& image, const std::string& image_path, std::uint64_t seed,
                         std::uint64_t index) {
  Compared c;
  c.arguments = draw_engine_case(seed, index);
  c.fast = see_run(image, image_path, c.arguments, emu::Execution::Fast);
  c.reference = see_run(image, image_path, c.arguments, emu::Execution::Reference);
  c.difference = difference(c.fast, c.reference);
  return c;
}

}  // namespace campaign
