#include "emu/gdb/timeline.h"

#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>

namespace emu::gdb {

namespace {

constexpr int kSlots = 48;
constexpr int kMaxPoints = 256;
constexpr std::size_t kReplyBytes = 96;
constexpr std::size_t kLogBytes = 4u << 20;
constexpr long kWaitNanoseconds = 100'000'000;  // how often a checkpoint looks for the supervisor

}  // namespace

struct Timeline::Shared {
  pid_t supervisor = 0;
  std::atomic<pid_t> active{0};
  struct Slot {
    pid_t pid = 0;  // 0: free
    std::uint64_t position = 0;
    sem_t wake;
  } slots[kSlots];
  bool has_history = false;
  std::uint64_t start = 0;     // the first checkpoint's position
  std::uint64_t frontier = 0;  // the furthest position reached...
  OutputMarks frontier_marks;  // ... and what had been given there
  // The errand and handover for the checkpoint woken.
  bool scan = false;
  std::uint64_t target = 0, before = 0;
  char reply[kReplyBytes] = {};
  bool acknowledging = true;
  int point_count = 0;
  Timeline::Point points[kMaxPoints] = {};
  // The debugger's writes in order: position (8 bytes), length (4), the packet.
  std::size_t log_used = 0;
  unsigned char log[kLogBytes];
};

Timeline Timeline::start(std::function<bool()> should_end) {
  void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED)
    throw std::runtime_error(std::string("reverse execution: ") + std::strerror(errno));
  Shared* shared = new (memory) Shared;
  for (Shared::Slot& slot : shared->slots) sem_init(&slot.wake, 1, 0);
  shared->supervisor = ::getpid();
  // Copies whose parent has ended come to this process, so that the last one's status is had here.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t worker = ::fork();
  if (worker < 0) throw std::runtime_error(std::string("reverse execution: fork: ") + std::strerror(errno));
  if (worker == 0) {
    shared->active = ::getpid();
    return Timeline(shared);
  }
  shared->active = worker;
  pid_t told = 0;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(-1, &status, WNOHANG);
    if (done > 0 && done == shared->active) {
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    if (done < 0 && errno == ECHILD) ::_exit(1);
    if (done > 0) continue;
    if (should_end() && told != shared->active) {
      told = shared->active;
      ::kill(told, SIGTERM);
    }
    ::usleep(5'000);
  }
}

std::optional<Timeline::Errand> Timeline::keep(std::uint64_t position, OutputMarks marks, bool always) {
  Shared& s = *shared_;
  if (!s.has_history || position >= s.frontier) {
    s.frontier = position;
    s.frontier_marks = marks;
  }
  int last = -1, free = -1;
  for (int i = 0; i < kSlots; ++i) {
    const Shared::Slot& slot = s.slots[i];
    if (slot.pid == 0 && free < 0) free = i;
    if (slot.pid != 0 && slot.position <= position && (last < 0 || slot.position > s.slots[last].position)) {
      last = i;
    }
  }
  if (!always && last >= 0 && position - s.slots[last].position < kSpacing) return std::nullopt;
  if (free < 0) free = thin_out();
  Shared::Slot& slot = s.slots[free];
  slot.position = position;
  std::fflush(nullptr);
  const pid_t copy = ::fork();
  if (copy < 0) return std::nullopt;  // no checkpoint here, nothing worse
  if (copy == 0) return wait_as_checkpoint(free);
  slot.pid = copy;
  if (!s.has_history) {
    s.has_history = true;
    s.start = position;
  }
  return std::nullopt;
}

std::optional<Timeline::Errand> Timeline::wait_as_checkpoint(int index) {
  Shared& s = *shared_;
  for (;;) {
    timespec until{};
    ::clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += kWaitNanoseconds;
    if (until.tv_nsec >= 1'000'000'000) {
      until.tv_sec += 1;
      until.tv_nsec -= 1'000'000'000;
    }
    if (sem_timedwait(&s.slots[index].wake, &until) == 0) break;
    if (::kill(s.supervisor, 0) != 0) ::_exit(0);
  }
  s.slots[index].pid = 0;  // woken: a checkpoint no more
  handover_.acknowledging = s.acknowledging;
  handover_.points.assign(s.points, s.points + s.point_count);
  handover_.frontier_marks = s.frontier_marks;
  return Errand{s.scan, s.target, std::string(s.reply), s.before};
}

std::optional<std::uint64_t> Timeline::start_position() const {
  if (!shared_->has_history) return std::nullopt;
  return shared_->start;
}

OutputMarks Timeline::frontier_marks() const { return shared_->frontier_marks; }

void Timeline::go_back(const Errand& errand, const Handover& handover, bool strictly) {
  Shared& s = *shared_;
  int chosen = -1;
  for (int i = 0; i < kSlots; ++i) {
    const Shared::Slot& slot = s.slots[i];
    const bool before = strictly ? slot.position < errand.target : slot.position <= errand.target;
    if (slot.pid != 0 && before && (chosen < 0 || slot.position > s.slots[chosen].position)) chosen = i;
  }
  // None before it (the server keeps to the history, so only if a copy has died): any there is.
  for (int i = 0; chosen < 0 && i < kSlots; ++i) {
    if (s.slots[i].pid != 0) chosen = i;
  }
  if (chosen < 0) ::_exit(1);
  s.scan = errand.scan;
  s.target = errand.target;
  s.before = errand.before;
  std::snprintf(s.reply, sizeof s.reply, "%s", errand.reply.c_str());
  s.acknowledging = handover.acknowledging;
  s.point_count = static_cast<int>(std::min<std::size_t>(handover.points.size(), kMaxPoints));
  std::copy_n(handover.points.begin(), s.point_count, s.points);
  std::fflush(nullptr);
  s.active = s.slots[chosen].pid;
  sem_post(&s.slots[chosen].wake);
  ::_exit(0);
}

bool Timeline::record(std::uint64_t position, const std::string& packet) {
  Shared& s = *shared_;
  if (!s.has_history) return false;
  const bool changes_history = position < s.frontier;
  if (changes_history) forget_after(position);
  if (s.log_used + 12 + packet.size() > kLogBytes) {
    clear();  // too many writes to keep: the history begins anew at the next stop
    return changes_history;
  }
  std::memcpy(s.log + s.log_used, &position, 8);
  const std::uint32_t length = static_cast<std::uint32_t>(packet.size());
  std::memcpy(s.log + s.log_used + 8, &length, 4);
  std::memcpy(s.log + s.log_used + 12, packet.data(), packet.size());
  s.log_used += 12 + packet.size();
  return changes_history;
}

std::vector<Timeline::Record> Timeline::records(std::uint64_t from, std::uint64_t to) const {
  std::vector<Record> found;
  const Shared& s = *shared_;
  for (std::size_t at = 0; at < s.log_used;) {
    std::uint64_t position = 0;
    std::uint32_t length = 0;
    std::memcpy(&position, s.log + at, 8);
    std::memcpy(&length, s.log + at + 8, 4);
    if (position >= from && position <= to) {
      found.push_back({position, std::string(reinterpret_cast<const char*>(s.log + at + 12), length)});
    }
    at += 12 + length;
  }
  return found;
}

void Timeline::forget_after(std::uint64_t position) {
  Shared& s = *shared_;
  for (int i = 0; i < kSlots; ++i) {
    if (s.slots[i].pid != 0 && s.slots[i].position > position) drop(i);
  }
  std::size_t kept = 0;
  for (std::size_t at = 0; at < s.log_used;) {
    std::uint64_t at_position = 0;
    std::uint32_t length = 0;
    std::memcpy(&at_position, s.log + at, 8);
    std::memcpy(&length, s.log + at + 8, 4);
    if (at_position > position) break;
    at += 12 + length;
    kept = at;
  }
  s.log_used = kept;
  s.frontier = position;
}

// All slots taken: the checkpoint nearest the one before it goes (never the history's first), so
// that they thin out towards the past; its slot is returned.
int Timeline::thin_out() {
  Shared& s = *shared_;
  int nearest = -1;
  std::uint64_t nearest_gap = ~0ull;
  for (int i = 0; i < kSlots; ++i) {
    if (s.slots[i].position == s.start) continue;
    std::uint64_t before = 0;
    for (const Shared::Slot& other : s.slots) {
      if (other.position < s.slots[i].position) before = std::max(before, other.position);
    }
    if (s.slots[i].position - before < nearest_gap) {
      nearest_gap = s.slots[i].position - before;
      nearest = i;
    }
  }
  drop(nearest);
  return nearest;
}

void Timeline::drop(int index) {
  Shared::Slot& slot = shared_->slots[index];
  if (slot.pid != 0) ::kill(slot.pid, SIGKILL);
  slot.pid = 0;
}

void Timeline::clear() {
  for (int i = 0; i < kSlots; ++i) drop(i);
  shared_->has_history = false;
  shared_->log_used = 0;
  shared_->frontier = 0;
}

}  // namespace emu::gdb
