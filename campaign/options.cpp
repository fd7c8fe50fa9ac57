/*
 * Turns the command line of tempnode-campaign into one Args value and back into option strings.
 * The parser reads the arguments from left to right, with small helpers that check each value and
 * put the option's name in the error. Only after the last argument does it check the rules between
 * options, so their order on the command line does not matter. A refusal is thrown as
 * std::runtime_error with a text meant for the user. The reverse direction writes just the
 * settings that shape the runs, in a fixed order.
 */
#include "campaign/options.h"

#include <optional>
#include <stdexcept>

#include "apps/option_values.h"
#include "common/text.h"

namespace campaign {

namespace {

constexpr unsigned kMaxJobs = 4096;
constexpr unsigned kMaxShards = 1000000;
constexpr std::uint64_t kMaxPairs = 1000000;  // every part holds every run in memory

// Accepts 1 to max, so a zero is refused for every option read through here. The cast loses
// nothing because max is itself an unsigned.
unsigned whole_number(const std::string& option, const std::string& text, unsigned max) {
  try {
    return static_cast<unsigned>(common::parse_whole_number(text, 1, max, "a whole number"));
  } catch (const common::InputError& e) {
    throw std::runtime_error(option + ": " + e.what());
  }
}

// "K/N": part K (from 1) of N.
ShardPart parse_shard(const std::string& text) {
  // The count is read first because it is the upper limit for the index: "3/8" gives count 8, then
  // index 3 within 1 to 8, while "9/8" and "0/8" are refused.
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos)
    throw std::runtime_error("--shard: " + common::quoted(text) + " is not K/N (part K of N, K from 1)");
  ShardPart part;
  part.count = whole_number("--shard", text.substr(slash + 1), kMaxShards);
  part.index = whole_number("--shard", text.substr(0, slash), part.count);
  return part;
}

// Kept apart from whole_number because a seed may be 0 and may use all 64 bits.
std::uint64_t seed_number(const std::string& text) {
  try {
    return common::parse_whole_number(text, 0, ~std::uint64_t{0}, "a whole number");
  } catch (const common::InputError& e) {
    throw std::runtime_error(std::string("--seed: ") + e.what());
  }
}

// Never returns an empty list, so parse_args can take a non-empty merge_dirs to mean that --merge
// was given. "a,b" gives "a", then from = 2 gives "b". "a," also reaches from = 2, the end of the
// text, where substr yields an empty name that is refused; an empty text is refused the same way.
std::vector<std::string> folder_list(const std::string& text) {
  std::vector<std::string> dirs;
  for (std::size_t from = 0;;) {
    const std::size_t comma = text.find(',', from);
    dirs.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (dirs.back().empty())
      throw std::runtime_error("--merge: an empty folder name in " + common::quoted(text));
    if (comma == std::string::npos) return dirs;
    from = comma + 1;
  }
}

}  // namespace

Args parse_args(const std::vector<std::string>& arguments) {
  Args a;
  // Optional so that --seed=0 can be told from no seed at all. When an option is repeated, the
  // last value wins.
  std::optional<std::uint64_t> seed;
  std::vector<std::string> not_for_merge;  // options that decide the runs: a merge takes its shards'
  for (const std::string& arg : arguments) {
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : arg.substr(equals + 1);
    // Tells "--jobs=" (an empty value, left to the number parser) from a bare "--jobs", which
    // matches no branch and ends as an unknown argument.
    const bool has_value = equals != std::string::npos;
    if (arg == "--help" || arg == "-h") {
      a.help = true;
    } else if (arg == "--reduced") {
      a.reduced = true;
      not_for_merge.push_back(name);
    } else if (name == "--jobs" && has_value) {
      a.jobs = whole_number(name, value, kMaxJobs);
    } else if (name == "--out" && has_value) {
      if (value.empty()) throw std::runtime_error("--out: an empty folder name");
      a.out_dir = value;
    } else if (name == "--image" && has_value) {
      a.image = value;
      not_for_merge.push_back(name);
    } else if (name == "--emu-every" && has_value) {
      a.emu_every = whole_number(name, value, 1u << 30);
      not_for_merge.push_back(name);
    } else if (name == "--engine" && has_value) {
      const std::optional<bool> reference = apps::reference_engine(value);
      // Tests whether the name was recognised, not which engine it is: "fast" gives an optional
      // that holds false and must pass.
      if (!reference)
        throw std::runtime_error("--engine: " + common::quoted(value) + " is neither fast nor reference");
      a.reference = *reference;
      not_for_merge.push_back(name);
    } else if (name == "--shard" && has_value) {
      a.shard = parse_shard(value);
      // Keeps --shard=1/1 distinct from no --shard.
      a.sharded = true;
      not_for_merge.push_back(name);
    } else if (name == "--pairs" && has_value) {
      // kMaxPairs is narrowed to unsigned in this call, so it must stay below 2^32.
      a.pairs = whole_number(name, value, kMaxPairs);
      not_for_merge.push_back(name);
    } else if (name == "--seed" && has_value) {
      seed = seed_number(value);
      not_for_merge.push_back(name);
    } else if (name == "--merge" && has_value) {
      a.merge_dirs = folder_list(value);
    } else {
      throw std::runtime_error("unknown argument " + common::quoted(arg) +
                               " (tempnode-campaign --help lists the options)");
    }
  }
  // Returns before the checks between options, so --help works without --image. An unknown or
  // malformed argument beside it has already thrown in the loop.
  if (a.help) return a;
  // Zero pairs can only mean that --pairs was not given, as whole_number refuses 0.
  if (a.pairs != 0 && !seed)
    throw std::runtime_error("--pairs=N needs --seed=S: the pairs are drawn from it");
  if (a.pairs == 0 && seed)
    throw std::runtime_error("--seed=S is for --pairs=N: the single faults are not drawn");
  a.seed = seed.value_or(0);
  if (!a.merge_dirs.empty()) {
    if (!not_for_merge.empty())
      throw std::runtime_error("--merge takes the campaign from its shards: " + not_for_merge.front() +
                               " is not for it");
  } else if (a.image.empty()) {
    // Also catches "--image=", which the loop lets through with an empty value.
    throw std::runtime_error("--image=ELF is needed: the emulated sample runs it");
  }
  return a;
}

// Skips the program's name; argc must be at least 1, or the range would start past its end.
Args parse_args(int argc, char** argv) { return parse_args(std::vector<std::string>(argv + 1, argv + argc)); }

std::vector<std::string> campaign_options(const Args& args) {
  std::vector<std::string> options;
  if (args.reduced) options.push_back("--reduced");
  options.push_back("--emu-every=" + std::to_string(args.emu_every));
  options.push_back(std::string("--engine=") + (args.reference ? "reference" : "fast"));
  // Left out when there are no pairs, because parse_args would refuse both --pairs=0 and a seed
  // without pairs. With 50 pairs from seed 7 the list ends in "--pairs=50", "--seed=7".
  if (args.pairs != 0) {
    options.push_back("--pairs=" + std::to_string(args.pairs));
    options.push_back("--seed=" + std::to_string(args.seed));
  }
  return options;
}

// The limits and defaults in this text are typed by hand: a change to kMaxPairs, for one, has to
// be repeated here.
std::string usage_text() {
  return R"(usage: tempnode-campaign --image=ELF [OPTION...]
       tempnode-campaign --merge=DIR1,DIR2,... [--out=DIR]
Single faults swept across whole readings of the firmware on the simulated board, every case natively
and on the emulated image; every line judged against the temperatures the sensor held. The tables go to
stdout and DIR/campaign.md (DIR/reduced.md with --reduced), a row per fault, phase, temperature and
engine to DIR/campaign.csv, every run's lines to DIR/lines.txt. Progress on stderr every 5 s.
Exit status: 0 no single fault gave a wrong value, 1 one did, 2 the campaign could not run, 130 / 143
SIGINT / SIGTERM stopped it: the runs done are in DIR/campaign.partial.md (and .csv, lines.partial.txt),
marked partial, and the last whole results stay as they were.

  --image=ELF             the firmware image the emulated runs use (needed, but not with --merge)
  --out=DIR               the results' folder, made if missing (default build/campaign)
  --jobs=N                processes to run the runs in (default 1)
  --reduced               the test suite's campaign: one fault per phase, a few of each other kind and the
                          commands that once went wrong, and ten resets (130 runs with --emu-every=20,
                          236 with every case also emulated, against 84556 for the whole campaign)
  --emu-every=N           one run in N also on the emulated image (default 1: every one)
  --engine=fast|reference every run with the fast paths (default) or without them
  --pairs=N --seed=S      two faults at once: N distinct pairs of the single-fault cases (at most 1000000),
                          each pair's two at one temperature, drawn from seed S (0 to 2^64-1) the same way
                          on every machine; each pair natively and, as --emu-every says, emulated, beside
                          its two single faults. Tables of the pairs by kind and of each pair that gave
                          what neither of its single faults did; DIR/pairs.csv one row per pair
  --shard=K/N             only part K of N of the runs (K from 1 to N; run i is in part i mod N + 1): the
                          part's tables as for a campaign, and DIR/shard.txt, its runs' record for --merge
  --merge=DIR1,DIR2,...   the shards' folders: writes the tables and files the whole campaign writes, run
                          on one machine; refuses shards of another campaign, image or program, and a
                          shard missing or given twice. Takes no other option but --out.
  --help                  this text
)";
}

}  // namespace campaign
