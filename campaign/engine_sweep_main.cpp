// tempnode-engine-sweep [--runs=N] [--first=K] [--seed=S] [--jobs=J] [--image=PATH]: the cases K to
// K + N - 1 of the engine sweep from seed S (campaign/engine_sweep.h), each made with the fast
// execution and the reference, in J processes. Prints each case that differs with the command line
// that makes it again, the cases where the fast execution took notably longer, and how many were
// compared. Each case runs in a process of its own, killed after 300 s: a case that hangs fails. Exit 0
// when every case gave the same both ways and the tick wait had a part in some of them; 1 otherwise (a
// sweep that compared nothing fails too); 2 for a bad option.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "campaign/engine_sweep.h"
#include "campaign/workers.h"
#include "common/text.h"

namespace {

constexpr std::uint64_t kMaxRuns = 1000000;
constexpr unsigned kMaxJobs = 64;
constexpr unsigned kCaseSeconds = 300;  // a case that takes longer is killed and fails

struct Arguments {
  std::uint64_t runs = 3000, first = 0, seed = 1;
  unsigned jobs = 1;
  std::string image = TEMPNODE_IMAGE;
};

// What became of one case, in memory shared with the sweep: its process fills in all but `ended_by`,
// the worker that waited for that process the signal that ended it, if one did.
struct Result {
  std::atomic<bool> done{false};
  bool differs = false;
  bool skipped = false;  // the tick wait skipped ticks in its fast run
  double fast = 0, reference = 0;
  char what[512] = {};  // the difference, or why the case could not run
  int ended_by = 0;
};

// A fast run this much slower than the reference (and by this much) is reported as a slow case.
constexpr double kSlowRatio = 1.25, kSlowSeconds = 0.02;

std::uint64_t number(const std::string& option, const std::string& text, std::uint64_t low,
                     std::uint64_t high) {
  try {
    return common::parse_whole_number(text, low, high, "a whole number");
  } catch (const common::InputError& e) {
    throw std::invalid_argument(option + ": " + e.what());
  }
}

std::string unknown(const std::string& arg) {
  return "unknown option '" + arg +
         "' (the options are --runs=N, --first=K, --seed=S, --jobs=J, --image=PATH)";
}

Arguments parse(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq), value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (eq == std::string::npos) {
      throw std::invalid_argument(unknown(arg));
    } else if (name == "--runs") {
      a.runs = number(name, value, 1, kMaxRuns);
    } else if (name == "--first") {
      a.first = number(name, value, 0, UINT64_MAX);
    } else if (name == "--seed") {
      a.seed = number(name, value, 0, UINT64_MAX);
    } else if (name == "--jobs") {
      a.jobs = static_cast<unsigned>(number(name, value, 1, kMaxJobs));
    } else if (name == "--image") {
      if (value.empty()) throw std::invalid_argument("--image: an empty path");
      a.image = value;
    } else {
      throw std::invalid_argument(unknown(arg));
    }
  }
  if (a.first > UINT64_MAX - (a.runs - 1))
    throw std::invalid_argument("--first: cases from " + std::to_string(a.first) +
                                " on run past the last one");
  return a;
}

// Case k, in this process.
void run_case(const emu::ElfImage& image, const Arguments& a, std::uint64_t k, Result& result) {
  try {
    const campaign::Compared c = campaign::compare_engines(image, a.image, a.seed, a.first + k);
    result.differs = !c.difference.empty();
    result.skipped = c.fast.skipped_ticks > 0;
    result.fast = c.fast.wall;
    result.reference = c.reference.wall;
    std::snprintf(result.what, sizeof result.what, "%s", c.difference.c_str());
  } catch (const std::exception& e) {
    result.differs = true;
    std::snprintf(result.what, sizeof result.what, "the case could not run: %s", e.what());
  }
  result.done = true;
}

// A worker: takes the next case not yet taken until none is left, each in a child process of its own
// that the alarm ends if the case hangs.
[[noreturn]] void work(const emu::ElfImage& image, const Arguments& a, std::atomic<std::uint64_t>& next,
                       Result* results) {
  const pid_t worker = getpid();
  for (std::uint64_t k; (k = next.fetch_add(1)) < a.runs;) {
    const pid_t child = fork();
    if (child == 0) {
      campaign::die_with_parent(worker);
      alarm(kCaseSeconds);
      run_case(image, a, k, results[k]);
      _exit(0);
    }
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFSIGNALED(status))
      results[k].ended_by = WTERMSIG(status);
  }
  _exit(0);
}

// Every case, by `jobs` processes.
Result* sweep(const emu::ElfImage& image, const Arguments& a) {
  Result* results = campaign::shared_array<Result>(a.runs);
  auto* next = campaign::shared_array<std::atomic<std::uint64_t>>(1);
  const pid_t sweeper = getpid();
  std::vector<pid_t> workers;
  for (unsigned w = 0; w < a.jobs; ++w) {
    const pid_t pid = fork();
    if (pid < 0) {
      for (const pid_t p : workers) kill(p, SIGKILL);
      throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
      campaign::die_with_parent(sweeper);
      work(image, a, *next, results);
    }
    workers.push_back(pid);
  }
  for (const pid_t pid : workers) waitpid(pid, nullptr, 0);
  return results;
}

// Why case k has no result: the signal that ended its process, if one did.
std::string unfinished(const Result& r) {
  if (r.ended_by == SIGALRM)
    return "its process was killed after " + std::to_string(kCaseSeconds) + " s, as a case that hangs";
  if (r.ended_by != 0)
    return "its process was killed by signal " + std::to_string(r.ended_by) + " (" + strsignal(r.ended_by) +
           ")";
  return "its process died";
}

}  // namespace

int main(int argc, char** argv) {
  Arguments a;
  try {
    a = parse(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "tempnode-engine-sweep: %s\n", e.what());
    return 2;
  }
  try {
    const emu::ElfImage image = emu::ElfImage::load(a.image);
    const Result* results = sweep(image, a);
    std::uint64_t compared = 0, differed = 0, skipped = 0;
    double fast = 0, reference = 0;
    for (std::uint64_t k = 0; k < a.runs; ++k) {
      const Result& r = results[k];
      const std::string again =
          campaign::reproducer(a.image, campaign::draw_engine_case(a.seed, a.first + k));
      if (!r.done) {
        ++differed;
        std::printf("case %llu did not finish: %s\n  %s\n", static_cast<unsigned long long>(a.first + k),
                    unfinished(r).c_str(), again.c_str());
        continue;
      }
      ++compared;
      skipped += r.skipped ? 1 : 0;
      fast += r.fast;
      reference += r.reference;
      if (r.differs) {
        ++differed;
        std::printf("case %llu: %s\n  %s\n  (and the same with --engine reference)\n",
                    static_cast<unsigned long long>(a.first + k), r.what, again.c_str());
      } else if (r.fast > kSlowRatio * r.reference && r.fast - r.reference > kSlowSeconds) {
        std::printf("case %llu slower on the fast execution: %.3f s against %.3f s\n  %s\n",
                    static_cast<unsigned long long>(a.first + k), r.fast, r.reference, again.c_str());
      }
    }
    std::printf(
        "engine sweep (seed %llu, %llu cases from %llu): %llu compared both ways, %llu differed; the tick "
        "wait skipped ticks in %llu; fast %.1f s, reference %.1f s in all\n",
        static_cast<unsigned long long>(a.seed), static_cast<unsigned long long>(a.runs),
        static_cast<unsigned long long>(a.first), static_cast<unsigned long long>(compared),
        static_cast<unsigned long long>(differed), static_cast<unsigned long long>(skipped), fast, reference);
    if (compared == 0 || skipped == 0) std::printf("engine sweep: nothing of the fast paths was compared\n");
    return differed == 0 && compared > 0 && skipped > 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tempnode-engine-sweep: %s\n", e.what());
    return 1;
  }
}
