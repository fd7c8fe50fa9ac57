// tempnode-campaign: single faults swept across whole readings of the firmware on the simulated board,
// every case natively and on the emulated image (or, with --emu-every=N, one in N there); every line
// judged against the temperatures the sensor held while it was read; or (--pairs) a sample of the pairs
// of those faults made at once. A part of the runs can be made on its own (--shard) and the parts put
// together (--merge) into what one whole run gives.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "campaign/options.h"
#include "campaign/pairs.h"
#include "campaign/reset_runs.h"
#include "campaign/run_one.h"
#include "campaign/runs.h"
#include "campaign/shards.h"
#include "campaign/tables.h"
#include "campaign/workers.h"
#include "emu/elf_image.h"

namespace campaign {
namespace {

// A fault-free run tells where each phase of the first two readings lies: natively for the runs made on
// both engines, on the image for the resets, which only it runs (the two engines' pauses differ).
std::vector<Phase> reference_phases(const Args& args, const std::string& ramp_file,
                                    const emu::ElfImage* image = nullptr) {
  Run reference;
  if (image != nullptr) reference.engine = Engine::Emulated;
  reference.arguments = common_arguments(3);
  reference.arguments.push_back(temperatures(ramp_file)[4].sensor_arguments[0]);
  Outcome* ref_out = shared_array<Outcome>(1);
  Pulse* pulses = shared_array<Pulse>(kMaxPulses);
  std::size_t* pulse_count = shared_array<std::size_t>(1);
  if (const pid_t pid = fork(); pid == 0) {
    run_one(reference, image, args.image, args.reference, *ref_out, pulses, pulse_count);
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

// The campaign's runs, with the ramp they read from the output folder; with --pairs, the pairs drawn and
// their single faults.
struct Campaign {
  std::string ramp_file;
  std::vector<Run> runs;
  PairPlan pairs;
};

Campaign prepare(const Args& args, const emu::ElfImage& image) {
  make_output_folder(args.out_dir);
  Campaign c;
  c.ramp_file = args.out_dir + "/ramp.csv";
  write_output(c.ramp_file,
               "0,-1\n0.5,1\n");  // across 0 degrees at 4 degrees a second: each reading sees it move
  Plan plan;
  plan.reduced = args.reduced;
  plan.emu_every = args.emu_every;
  c.runs = build_runs(plan, reference_phases(args, c.ramp_file), c.ramp_file);
  if (args.pairs != 0) {  // two faults at once, drawn from the single faults (none of them resets)
    c.pairs = plan_pairs(c.runs, c.ramp_file, args.pairs, args.seed, args.emu_every);
    c.runs = std::move(c.pairs.runs);
  } else {
    const std::vector<Run> resets =
        reset_runs(plan, reference_phases(args, c.ramp_file, &image), c.ramp_file);
    c.runs.insert(c.runs.end(), resets.begin(), resets.end());
  }
  return c;
}

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
  char text[256];
  va_list values;
  va_start(values, format);
  std::vsnprintf(text, sizeof text, format, values);
  va_end(values);
  return text;
}

// A whole run leaves no partial results of an earlier one that was stopped.
void remove_partial_results(const Args& args) {
  const std::string name = args.out_dir + (args.reduced ? "/reduced" : "/campaign") + ".partial";
  for (const std::string& path : {name + ".md", name + ".csv", args.out_dir + "/lines.partial.txt",
                                  args.out_dir + "/pairs.partial.csv"})
    std::filesystem::remove(path);
}

int verdict(const Tally& single) { return single.wrong + single.other == 0 ? 0 : 1; }

// With --pairs, the pairs' own tables after the totals, and a row per pair in DIR/pairs.csv.
void add_pairs(const Campaign& c, const Outcome* outcomes, const Args& args, Report& report) {
  if (args.pairs == 0) return;
  report.totals_name = "all runs: the pairs and their single faults";
  PairTexts texts = pair_texts(c.pairs, c.runs, outcomes, report.counted, args.image);
  report.appendix = std::move(texts.tables);
  write_output(args.out_dir + (report.partial ? "/pairs.partial.csv" : "/pairs.csv"), texts.csv);
}

// The campaign, or with --shard the part of it, in this process's workers.
int run_campaign(const Args& args) {
  const emu::ElfImage image = emu::ElfImage::load(args.image);
  const Campaign c = prepare(args, image);
  std::vector<std::size_t> selected;
  for (std::size_t i = 0; i < c.runs.size(); ++i)
    if (args.shard.has(i)) selected.push_back(i);
  if (args.sharded) std::fprintf(stderr, "campaign: part %u of %u, ", args.shard.index, args.shard.count);
  std::fprintf(stderr, "%s%zu runs on %u processes\n", args.sharded ? "" : "campaign: ", selected.size(),
               args.jobs);
  Outcome* outcomes = shared_array<Outcome>(c.runs.size());
  std::uint8_t* done = shared_array<std::uint8_t>(c.runs.size());
  const auto start = std::chrono::steady_clock::now();
  const int signal =
      run_all({c.runs, selected, image, args.image, args.reference, args.jobs}, outcomes, done);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  Report report;
  std::copy_if(selected.begin(), selected.end(), std::back_inserter(report.counted),
               [&](std::size_t i) { return done[i] != 0; });
  if (signal != 0) {
    report.partial = true;
    report.title =
        formatted("**Partial:** SIG%s stopped the campaign; the tables count the %zu of its %zu runs made.",
                  sigabbrev_np(signal), report.counted.size(), selected.size());
    report.timing = formatted("%zu of %zu runs in %.0f s on %u processes", report.counted.size(),
                              selected.size(), wall, args.jobs);
  } else {
    if (args.sharded)
      report.title = formatted(
          "Part %u of %u: %zu of the campaign's %zu runs (tempnode-campaign --merge puts the parts "
          "together).",
          args.shard.index, args.shard.count, selected.size(), c.runs.size());
    report.timing = formatted("%zu runs in %.0f s on %u processes", selected.size(), wall, args.jobs);
  }
  add_pairs(c, outcomes, args, report);
  const Tally single = write_results(c.runs, outcomes, args, report);
  if (signal != 0) return 128 + signal;
  if (args.sharded) {
    const ShardIdentity identity{
        args.shard,       campaign_options(args),  c.runs.size(), runs_digest(c.runs, c.ramp_file),
        program_digest(), file_digest(args.image), args.image};
    write_output(args.out_dir + "/" + kShardRecord,
                 shard_record(identity, args.jobs, wall, selected, outcomes));
  }
  remove_partial_results(args);
  return verdict(single);
}

// The shards' runs put together: the tables and files of the whole campaign.
int merge(const Args& args) {
  std::vector<Shard> shards;
  for (const std::string& dir : args.merge_dirs) shards.push_back(read_shard(dir));
  check_parts(shards);
  const ShardIdentity& identity = shards.front().identity;
  if (const std::string own = program_digest(); identity.program_digest != own)
    throw std::runtime_error("the shards were made by another build of tempnode-campaign (program " +
                             identity.program_digest + ", this one " + own + "): merge them with theirs");
  std::vector<std::string> options = identity.campaign;
  options.push_back("--image=" + identity.image_path);
  options.push_back("--out=" + args.out_dir);
  Args whole = parse_args(options);  // refuses a record's options that are not the campaign's
  if (campaign_options(whole) != identity.campaign)
    throw std::runtime_error(shards.front().dir +
                             ": its campaign line holds more than the options that decide the runs");
  // The resets' rows are placed by a run on the image the parts ran.
  if (file_digest(identity.image_path) != identity.image_digest)
    throw std::runtime_error(
        "the image " + identity.image_path +
        " is not the one the parts ran: the merge places the resets' rows by a run on it");
  const Campaign c = prepare(whole, emu::ElfImage::load(identity.image_path));
  if (c.runs.size() != identity.runs || runs_digest(c.runs, c.ramp_file) != identity.runs_digest)
    throw std::runtime_error(shards.front().dir + ": other runs than this program makes of its campaign");
  std::vector<Outcome> outcomes(c.runs.size());
  Report report;
  double longest = 0;
  for (const Shard& shard : shards) {
    for (const auto& [number, outcome] : shard.outcomes) outcomes[number] = outcome;
    longest = std::max(longest, shard.seconds);
    whole.jobs = std::max(whole.jobs, shard.jobs);
  }
  for (std::size_t i = 0; i < c.runs.size(); ++i) report.counted.push_back(i);
  report.timing = formatted("%zu runs in %zu parts, the longest %.0f s on %u processes", c.runs.size(),
                            shards.size(), longest, whole.jobs);
  add_pairs(c, outcomes.data(), whole, report);
  const Tally single = write_results(c.runs, outcomes.data(), whole, report);
  remove_partial_results(whole);
  return verdict(single);
}

int main_of(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  if (args.help) {
    std::cout << usage_text();
    return 0;
  }
  return args.merge_dirs.empty() ? run_campaign(args) : merge(args);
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
