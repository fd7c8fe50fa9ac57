#include "campaign/workers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <utility>

namespace campaign {

namespace {

constexpr double kProgressEvery = 5;  // seconds between progress lines

// The workers' common state: the next run to take, and per engine the runs finished and the
// microseconds they took, for the estimate of the time left.
struct Shared {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::array<std::atomic<std::size_t>, 2> finished_by{};
  std::array<std::atomic<std::uint64_t>, 2> micros_by{};
};

std::size_t engine_slot(Engine engine) { return engine == Engine::Native ? 0 : 1; }

volatile std::sig_atomic_t stop_signal = 0;
extern "C" void on_campaign_stop(int signal) { stop_signal = signal; }

// SIGINT and SIGTERM recorded while the runs go, as they were after.
class StopSignals {
 public:
  StopSignals() {
    stop_signal = 0;
    struct sigaction action {};
    action.sa_handler = on_campaign_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &interrupt_);
    sigaction(SIGTERM, &action, &terminate_);
  }
  ~StopSignals() {
    sigaction(SIGINT, &interrupt_, nullptr);
    sigaction(SIGTERM, &terminate_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction interrupt_ {
  }, terminate_{};
};

// In a child: dies with its parent (a worker killed, the campaign killed), and leaves SIGINT and SIGTERM
// (which a terminal sends the whole group) to the campaign, which ends the runs itself.
void follow_parent(pid_t parent) {
  die_with_parent(parent);
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
}

// Seconds left for the runs not finished, at the mean time each engine's runs have taken so far (the
// other engine's where one has none yet), spread over `jobs` processes.
double seconds_left(const Shared& shared, const std::array<std::size_t, 2>& total, unsigned jobs) {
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

void print_progress(const Shared& shared, const std::array<std::size_t, 2>& total, unsigned jobs,
                    double wall) {
  const std::size_t done = shared.finished.load();
  std::fprintf(stderr, "  %zu of %zu runs, %.0f s, %.1f runs/s, about %.0f s left\n", done,
               total[0] + total[1], wall, static_cast<double>(done) / wall,
               seconds_left(shared, total, jobs));
}

// The order runs are taken in: the engines mixed in proportion, so that the estimate of the time left
// sees both from the start.
std::vector<std::size_t> mixed_order(const std::vector<Run>& runs, const std::vector<std::size_t>& selected) {
  std::array<std::size_t, 2> total{}, seen{};
  for (const std::size_t i : selected) ++total[engine_slot(runs[i].engine)];
  std::vector<std::pair<double, std::size_t>> keyed;
  for (const std::size_t i : selected) {
    const std::size_t e = engine_slot(runs[i].engine);
    keyed.emplace_back(static_cast<double>(seen[e]++) / static_cast<double>(total[e]), i);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::size_t> order;
  for (const auto& [key, i] : keyed) order.push_back(i);
  return order;
}

// A worker: takes the next run until none is left, each in a child process of its own.
[[noreturn]] void work(const Batch& batch, const std::vector<std::size_t>& order, Shared& shared,
                       Outcome* outcomes, std::uint8_t* done) {
  const pid_t worker = getpid();
  for (std::size_t k; (k = shared.next.fetch_add(1)) < order.size();) {
    const std::size_t i = order[k];
    const auto began = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
      follow_parent(worker);
      alarm(300);
      try {
        run_one(batch.runs[i], &batch.image, batch.image_path, batch.reference, outcomes[i]);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "run %zu: %s\n", i, e.what());
      }
      _exit(0);
    }
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    done[i] = 1;
    const std::size_t e = engine_slot(batch.runs[i].engine);
    shared.micros_by[e].fetch_add(static_cast<std::uint64_t>(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count()));
    shared.finished_by[e].fetch_add(1);
    shared.finished.fetch_add(1);
  }
  _exit(0);
}

}  // namespace

int run_all(const Batch& batch, Outcome* outcomes, std::uint8_t* done) {
  Shared* shared = shared_array<Shared>(1);
  const std::vector<std::size_t> order = mixed_order(batch.runs, batch.selected);
  std::array<std::size_t, 2> total{};
  for (const std::size_t i : order) ++total[engine_slot(batch.runs[i].engine)];
  const StopSignals signals;
  const pid_t campaign = getpid();
  std::vector<pid_t> workers;
  for (unsigned w = 0; w < batch.jobs && stop_signal == 0; ++w) {
    const pid_t pid = fork();
    if (pid < 0) {
      for (const pid_t p : workers) kill(p, SIGKILL);
      throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
      follow_parent(campaign);
      work(batch, order, *shared, outcomes, done);
    }
    workers.push_back(pid);
  }
  const auto start = std::chrono::steady_clock::now();
  double reported = 0;
  for (std::size_t running = workers.size(); running > 0;) {
    if (stop_signal != 0)
      for (const pid_t pid : workers)
        if (pid != 0) kill(pid, SIGKILL);  // and with it the run it made
    for (pid_t& pid : workers) {
      if (pid != 0 && waitpid(pid, nullptr, stop_signal != 0 ? 0 : WNOHANG) == pid) {
        pid = 0;
        --running;
      }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (running > 0 && stop_signal == 0 && wall >= reported + kProgressEvery) {
      reported = wall;
      print_progress(*shared, total, batch.jobs, wall);
    }
    usleep(20000);
  }
  munmap(shared, sizeof(Shared));
  return stop_signal;
}

}  // namespace campaign
