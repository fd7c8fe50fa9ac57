#include "campaign/workers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

namespace campaign {

namespace {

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

}  // namespace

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

}  // namespace campaign
