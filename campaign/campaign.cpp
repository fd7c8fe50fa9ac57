// tempnode-campaign: single faults swept across whole readings of the firmware on the simulated board,
// every case natively and on the emulated image (or, with --emu-every=N, one in N there); every line
// judged against the temperatures the sensor held while it was read.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "campaign/options.h"
#include "campaign/run_one.h"
#include "campaign/runs.h"
#include "campaign/tables.h"
#include "campaign/workers.h"
#include "emu/elf_image.h"

namespace campaign {
namespace {

// A fault-free run tells where each phase of the first two readings lies.
std::vector<Phase> reference_phases(const Args& args, const std::string& ramp_file) {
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
  const std::vector<board::Ticks> line_times(ref_out->at, ref_out->at + ref_out->lines);
  std::vector<Phase> phases = phases_of(pulse_list, line_times, 2);
  if (phases.empty()) throw std::runtime_error("the reference run showed no readings");
  return phases;
}

int main_of(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  const emu::ElfImage image = emu::ElfImage::load(args.image);
  make_output_folder(args.out_dir);
  const std::string ramp_file = args.out_dir + "/ramp.csv";
  write_output(ramp_file,
               "0,-1\n0.5,1\n");  // across 0 degrees at 4 degrees a second: each reading sees it move

  Plan plan;
  plan.reduced = args.reduced;
  plan.emu_every = args.emu_every;
  const std::vector<Run> runs = build_runs(plan, reference_phases(args, ramp_file), ramp_file);
  std::fprintf(stderr, "campaign: %zu runs on %u processes\n", runs.size(), args.jobs);
  Outcome* outcomes = shared_array<Outcome>(runs.size());
  const auto start = std::chrono::steady_clock::now();
  run_all(runs, image, args.image, args.reference, outcomes, args.jobs, !args.reduced);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Tally single = write_results(runs, outcomes, args, ramp_file, wall);
  return single.wrong + single.other == 0 ? 0 : 1;
}

}  // namespace
}  // namespace campaign

int main(int argc, char** argv) {
  try {
    return campaign::main_of(argc, argv);
  } catch (const std::exception& e) {
    apps::say(campaign::kCampaign, e.what());
    return 2;
  }
}
