// tempnode-engine-sweep [--runs=N] [--first=K] [--seed=S] [--jobs=J] [--image=PATH]: the cases K to
// K + N - 1 of the engine sweep from seed S (campaign/engine_sweep.h), each made with the fast
// execution and the reference, in J processes. Prints each case that differs with the command line
// that makes it again, the cases where the fast execution took notably longer, and how many were
// compared. Exit 0 when every case gave the same both ways and the tick wait had a part in some of
// them; 1 otherwise (a sweep that compared nothing fails too); 2 for a bad option.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "campaign/engine_sweep.h"

namespace {

struct Arguments {
  std::uint64_t runs = 3000, first = 0, seed = 1;
  unsigned jobs = 1;
  std::string image = TEMPNODE_IMAGE;
};

// What a worker found of one case, in memory shared with the sweep.
struct Result {
  std::atomic<bool> done{false};
  bool differs = false;
  bool skipped = false;  // the tick wait skipped ticks in its fast run
  double fast = 0, reference = 0;
  char what[512] = {};  // the difference, or why the case could not run
};

// A fast run this much slower than the reference (and by this much) is reported as a slow case.
constexpr double kSlowRatio = 1.25, kSlowSeconds = 0.02;

std::uint64_t number(const std::string& text, const std::string& option) {
  try {
    std::size_t end = 0;
    const unsigned long long value = std::stoull(text, &end);
    if (end == text.size()) return value;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument(option + ": '" + text + "' is not a whole number");
}

Arguments parse(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq), value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (name == "--runs") {
      a.runs = number(value, name);
    } else if (name == "--first") {
      a.first = number(value, name);
    } else if (name == "--seed") {
      a.seed = number(value, name);
    } else if (name == "--jobs") {
      a.jobs = static_cast<unsigned>(std::clamp<std::uint64_t>(number(value, name), 1, 64));
    } else if (name == "--image" && !value.empty()) {
      a.image = value;
    } else {
      throw std::invalid_argument("unknown option '" + arg + "'");
    }
  }
  return a;
}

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

// Every case, by `jobs` processes that take the next one not yet taken.
Result* sweep(const emu::ElfImage& image, const Arguments& a) {
  const std::size_t bytes = sizeof(Result) * a.runs + sizeof(std::atomic<std::uint64_t>);
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::runtime_error("cannot map shared memory");
  Result* results = new (memory) Result[a.runs]();
  auto* next = new (results + a.runs) std::atomic<std::uint64_t>(0);
  std::vector<pid_t> workers;
  for (unsigned w = 0; w < a.jobs; ++w) {
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      for (std::uint64_t k; (k = next->fetch_add(1)) < a.runs;) run_case(image, a, k, results[k]);
      _exit(0);
    }
    workers.push_back(pid);
  }
  for (const pid_t pid : workers) waitpid(pid, nullptr, 0);
  return results;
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
        std::printf("case %llu did not finish (its process died): %s\n",
                    static_cast<unsigned long long>(a.first + k), again.c_str());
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
