// tempnode-campaign: single faults swept across whole readings of the firmware on the simulated board,
// every case natively and on the emulated image (or, with --emu-every=N, one in N there); every line
// judged against the temperatures the sensor held while it was read.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/run_analysis.h"
#include "apps/run_options.h"
#include "board/board.h"
#include "board/onewire/bus.h"
#include "board/onewire/ds18x20.h"
#include "board/parts.h"
#include "board/units.h"
#include "campaign/runs.h"
#include "emu/elf_image.h"
#include "emu/run_image.h"
#include "host/run_native.h"

namespace campaign {
namespace {

using board::Ticks;

constexpr unsigned kMaxLines = 4;
constexpr std::size_t kLineText = 16;
constexpr std::size_t kMaxPulses = 1 << 16;

// What a run left, written by the process that ran it into memory shared with the campaign.
struct Outcome {
  std::uint8_t finished;  // 1: ran to its end; 0: the process died
  std::uint8_t lines;
  std::uint8_t fault;  // the firmware stopped (a fault, an unbound interrupt, too few flash wait states)
  char text[kMaxLines][kLineText];
  Ticks at[kMaxLines];
};

// The workers' common state: the next run to take, and per engine the runs finished and the
// microseconds they took, for the estimate of the time left.
struct Shared {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::array<std::atomic<std::size_t>, 2> finished_by{};
  std::array<std::atomic<std::uint64_t>, 2> micros_by{};
};

std::size_t engine_slot(Engine engine) { return engine == Engine::Native ? 0 : 1; }

// The order runs are taken in: the engines mixed in proportion, so that the estimate of the time left
// sees both from the start.
std::vector<std::size_t> mixed_order(const std::vector<Run>& runs) {
  std::array<std::size_t, 2> total{}, seen{};
  for (const Run& run : runs) ++total[engine_slot(run.engine)];
  std::vector<std::pair<double, std::size_t>> keyed;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::size_t e = engine_slot(runs[i].engine);
    keyed.emplace_back(static_cast<double>(seen[e]++) / static_cast<double>(total[e]), i);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::size_t> order;
  for (const auto& [key, i] : keyed) order.push_back(i);
  return order;
}

// Seconds left for the runs not finished, at the mean time each engine's runs have taken so far (the
// other engine's where one has none yet), spread over `jobs` processes.
double seconds_left(const Shared& shared, const std::vector<Run>& runs, unsigned jobs) {
  std::array<std::size_t, 2> total{};
  for (const Run& run : runs) ++total[engine_slot(run.engine)];
  std::array<double, 2> mean{};
  for (std::size_t e = 0; e < 2; ++e) {
    const std::size_t done = shared.finished_by[e].load();
    mean[e] =
        done == 0 ? 0 : static_cast<double>(shared.micros_by[e].load()) / 1e6 / static_cast<double>(done);
  }
  double left = 0;
  for (std::size_t e = 0; e < 2; ++e) {
    const double each = mean[e] != 0 ? mean[e] : mean[1 - e];
    left += each * static_cast<double>(total[e] - shared.finished_by[e].load());
  }
  return left / jobs;
}

template <typename T>
T* shared_array(std::size_t count) {
  void* memory = mmap(nullptr, sizeof(T) * count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::runtime_error("cannot map shared memory");
  return new (memory) T[count]();
}

const apps::Program kProgram{"tempnode-campaign", false, ""};

apps::RunOptions options_of(const Run& run) {
  return apps::parse_run_options(kProgram, run.arguments, false);
}

// Runs one command line on a fresh board (in a process of its own: the native firmware's statics start
// from zero as on the chip).
void run_one(const Run& run, const emu::ElfImage* image, const std::string& image_path, bool reference,
             Outcome& out, Pulse* pulses = nullptr, std::size_t* pulse_count = nullptr) {
  const apps::RunOptions options = options_of(run);
  board::Scenario scenario = options.scenario;
  if (run.crystal_startup != 0) scenario.crystal_startup = run.crystal_startup;
  board::Board b(scenario);
  const unsigned lines = options.lines.value_or(kMaxLines);
  b.stop_after_lines(lines);
  // A reading takes at most about 4 s (a conversion that never ends: 50000 poll slots).
  b.stop_at(board::seconds(5 * lines + 2));
  b.on_serial_byte([&out](int usart, std::uint8_t byte, Ticks at) {
    if (usart != 3 || out.lines >= kMaxLines) return;
    char* text = out.text[out.lines];
    const std::size_t length = std::strlen(text);
    if (byte == '\n') {
      out.at[out.lines++] = at;
    } else if (byte != '\r' && length + 1 < kLineText) {
      text[length] = static_cast<char>(byte);
    }
  });
  if (pulses != nullptr) {
    board::OneWireBus& bus = b.parts().onewire.bus();
    auto state = std::make_shared<std::pair<Ticks, std::uint64_t>>(0, 0);  // last fall, resets + slots
    bus.on_level_change([&bus, state, pulses, pulse_count](Ticks at, bool high) {
      if (!high) state->first = at;
      const std::uint64_t seen = bus.resets() + bus.slots();
      if (seen == state->second || *pulse_count >= kMaxPulses) return;
      state->second = seen;
      pulses[(*pulse_count)++] = {state->first, false, bus.slots()};
    });
  }
  if (run.engine == Engine::Native) {
    out.fault = host::run_native(b, reference ? host::Execution::Reference : host::Execution::Fast).stop ==
                board::RunOutcome::Stop::Fault;
  } else {
    // With TEMPNODE_COVERAGE_DIR set (make coverage), the run leaves its coverage there.
    const std::unique_ptr<analysis::RunAnalysis> coverage =
        analysis::coverage_from_environment(image_path, *image, "campaign");
    emu::CoreOptions options;
    options.observer = coverage ? coverage->observer() : nullptr;
    if (reference) options.execution = emu::Execution::Reference;
    emu::CoreStats stats;
    out.fault = emu::run_image(b, *image, options, &stats).stop == board::RunOutcome::Stop::Fault;
    if (coverage) coverage->finish(stats.cycles, b.serial_lines(3));
  }
  out.finished = 1;
}

// Whether a reset or a slot: a pulse whose slot number did not move is a reset.
void mark_resets(Pulse* pulses, std::size_t count) {
  std::uint64_t slots = 0;
  for (std::size_t i = 0; i < count; ++i) {
    pulses[i].reset = pulses[i].slot == slots;
    slots = pulses[i].slot;
  }
}

// The temperatures in 1/16 degree that the sensors held between `from` and `to`.
struct Held {
  int low, high;
};
std::vector<Held> held(const board::Scenario& scenario, Ticks from, Ticks to) {
  std::vector<Held> result;
  for (const board::SensorSpec& s : scenario.sensors) {
    double lo = board::temperature_at(s.temperature, from), hi = lo;
    auto take = [&](Ticks t) {
      const double c = board::temperature_at(s.temperature, t);
      lo = std::min(lo, c);
      hi = std::max(hi, c);
    };
    take(to);
    for (const board::TemperaturePoint& p : s.temperature)
      if (p.at > from && p.at < to) take(p.at);
    result.push_back({board::quantise(lo), board::quantise(hi)});
  }
  return result;
}

struct Tally {
  std::uint64_t runs = 0, lines = 0, true_readings = 0, errors = 0, no_device = 0, wrong = 0, other = 0,
                missing = 0;
  void add(const Tally& t) {
    runs += t.runs;
    lines += t.lines;
    true_readings += t.true_readings;
    errors += t.errors;
    no_device += t.no_device;
    wrong += t.wrong;
    other += t.other;
    missing += t.missing;
  }
};

struct Judged {
  Tally tally;
  std::vector<std::string> wrong_lines;
};

Judged judge(const Run& run, const Outcome& out) {
  Judged j;
  j.tally.runs = 1;
  const apps::RunOptions options = options_of(run);
  const unsigned expected = options.lines.value_or(kMaxLines);
  if (!out.finished || out.fault) {
    j.tally.other += 1;
    j.wrong_lines.push_back(out.finished ? "(the firmware stopped)" : "(the run died)");
  }
  Ticks from = 0;
  for (unsigned k = 0; k < out.lines; ++k) {
    const std::string text(out.text[k], strnlen(out.text[k], kLineText));
    ++j.tally.lines;
    const Ticks to = out.at[k];
    if (text == "-1000.000") {
      ++j.tally.errors;
    } else if (text == "error") {
      ++j.tally.no_device;  // no presence at start-up: the firmware's one message
    } else {
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      const double sixteenths = value * 16;
      const long q = std::lround(sixteenths);
      bool explained = false;
      if (!text.empty() && end != nullptr && *end == '\0' && std::fabs(sixteenths - q) < 0.02) {
        for (const Held& h : held(options.scenario, from, to))
          explained = explained || (q >= h.low && q <= h.high);
      }
      if (explained) {
        ++j.tally.true_readings;
      } else {
        ++j.tally.wrong;
        j.wrong_lines.push_back(text);
      }
    }
    from = to;
  }
  if (out.lines < expected) j.tally.missing += expected - out.lines;
  return j;
}

std::string command_of(const Run& run, const std::string& image) {
  std::string command = run.engine == Engine::Native ? "build/release/apps/tempnode-native"
                                                     : "build/release/apps/tempnode-emu --image " + image;
  for (const std::string& a : run.arguments) command += " " + a;
  if (run.crystal_startup != 0)
    command +=
        "   (crystal start-up " + seconds_text(run.crystal_startup) + " s: no option, set on the scenario)";
  return command;
}

struct Args {
  unsigned jobs = 1;
  bool reduced = false;
  std::string out_dir = "build/campaign";
  std::string image;
  unsigned emu_every = 1;
  bool reference = false;  // --engine=reference: every run without the fast paths
};

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> std::string {
      const std::string prefix = std::string(name) + "=";
      if (arg.rfind(prefix, 0) != 0) return {};
      return arg.substr(prefix.size());
    };
    if (arg == "--reduced") {
      a.reduced = true;
    } else if (auto v = value("--jobs"); !v.empty()) {
      a.jobs = static_cast<unsigned>(std::stoul(v));
    } else if (auto v = value("--out"); !v.empty()) {
      a.out_dir = v;
    } else if (auto v = value("--image"); !v.empty()) {
      a.image = v;
    } else if (auto v = value("--emu-every"); !v.empty()) {
      a.emu_every = static_cast<unsigned>(std::stoul(v));
    } else if (arg == "--engine=reference" || arg == "--engine=fast") {
      a.reference = arg == "--engine=reference";
    } else {
      throw std::runtime_error(
          "unknown argument " + arg +
          " (--jobs=N --reduced --out=DIR --image=ELF --emu-every=N --engine=fast|reference)");
    }
  }
  if (a.jobs == 0) a.jobs = 1;
  if (a.emu_every == 0) a.emu_every = 1;
  if (a.image.empty()) throw std::runtime_error("--image=ELF is needed: the emulated sample runs it");
  return a;
}

// Runs `runs` in `jobs` processes, each run in a process of its own.
void run_all(const std::vector<Run>& runs, const emu::ElfImage& image, const std::string& image_path,
             bool reference, Outcome* outcomes, unsigned jobs, bool progress) {
  Shared* shared = shared_array<Shared>(1);
  const std::vector<std::size_t> order = mixed_order(runs);
  std::vector<pid_t> workers;
  for (unsigned w = 0; w < jobs; ++w) {
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      for (std::size_t k; (k = shared->next.fetch_add(1)) < runs.size();) {
        const std::size_t i = order[k];
        const auto began = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) {
          alarm(300);
          try {
            run_one(runs[i], &image, image_path, reference, outcomes[i]);
          } catch (const std::exception& e) {
            std::fprintf(stderr, "run %zu: %s\n", i, e.what());
          }
          _exit(0);
        }
        int status = 0;
        if (child > 0) waitpid(child, &status, 0);
        const std::size_t e = engine_slot(runs[i].engine);
        shared->micros_by[e].fetch_add(static_cast<std::uint64_t>(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count()));
        shared->finished_by[e].fetch_add(1);
        shared->finished.fetch_add(1);
      }
      _exit(0);
    }
    workers.push_back(pid);
  }
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t reported = 0;;) {
    int status = 0;
    bool all_done = true;
    for (pid_t& pid : workers) {
      if (pid != 0 && waitpid(pid, &status, WNOHANG) == pid) pid = 0;
      all_done = all_done && pid == 0;
    }
    if (all_done) break;
    const std::size_t done = shared->finished.load();
    if (progress && done >= reported + runs.size() / 20 + 1) {
      reported = done;
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(stderr, "  %zu of %zu runs, %.0f s, about %.0f s left\n", done, runs.size(), wall,
                   seconds_left(*shared, runs, jobs));
    }
    usleep(20000);
  }
}

std::string row_text(const std::string& name, const Tally& t) {
  char text[256];
  std::snprintf(text, sizeof text, "| %s | %llu | %llu | %llu | %llu | %llu | %llu |", name.c_str(),
                static_cast<unsigned long long>(t.runs), static_cast<unsigned long long>(t.lines),
                static_cast<unsigned long long>(t.true_readings), static_cast<unsigned long long>(t.errors),
                static_cast<unsigned long long>(t.no_device),
                static_cast<unsigned long long>(t.wrong + t.other));
  return text;
}

int main_of(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  const emu::ElfImage image = emu::ElfImage::load(args.image);
  std::system(("mkdir -p '" + args.out_dir + "'").c_str());
  const std::string ramp_file = args.out_dir + "/ramp.csv";
  {
    std::ofstream ramp(ramp_file);
    ramp << "0,-1\n0.5,1\n";  // across 0 degrees at 4 degrees a second: each reading sees it move
  }

  // A fault-free reference run tells where each phase of the first two readings lies.
  Run reference;
  reference.arguments = common_arguments(3);
  reference.arguments.push_back(temperatures(ramp_file)[4].sensor_arguments[0]);
  Outcome* ref_out = shared_array<Outcome>(1);
  Pulse* pulses = shared_array<Pulse>(kMaxPulses);
  std::size_t* pulse_count = shared_array<std::size_t>(1);
  if (const pid_t pid = fork(); pid == 0) {
    run_one(reference, nullptr, args.image, args.reference, *ref_out, pulses, pulse_count);
    _exit(0);
  } else {
    waitpid(pid, nullptr, 0);
  }
  mark_resets(pulses, *pulse_count);
  const std::vector<Pulse> pulse_list(pulses, pulses + *pulse_count);
  const std::vector<Ticks> line_times(ref_out->at, ref_out->at + ref_out->lines);
  const std::vector<Phase> phases = phases_of(pulse_list, line_times, 2);
  if (phases.empty()) throw std::runtime_error("the reference run showed no readings");

  Plan plan;
  plan.reduced = args.reduced;
  plan.emu_every = args.emu_every;
  const std::vector<Run> runs = build_runs(plan, phases, ramp_file);
  std::fprintf(stderr, "campaign: %zu runs on %u processes\n", runs.size(), args.jobs);
  Outcome* outcomes = shared_array<Outcome>(runs.size());
  const auto start = std::chrono::steady_clock::now();
  run_all(runs, image, args.image, args.reference, outcomes, args.jobs, !args.reduced);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Tables: per fault kind, per temperature, and the emulated sample; the CSV per kind, phase,
  // temperature and engine.
  std::map<std::string, Tally> by_kind, by_temperature, by_emulated;
  std::map<std::string, Tally> by_detail;
  std::vector<std::string> kinds_in_order;
  Tally single, crc_limit;
  std::vector<std::string> wrong;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    const Judged j = judge(run, outcomes[i]);
    const std::string kind = run.kind + (run.crc_limit ? " (CRC limit)" : "");
    if (!by_kind.count(kind) && run.engine == Engine::Native) kinds_in_order.push_back(kind);
    const std::string engine = run.engine == Engine::Native ? "native" : "emulated";
    by_detail[kind + "," + run.phase + "," + run.temperature + "," + engine].add(j.tally);
    if (run.engine == Engine::Native) {
      by_kind[kind].add(j.tally);
      if (!run.crc_limit) by_temperature[run.temperature].add(j.tally);
    } else {
      by_emulated[kind].add(j.tally);
    }
    (run.crc_limit ? crc_limit : single).add(j.tally);
    for (const std::string& line : j.wrong_lines)
      wrong.push_back((run.crc_limit ? "[CRC limit] " : "") + line + "  <-  " + command_of(run, args.image));
  }

  std::ostringstream table;
  table << "| fault (native) | runs | lines | true readings | -1000.000 lines | \"error\" lines | wrong "
           "values |\n"
        << "|---|---|---|---|---|---|---|\n";
  for (const std::string& kind : kinds_in_order) table << row_text(kind, by_kind[kind]) << "\n";
  table << "\n| temperature (native, single faults) | runs | lines | true readings | -1000.000 lines | "
           "\"error\" lines | wrong values |\n"
        << "|---|---|---|---|---|---|---|\n";
  for (const Temperature& t : temperatures(ramp_file))
    table << row_text(t.label, by_temperature[t.label]) << "\n";
  table << "\n| fault (emulated image, "
        << (args.emu_every == 1 ? std::string("every case") : "one run in " + std::to_string(args.emu_every))
        << ") | runs | lines | true readings | -1000.000 lines | \"error\" lines | wrong values |\n"
        << "|---|---|---|---|---|---|---|\n";
  for (const std::string& kind : kinds_in_order)
    if (by_emulated.count(kind)) table << row_text(kind, by_emulated[kind]) << "\n";
  table << "\n"
        << row_text("all single faults", single) << "\n"
        << row_text("at the CRC's limit", crc_limit) << "\n";
  char timing[128];
  std::snprintf(timing, sizeof timing, "\n%zu runs in %.0f s on %u processes\n", runs.size(), wall,
                args.jobs);
  table << timing;

  std::cout << table.str();
  if (!wrong.empty()) {
    std::cout << "\nwrong values and how to reproduce them:\n";
    for (const std::string& w : wrong) std::cout << "  " << w << "\n";
  }
  std::ofstream csv(args.out_dir + (args.reduced ? "/reduced.csv" : "/campaign.csv"));
  csv << "fault,phase,temperature,engine,runs,lines,true_readings,error_value_lines,error_message_lines,"
         "wrong_values,"
         "missing_lines\n";
  for (const auto& [key, t] : by_detail)
    csv << key << "," << t.runs << "," << t.lines << "," << t.true_readings << "," << t.errors << ","
        << t.no_device << "," << t.wrong + t.other << "," << t.missing << "\n";
  std::ofstream(args.out_dir + (args.reduced ? "/reduced.md" : "/campaign.md")) << table.str();
  // Every run's lines with the virtual time each ended at: the same whichever way the runs were made.
  std::ofstream lines(args.out_dir + "/lines.txt");
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    lines << "run " << i << ": " << (run.engine == Engine::Native ? "native" : "emulated") << ", " << run.kind
          << ", " << run.phase << ", " << run.temperature << (outcomes[i].fault ? ", fault" : "") << "\n";
    for (std::size_t l = 0; l < outcomes[i].lines; ++l)
      lines << "  " << outcomes[i].at[l] << " " << outcomes[i].text[l] << "\n";
  }
  return single.wrong + single.other == 0 ? 0 : 1;
}

}  // namespace
}  // namespace campaign

int main(int argc, char** argv) {
  try {
    return campaign::main_of(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tempnode-campaign: %s\n", e.what());
    return 2;
  }
}
