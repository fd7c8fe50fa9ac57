/*
 * Opens a capture file, tells its format from its first bytes and passes the descriptor to the
 * matching reader. EdgeRecorder stores level changes as toggle positions under one budget shared
 * by all channels, and level_at works a level out by counting them. The counting needs sorted
 * edges, so toggle must get samples that never go backwards within a channel.
 */
#include "trace/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "common/text.h"
#include "trace/srzip_reader.h"
#include "trace/vcd_reader.h"

namespace trace {

// An edge at the sample itself already counts: from high with edges 10 and 20, sample 10 has one
// toggle and is low, sample 20 has two and is high.
bool Channel::level_at(std::uint64_t sample) const {
  const auto toggles = std::upper_bound(edges.begin(), edges.end(), sample) - edges.begin();
  return initial != (toggles % 2 == 1);
}

std::uint64_t Capture::samples_of_us(double micros) const {
  return static_cast<std::uint64_t>(std::llround(micros * static_cast<double>(samplerate_hz) / 1e6));
}

void EdgeRecorder::toggle(std::size_t channel, std::uint64_t sample) {
  Channel& target = capture_.channels[channel];
  if (target.dropped) return;
  // Two toggles at one sample cancel out, which keeps the edges strictly increasing.
  if (!target.edges.empty() && target.edges.back() == sample) {  // a pulse shorter than a sample
    target.edges.pop_back();
    --kept_;
    return;
  }
  target.edges.push_back(sample);
  if (++kept_ <= budget_) return;
  // The channel dropped need not be the one that just toggled.
  auto busiest =
      std::max_element(capture_.channels.begin(), capture_.channels.end(),
                       [](const Channel& a, const Channel& b) { return a.edges.size() < b.edges.size(); });
  kept_ -= busiest->edges.size();
  busiest->edges = {};
  busiest->dropped = true;
  busiest->dropped_at = sample;
  capture_.edge_limit = budget_;
}

void EdgeRecorder::forget_before(std::uint64_t sample) {
  for (Channel& channel : capture_.channels) {
    const auto end = std::lower_bound(channel.edges.begin(), channel.edges.end(), sample);
    const auto count = static_cast<std::size_t>(end - channel.edges.begin());
    // An odd number of removed toggles flips the level: with edges 3, 7 and 9, forgetting before 5
    // removes one and inverts initial, before 8 removes two and leaves it.
    if (count % 2 == 1) channel.initial = !channel.initial;
    channel.edges.erase(channel.edges.begin(), end);
    kept_ -= count;
  }
}

namespace {

// Closes the descriptor unless a reader took it over.
struct FileHandle {
  int fd;
  ~FileHandle() {
    if (fd >= 0) close(fd);
  }
};

enum class Format { SigrokSession, Vcd, Unknown };

Format format_of(const unsigned char* head, std::size_t length) {
  if (length >= 4 && std::memcmp(head, "PK\3\4", 4) == 0) return Format::SigrokSession;
  for (std::size_t i = 0; i < length; ++i) {
    if (head[i] == '$') return Format::Vcd;
    if (head[i] != ' ' && head[i] != '\t' && head[i] != '\r' && head[i] != '\n') break;
  }
  return Format::Unknown;
}

}  // namespace

Capture read_capture(const std::string& path, const ReadLimits& limits) {
  auto fail = [&](const std::string& why) { return CaptureError(common::quoted_path(path) + ": " + why); };
  // Non-blocking, so that opening a FIFO with no writer does not wait; it is refused below.
  FileHandle file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) throw fail(std::string("cannot be opened (") + std::strerror(errno) + ")");
  struct stat info {};
  if (fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) throw fail("is not a regular file");
  unsigned char head[64];
  // pread leaves the file offset at the start for the reader.
  const ssize_t got = pread(file.fd, head, sizeof head, 0);
  if (got < 0) throw fail(std::string("cannot be read (") + std::strerror(errno) + ")");
  if (got == 0) throw fail("is empty, not a capture");
  switch (format_of(head, static_cast<std::size_t>(got))) {
    // read_srzip takes the descriptor over, so the handle is left with -1 and closes nothing;
    // read_vcd only borrows it.
    case Format::SigrokSession: return read_srzip(std::exchange(file.fd, -1), path, limits);
    case Format::Vcd: return read_vcd(file.fd, static_cast<std::uint64_t>(info.st_size), path, limits);
    case Format::Unknown: break;
  }
  throw fail("is neither a sigrok session file (.sr) nor a VCD file");
}

}  // namespace trace
