// The campaign's own command line: how many processes, which runs, where the results go, the image of
// the emulated sample and the engine; a part of the runs (--shard) or the parts put together (--merge).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apps/program.h"

namespace campaign {

// The campaign as a program: its name in messages; its runs' command lines are read as a native
// program's (no --image).
inline const apps::Program kCampaign{"tempnode-campaign", false, ""};

// Part `index` (from 1) of `count`: the runs whose number leaves index - 1 divided by count.
struct ShardPart {
  unsigned index = 1, count = 1;
  bool whole() const { return count == 1; }
  bool has(std::size_t run) const { return run % count == index - 1; }
};

struct Args {
  bool help = false;
  unsigned jobs = 1;
  bool reduced = false;
  std::string out_dir = "build/campaign";
  std::string image;
  unsigned emu_every = 1;
  bool reference = false;  // --engine=reference: every run without the fast paths
  bool sharded = false;    // --shard given: the part's record is left for --merge
  ShardPart shard;
  std::vector<std::string> merge_dirs;  // --merge: the shards' folders
  std::uint64_t pairs = 0;              // --pairs: pairs of two faults at once to draw (0: single faults)
  std::uint64_t seed = 0;               // --seed: what they are drawn from
};

// std::runtime_error naming the option for an argument it does not know, a bad value, a missing
// --image, and an option that --merge does not take (the campaign is the shards').
Args parse_args(int argc, char** argv);
Args parse_args(const std::vector<std::string>& arguments);

// The options that decide which runs a campaign makes: "--reduced --emu-every=20 --engine=fast", with
// "--pairs=N --seed=S" for pairs.
// parse_args reads them back.
std::vector<std::string> campaign_options(const Args& args);

// The text of --help.
std::string usage_text();

}  // namespace campaign
