#include "apps/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/text.h"

namespace apps {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("pseudo-terminal: " + what + ": " + std::strerror(errno));
}

void replace_link(const std::string& link, const std::string& target) {
  auto refuse = [&](const std::string& why) {
    throw PseudoTerminal::LinkError(common::quoted_path(link) + ": " + why + " (" + std::strerror(errno) +
                                    ")");
  };
  struct stat existing {};
  if (lstat(link.c_str(), &existing) == 0) {
    if (!S_ISLNK(existing.st_mode)) {
      errno = EEXIST;
      refuse("exists and is not a symbolic link");
    }
    if (unlink(link.c_str()) != 0) refuse("cannot be replaced");
  }
  if (symlink(target.c_str(), link.c_str()) != 0) refuse("cannot be made");
}

}  // namespace

PseudoTerminal::PseudoTerminal(const std::string& link) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master_ < 0) fail("cannot open one");
  char name[128];
  termios raw{};
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0 ||
      tcgetattr(master_, &raw) != 0) {
    close(master_);
    fail("cannot set one up");
  }
  cfmakeraw(&raw);
  cfsetspeed(&raw, B115200);
  if (tcsetattr(master_, TCSANOW, &raw) != 0) {
    close(master_);
    fail("cannot make it raw");
  }
  path_ = name;
  // Until its client side has been opened once, the master sees no hang-up: open and close it, so that
  // what comes before the first client is dropped as any time no client has it open.
  discard_unread();
  if (!link.empty()) {
    try {
      replace_link(link, path_);
    } catch (...) {
      close(master_);
      throw;
    }
    link_ = link;
  }
}

PseudoTerminal::~PseudoTerminal() {
  flush();
  if (!link_.empty()) unlink(link_.c_str());
  close(master_);
}

// The master side sees a hang-up while no file descriptor of the client side is open.
bool PseudoTerminal::client_present() {
  pollfd master{master_, POLLOUT, 0};
  const bool present = poll(&master, 1, 0) >= 0 && (master.revents & POLLHUP) == 0;
  if (present_ && !present) {
    dropped_closed_ += backlog_.size() + discard_unread();
    backlog_.clear();
  }
  present_ = present;
  return present;
}

// What the kernel still holds for the client side: opened for a moment, its input queue emptied.
// Returns the number of bytes it held.
std::uint64_t PseudoTerminal::discard_unread() {
  const int client = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (client < 0) return 0;
  int unread = 0;
  if (ioctl(client, FIONREAD, &unread) != 0) unread = 0;
  tcflush(client, TCIFLUSH);
  close(client);
  return static_cast<std::uint64_t>(unread);
}

void PseudoTerminal::write(std::uint8_t byte) {
  if (!client_present()) {
    dropped_closed_ += 1;
    return;
  }
  if (backlog_.size() >= kBacklogLimit) {
    backlog_.pop_front();
    dropped_slow_ += 1;
  }
  backlog_.push_back(byte);
  if (backlog_.size() == 1 || byte == '\n') flush();
}

void PseudoTerminal::flush() {
  if (!client_present()) return;
  while (!backlog_.empty()) {
    unsigned char chunk[4096];
    std::size_t length = 0;
    for (auto it = backlog_.begin(); it != backlog_.end() && length < sizeof chunk; ++it)
      chunk[length++] = *it;
    ssize_t written = ::write(master_, chunk, length);
    if (written <= 0) return;  // the client is slow or absent: keep the rest for later
    backlog_.erase(backlog_.begin(), backlog_.begin() + written);
  }
}

std::string PseudoTerminal::read_available(std::size_t limit) {
  std::string bytes;
  char chunk[256];
  // The descriptor is non-blocking, so read() fails at once when nothing waits, which ends the
  // loop.
  for (ssize_t got; bytes.size() < limit &&
                    (got = ::read(master_, chunk, std::min(sizeof chunk, limit - bytes.size()))) > 0;)
    bytes.append(chunk, static_cast<std::size_t>(got));
  return bytes;
}

}  // namespace apps
