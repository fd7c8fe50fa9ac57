// A part of a campaign run on its own (--shard=K/N) and the parts put together (--merge): the part's
// record, shard.txt, says which campaign, firmware image and program made it and what each of its runs
// left; the merge refuses parts that do not make one whole campaign, naming the part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "campaign/options.h"
#include "campaign/run_one.h"
#include "campaign/runs.h"

namespace campaign {

inline constexpr const char* kShardRecord = "shard.txt";

// What makes two shards parts of the same campaign, as their records say it.
struct ShardIdentity {
  ShardPart part;
  std::vector<std::string> campaign;  // campaign_options(): the options that decide the runs
  std::size_t runs = 0;               // in the whole campaign
  std::string runs_digest;            // runs_digest(): every run's command line
  std::string program_digest;         // the tempnode-campaign that ran it (its native firmware, its judge)
  std::string image_digest;           // the image its emulated runs ran
  std::string image_path;             // as its --image named it: the reproducing commands name it
};

// A digest of the file's bytes; InputError when it cannot be read.
std::string file_digest(const std::string& path);
// The digest of this program's own executable.
std::string program_digest();
// A digest of every run's fault, place and command line, the ramp's path left out (the output folder's).
std::string runs_digest(const std::vector<Run>& runs, const std::string& ramp_file);

// The record of a shard: its identity, the processes and seconds it took, each of `counted`'s outcomes.
std::string shard_record(const ShardIdentity& identity, unsigned jobs, double seconds,
                         const std::vector<std::size_t>& counted, const Outcome* outcomes);

struct Shard {
  std::string dir;
  ShardIdentity identity;
  unsigned jobs = 0;
  double seconds = 0;
  std::vector<std::pair<std::size_t, Outcome>> outcomes;  // by run number, every run of its part
};

// DIR/shard.txt read back; std::runtime_error naming the file (and line) when it is missing, cut short or
// not a record, or lacks a run of its part.
Shard read_shard(const std::string& dir);

// The shards as parts of one campaign, each part once: std::runtime_error naming the folder of a shard
// of another campaign, image or program, a part given twice, or the first part missing.
void check_parts(const std::vector<Shard>& shards);

}  // namespace campaign
