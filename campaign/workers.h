// The campaign's runs spread over processes: each run in a child of its own (a crash or a hang ends that
// run alone), the outcomes in memory the processes share, and on stderr an estimate of the time left.
#pragma once

#include <sys/mman.h>

#include <cstddef>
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

// Runs `runs` in `jobs` processes, each run in a process of its own; run i leaves its outcome in
// outcomes[i] (shared memory). With `progress`, about every twentieth of the runs a line on stderr.
void run_all(const std::vector<Run>& runs, const emu::ElfImage& image, const std::string& image_path,
             bool reference, Outcome* outcomes, unsigned jobs, bool progress);

}  // namespace campaign
