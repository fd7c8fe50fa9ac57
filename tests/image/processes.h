// The processes a program under test leaves: copies of tempnode-emu kept for reverse execution must
// all be waited for while it runs and gone once it has ended.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace image_test {

struct Descendants {
  int alive = 0;    // running or sleeping
  int zombies = 0;  // ended and not waited for
};
// Every process below `pid`, as /proc has them now.
Descendants descendants_of(int pid);
// One of them that is running on a processor now, or 0.
int running_descendant(int pid);
// One of them named `name` (the kernel keeps 15 characters of it), or 0.
int descendant_named(int pid, const std::string& name);

// From now on the orphans of programs this process started come to it, so that none escapes strays().
void take_in_orphans();
// This process's children named `name` (the kernel keeps 15 characters of it) that no program it
// started and has not yet waited for accounts for (each waited for, if it has ended): what the
// programs that have ended left behind.
std::vector<int> strays(const std::string& name);
void started(int pid);
void waited_for(int pid);

// Waits (some seconds at most) until `ready` holds; whether it came to hold.
template <typename Check>
bool eventually(Check ready, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace image_test
