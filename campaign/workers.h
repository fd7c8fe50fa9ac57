// The campaign's runs spread over processes: each run in a child of its own (a crash or a hang ends that
// run alone), the outcomes in memory the processes share, on stderr every few seconds the runs done, the
// rate and the time left; SIGINT or SIGTERM ends the runs at once, keeping those done.
#pragma once

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "campaign/run_one.h"
#include "campaign/runs.h"
#include "emu/elf_image.h"

namespace campaign {

// `count` zeroed objects in memory that the processes forked after share.
template <typename T>
T* shared_array(std::size_t count) {
  void* memory = mmap(nullptr, sizeof(T) * count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::runtime_error("cannot map shared memory");
  return new (memory) T[count]();
}

// In a child process: it dies with `parent`, the process that forked it (already gone: at once).
inline void die_with_parent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
}

// The runs to make and how.
struct Batch {
  const std::vector<Run>& runs;
  std::vector<std::size_t> selected;  // the numbers of the runs to make
  const emu::ElfImage& image;
  std::string image_path;
  bool reference = false;
  unsigned jobs = 1;
};

// Makes the batch's runs in `jobs` processes, each run in a process of its own: run i leaves its outcome
// in outcomes[i] and, once its process has ended, done[i] = 1 (shared memory). Returns 0 when every run
// was made; SIGINT or SIGTERM ends the runs under way and the rest unmade, and the signal's number is
// returned.
int run_all(const Batch& batch, Outcome* outcomes, std::uint8_t* done);

}  // namespace campaign
