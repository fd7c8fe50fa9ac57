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
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>
#include <utility>

namespace emu::gdb {

namespace {

constexpr int kSlots = 48;
constexpr std::size_t kReplyBytes = 96;
constexpr std::size_t kLogBytes = 4u << 20;
constexpr std::size_t kTypedBytes = 1u << 20;
constexpr long kWaitNanoseconds = 100'000'000;  // how often a checkpoint looks for the supervisor
constexpr useconds_t kSupervisorPollMicroseconds = 2'000;

}  // namespace

struct Timeline::Shared {
  pid_t supervisor = 0;
  std::atomic<pid_t> active{0};
  std::atomic<int> end_signal{0};  // the signal that asked the program to end, passed on to each copy
  struct Slot {
    std::atomic<pid_t> pid{0};  // 0: free
    std::uint64_t position = 0;
    sem_t wake;
  } slots[kSlots];
  bool has_history = false;
  std::uint64_t start = 0;     // the first checkpoint's position
  std::uint64_t frontier = 0;  // the furthest position reached...
  OutputMarks frontier_marks;  // ... and what had been given there
  // The errand and handover for the checkpoint woken.
  bool scan = false, through = false;
  std::uint64_t target = 0, before = 0;
  char reply[kReplyBytes] = {};
  bool acknowledging = true;
  int point_count = 0;
  Timeline::Point points[kMaxPoints] = {};
  // The debugger's writes in order: position (8 bytes), length (4), the packet.
  std::size_t log_used = 0;
  unsigned char log[kLogBytes];
  // What was typed at the ticks that had any, in order: tick (8 bytes), length (4), the bytes; and
  // the last tick kept.
  bool typed_kept = false;
  std::uint64_t typed_until = 0;
  std::size_t typed_used = 0;
  unsigned char typed[kTypedBytes];
};

namespace {

// Entries of a log: a key (8 bytes), a length (4), the bytes.
void append(unsigned char* log, std::size_t& used, std::uint64_t key, std::string_view bytes) {
  const std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
  std::memcpy(log + used, &key, 8);
  std::memcpy(log + used + 8, &length, 4);
  std::memcpy(log + used + 12, bytes.data(), bytes.size());
  used += 12 + bytes.size();
}
template <typename Visit>  // visit(key, bytes, offset) false: stop
void each_entry(const unsigned char* log, std::size_t used, Visit visit) {
  for (std::size_t at = 0; at < used;) {
    std::uint64_t key = 0;
    std::uint32_t length = 0;
    std::memcpy(&key, log + at, 8);
    std::memcpy(&length, log + at + 8, 4);
    if (!visit(key, std::string_view(reinterpret_cast<const char*>(log + at + 12), length), at)) return;
    at += 12 + length;
  }
}
// Up to the first entry whose key is past `key`.
std::size_t kept_through(const unsigned char* log, std::size_t used, std::uint64_t key) {
  std::size_t kept = used;
  each_entry(log, used, [&](std::uint64_t k, std::string_view, std::size_t at) {
    if (k <= key) return true;
    kept = at;
    return false;
  });
  return kept;
}

}  // namespace

namespace {

// The copies that have ended among this process's children, waited for; their slots (if a copy died
// as a checkpoint) are freed. Returns the status of `watched` if it was one of them.
std::optional<int> reap(Timeline::Shared& s, pid_t watched);

int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

Timeline Timeline::start(std::function<int()> end_signal) {
  void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED)
    throw std::runtime_error(std::string("no memory for its history: ") + std::strerror(errno));
  Shared* shared = new (memory) Shared;
  for (Shared::Slot& slot : shared->slots) sem_init(&slot.wake, 1, 0);
  shared->supervisor = ::getpid();
  // Copies whose parent has ended come to this process, which waits for every one of them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t worker = ::fork();
  if (worker < 0)
    throw std::runtime_error(std::string("no process to keep the history in (fork: ") + std::strerror(errno) +
                             ")");
  if (worker == 0) {
    shared->active = ::getpid();
    return Timeline(shared);
  }
  shared->active = worker;
  supervise(*shared, std::move(end_signal));
}

// Until the copy that runs ends (normally or not); then no copy is left, and this process exits with
// that one's status. An end request goes on to whichever copy runs, and to every one woken later.
void Timeline::supervise(Shared& s, const std::function<int()>& end_signal) {
  pid_t told = 0;
  std::optional<int> status;
  while (!status) {
    status = reap(s, s.active);
    if (const int signal = end_signal(); signal != 0 && !status) {
      s.end_signal = signal;
      if (const pid_t active = s.active; told != active && ::kill(active, signal) == 0) told = active;
    }
    if (!status) ::usleep(kSupervisorPollMicroseconds);
  }
  end_copies(s);
  ::_exit(*status);
}

// Every checkpoint killed and waited for: those that are this process's children now, and those whose
// parent (the copy that made them) ends with them and hands them on. A copy this process cannot see
// ends by itself once it finds the supervisor gone.
void Timeline::end_copies(Shared& s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    for (Shared::Slot& slot : s.slots) {
      if (const pid_t pid = slot.pid; pid != 0) ::kill(pid, SIGKILL);
    }
    ::usleep(1'000);
    reap(s, 0);
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
  }
}

namespace {

std::optional<int> reap(Timeline::Shared& s, pid_t watched) {
  std::optional<int> found;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(-1, &status, WNOHANG);
    if (done < 0 && errno == ECHILD && watched != 0 && !found) return 1;  // no copy left at all
    if (done <= 0) return found;
    for (Timeline::Shared::Slot& slot : s.slots) {
      pid_t expected = done;
      slot.pid.compare_exchange_strong(expected, 0);
    }
    if (done == watched) found = exit_status(status);
  }
}

}  // namespace

std::optional<Timeline::Errand> Timeline::keep(std::uint64_t position, OutputMarks marks, bool always) {
  Shared& s = *shared_;
  reap(s, 0);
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
  const pid_t parent = ::getpid();
  const pid_t copy = ::fork();
  if (copy < 0) {  // no checkpoint here, nothing worse
    if (!refusing_) refusal_ = std::string("fork: ") + std::strerror(errno);
    refusing_ = true;
    return std::nullopt;
  }
  refusing_ = false;
  if (copy == 0) {
    slot.pid = ::getpid();  // known at once, whatever becomes of the process that made it
    return wait_as_checkpoint(free, parent);
  }
  slot.pid = copy;
  if (!s.has_history) {
    s.has_history = true;
    s.start = position;
  }
  return std::nullopt;
}

// Until woken; a checkpoint whose supervisor has gone (killed without its chance to end the copies)
// ends too. Woken as the program is ending, it ends the run at once, as the copy that woke it would
// have.
std::optional<Timeline::Errand> Timeline::wait_as_checkpoint(int index, pid_t parent) {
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
    const pid_t now_parent = ::getppid();
    if (::kill(s.supervisor, 0) != 0 || (now_parent != parent && now_parent != s.supervisor)) ::_exit(0);
  }
  s.slots[index].pid = 0;  // woken: a checkpoint no more
  if (const int signal = s.end_signal; signal != 0) ::raise(signal);
  handover_.acknowledging = s.acknowledging;
  handover_.points.assign(s.points, s.points + s.point_count);
  handover_.frontier_marks = s.frontier_marks;
  return Errand{s.scan, s.target, std::string(s.reply), s.before, s.through};
}

std::optional<std::string> Timeline::take_refusal() {
  if (refusal_.empty()) return std::nullopt;
  return std::exchange(refusal_, std::string());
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
  if (chosen < 0) return;
  s.scan = errand.scan;
  s.through = errand.through;
  s.target = errand.target;
  s.before = errand.before;
  std::snprintf(s.reply, sizeof s.reply, "%s", errand.reply.c_str());
  s.acknowledging = handover.acknowledging;
  s.point_count = static_cast<int>(std::min<std::size_t>(handover.points.size(), kMaxPoints));
  std::copy_n(handover.points.begin(), s.point_count, s.points);
  std::fflush(nullptr);
  s.active = s.slots[chosen].pid.load();
  sem_post(&s.slots[chosen].wake);
  ::_exit(0);
}

bool Timeline::record(std::uint64_t position, std::uint64_t when, const std::string& packet) {
  Shared& s = *shared_;
  if (!s.has_history) return false;
  const bool changes_history = position < s.frontier;
  if (changes_history) forget_after(position, when);
  if (s.log_used + 12 + packet.size() > kLogBytes) {
    clear();  // too many writes to keep: the history begins anew at the next stop
    return changes_history;
  }
  append(s.log, s.log_used, position, packet);
  return changes_history;
}

std::vector<Timeline::Record> Timeline::records(std::uint64_t from, std::uint64_t to) const {
  std::vector<Record> found;
  each_entry(shared_->log, shared_->log_used,
             [&](std::uint64_t position, std::string_view packet, std::size_t) {
               if (position >= from && position <= to) found.push_back({position, std::string(packet)});
               return true;
             });
  return found;
}

std::optional<std::uint64_t> Timeline::next_record(std::uint64_t after) const {
  std::optional<std::uint64_t> found;
  each_entry(shared_->log, shared_->log_used, [&](std::uint64_t position, std::string_view, std::size_t) {
    if (position > after) found = position;
    return !found;
  });
  return found;
}

std::optional<std::string> Timeline::typed_at(std::uint64_t when) const {
  const Shared& s = *shared_;
  if (!s.has_history || !s.typed_kept || when > s.typed_until) return std::nullopt;
  std::string typed;
  each_entry(s.typed, s.typed_used, [&](std::uint64_t at, std::string_view bytes, std::size_t) {
    if (at == when) typed = bytes;
    return at <= when;
  });
  return typed;
}

bool Timeline::keep_typed(std::uint64_t when, const std::string& bytes) {
  Shared& s = *shared_;
  if (!s.has_history) return true;
  s.typed_kept = true;
  s.typed_until = when;
  if (bytes.empty()) return true;
  if (s.typed_used + 12 + bytes.size() > kTypedBytes) return false;
  append(s.typed, s.typed_used, when, bytes);
  return true;
}

void Timeline::forget_after(std::uint64_t position, std::uint64_t when) {
  Shared& s = *shared_;
  for (int i = 0; i < kSlots; ++i) {
    if (s.slots[i].pid != 0 && s.slots[i].position > position) drop(i);
  }
  s.log_used = kept_through(s.log, s.log_used, position);
  s.frontier = position;
  s.typed_used = kept_through(s.typed, s.typed_used, when);
  if (s.typed_kept) s.typed_until = std::min(s.typed_until, when);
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

// Killed, and waited for when it is this process's child (else the supervisor waits for it).
void Timeline::drop(int index) {
  Shared::Slot& slot = shared_->slots[index];
  if (const pid_t pid = slot.pid.exchange(0); pid != 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// All killed first, so that they end side by side, then waited for.
void Timeline::clear() {
  pid_t killed[kSlots] = {};
  for (int i = 0; i < kSlots; ++i) {
    killed[i] = shared_->slots[i].pid.exchange(0);
    if (killed[i] != 0) ::kill(killed[i], SIGKILL);
  }
  for (const pid_t pid : killed) {
    if (pid != 0) ::waitpid(pid, nullptr, 0);
  }
  shared_->has_history = false;
  shared_->log_used = 0;
  shared_->frontier = 0;
  shared_->typed_kept = false;
  shared_->typed_used = 0;
}

}  // namespace emu::gdb
