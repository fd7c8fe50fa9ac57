/*
 * Turns a value change dump into a Capture in one forward pass over the file descriptor. A
 * tokenizer splits the bytes into words, and the parser first reads the declarations, which fix
 * the channels and the sample rate, then the value changes, which need both. Times are kept as
 * samples since the first time stamp, and a change is recorded only where a channel's level flips.
 * When only the last seconds are wanted, older edges are dropped along the way and the rest is
 * shifted to start at 0 at the end. Malformed input ends in a CaptureError naming the path, except
 * in the body's very last word.
 */
#include "trace/vcd_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "common/text.h"

namespace trace {

namespace {

constexpr std::size_t kLongestToken = 4096;

// Whitespace-separated words of the file, read in chunks.
class Tokens {
 public:
  // Keeps references to the path and the limits, so both must outlive the object.
  Tokens(int fd, const std::string& path, const ReadLimits& limits) : fd_(fd), path_(path), limits_(limits) {}

  // The next word; nothing at the end of the file.
  std::optional<std::string> next() {
    std::string word;
    for (;;) {
      if (at_ == end_ && !refill()) break;
      const char c = buffer_[at_++];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        if (!word.empty()) return word;
        continue;
      }
      if (c == '\0')
        throw fail("holds a NUL byte at byte " + std::to_string(offset_ + at_) + ": not a VCD file");
      // A word of exactly 4096 characters passes; one more throws, so a file without whitespace
      // can't grow the word without bound.
      if (word.size() == kLongestToken)
        throw fail("holds a word longer than " + std::to_string(kLongestToken) + " characters");
      word += c;
    }
    // The last word needs no whitespace after it: the end of the file completes it.
    if (word.empty()) return std::nullopt;
    return word;
  }

  // Returns the error instead of throwing it, so callers write the throw themselves.
  CaptureError fail(const std::string& why) const {
    return CaptureError(common::quoted_path(path_) + ": " + why);
  }

 private:
  bool refill() {
    // Adds the chunk just used up before end_ is overwritten, so that offset_ + at_ stays the
    // position in the file.
    offset_ += end_;
    ssize_t got;
    do got = read(fd_, buffer_.data(), buffer_.size());
    while (got < 0 && errno == EINTR);
    if (got < 0) throw fail(std::string("cannot be read (") + std::strerror(errno) + ")");
    // Counts the bytes actually read, which holds the limit even if the file grows after its size
    // was taken.
    if (offset_ + static_cast<std::uint64_t>(got) > limits_.max_vcd_bytes)
      throw fail("is larger than " + std::to_string(limits_.max_vcd_bytes) + " bytes");
    at_ = 0;
    end_ = static_cast<std::size_t>(got);
    return got > 0;
  }

  int fd_;
  const std::string& path_;
  const ReadLimits& limits_;
  std::vector<char> buffer_ = std::vector<char>(1 << 20);
  std::size_t at_ = 0, end_ = 0;
  std::uint64_t offset_ = 0;
};

class VcdParser {
 public:
  VcdParser(int fd, const std::string& path, const ReadLimits& limits)
      : tokens_(fd, path, limits), limits_(limits) {}

  // Works once per parser, since the result is moved out of capture_.
  Capture parse() {
    capture_.format = "VCD";
    header();
    if (capture_.channels.empty()) throw tokens_.fail("declares no 1-bit wire");
    if (capture_.samplerate_hz == 0) throw tokens_.fail("has no $timescale");
    EdgeRecorder edges(capture_, limits_.max_edges);
    body(edges);
    if (!first_time_) throw tokens_.fail("holds no time stamp");
    capture_.samples = last_time_ - *first_time_;
    // keep_tail trims only now and then, so the exact cut is made here, once the last time stamp
    // is known.
    if (tail_samples_ && capture_.samples > *tail_samples_)
      start_at(capture_.samples - *tail_samples_, edges);
    return std::move(capture_);
  }

 private:
  std::string word(const char* inside) {
    std::optional<std::string> next = tokens_.next();
    if (!next) throw tokens_.fail(std::string("ends inside ") + inside);
    return *next;
  }

  void skip_to_end(const char* inside) {
    while (word(inside) != "$end") {
    }
  }

  void header() {
    for (;;) {
      const std::optional<std::string> next = tokens_.next();
      if (!next) throw tokens_.fail("ends before $enddefinitions");
      const std::string& keyword = *next;
      if (keyword == "$enddefinitions") return skip_to_end("$enddefinitions");
      if (keyword == "$timescale") {
        timescale();
      } else if (keyword == "$var") {
        variable();
      } else if (keyword == "$date" || keyword == "$version" || keyword == "$comment" ||
                 keyword == "$scope" || keyword == "$upscope") {
        skip_to_end(keyword.c_str());
      } else {
        throw tokens_.fail("holds " + common::quoted(keyword) + " where a VCD header keyword belongs");
      }
    }
  }

  // "1 ns", "1ns", "10 us", ... up to "$end".
  void timescale() {
    std::string text;
    // Joins the words, so "10 us" and "10us" both become "10us".
    for (std::string part = word("$timescale"); part != "$end"; part = word("$timescale")) text += part;
    static constexpr struct {
      const char* unit;
      std::uint64_t per_second;
    } kUnits[] = {{"fs", 1'000'000'000'000'000},
                  {"ps", 1'000'000'000'000},
                  {"ns", 1'000'000'000},
                  {"us", 1'000'000},
                  {"ms", 1'000},
                  {"s", 1}};
    // The first unit that matches the end of the text decides, so "s" has to come last: "10us"
    // ends in "s" too. There, "us" leaves "10", and 1'000'000 / 10 gives 100'000 samples a second.
    for (const auto& unit : kUnits) {
      const std::size_t length = std::strlen(unit.unit);
      if (text.size() <= length || text.compare(text.size() - length, length, unit.unit) != 0) continue;
      const std::string number = text.substr(0, text.size() - length);
      if (number == "1" || number == "10" || number == "100") {
        const std::uint64_t factor = std::stoull(number);
        // The rate must be a whole number; a rounded-down 0 would also read as a missing
        // $timescale in parse().
        if (unit.per_second % factor == 0) {
          capture_.samplerate_hz = unit.per_second / factor;
          return;
        }
      }
      break;
    }
    throw tokens_.fail("$timescale " + common::quoted(text) +
                       " is not 1, 10 or 100 of s, ms, us, ns, ps or fs");
  }

  // $var TYPE WIDTH ID NAME [RANGE] $end; only 1-bit wires become channels.
  void variable() {
    std::vector<std::string> parts;
    for (std::string part = word("$var"); part != "$end"; part = word("$var")) {
      if (parts.size() == 16) throw tokens_.fail("has a $var declaration of more than 16 words");
      parts.push_back(part);
    }
    if (parts.size() < 4) throw tokens_.fail("has a $var declaration of fewer than 4 words");
    // Noted before the width is checked, so that change() can tell a skipped vector from an
    // undeclared identifier.
    declared_.insert(parts[2]);
    if (parts[1] != "1" || ids_.count(parts[2]) != 0) return;  // vectors, and second names of a wire
    // The size before the push is the index of the channel about to be added.
    ids_.emplace(parts[2], capture_.channels.size());
    capture_.channels.push_back(Channel{parts[3], false, {}, false});
  }

  // The capture from `sample` on: its levels there, then its changes; a channel dropped before it, dropped
  // where it begins.
  void start_at(std::uint64_t sample, EdgeRecorder& edges) {
    // The + 1 counts an edge exactly at the new start as past, so it belongs to the initial level
    // and the edges left are at 1 or later.
    edges.forget_before(sample + 1);
    for (Channel& channel : capture_.channels) {
      for (std::uint64_t& edge : channel.edges) edge -= sample;
      channel.dropped_at = channel.dropped_at > sample ? channel.dropped_at - sample : 0;
    }
    capture_.samples -= sample;
    capture_.skipped = sample;
  }

  // With last_seconds, the changes before the tail are left out whenever those kept have doubled since
  // the last time: memory of twice the tail's changes, and time linear in the file's.
  void keep_tail(EdgeRecorder& edges) {
    // With 10'000 edges left after the last trim, the next one waits for 24'096. The 4096 keeps
    // short tails from being trimmed at every time stamp.
    if (!tail_samples_ || edges.kept() < 2 * kept_after_trim_ + 4096) return;
    const std::uint64_t now = last_time_ - *first_time_;
    // The same cut as start_at() would make if the file ended now. Time never goes back, so the
    // final cut can't lie earlier and no edge it needs is lost.
    if (now > *tail_samples_) edges.forget_before(now - *tail_samples_ + 1);
    kept_after_trim_ = edges.kept();
  }

  // A file cut off while it was written ends in a partial record: an error in its very last word ends
  // the capture there instead.
  void body(EdgeRecorder& edges) {
    if (limits_.last_seconds > 0)
      tail_samples_ =
          static_cast<std::uint64_t>(limits_.last_seconds * static_cast<double>(capture_.samplerate_hz));
    std::vector<bool> levels(capture_.channels.size(), false);
    std::optional<std::string> next = tokens_.next();
    while (next) {
      const std::string item = std::move(*next);
      // Reads one word ahead, so an empty next means that item is the last word of the file.
      next = tokens_.next();
      if (item == "$comment") {
        while (next && *next != "$end") next = tokens_.next();
        if (next) next = tokens_.next();
        continue;
      }
      try {
        value(item, next, levels, edges);
      } catch (const CaptureError&) {
        // For example, a final "1" without its identifier names no declared wire; with nothing
        // after it, the capture is marked cut off and what came before is kept.
        if (next) throw;
        capture_.cut_off = true;
      }
    }
  }

  void value(const std::string& item, std::optional<std::string>& next, std::vector<bool>& levels,
             EdgeRecorder& edges) {
    switch (item[0]) {
      case '#': time(item); return keep_tail(edges);
      case '0':
      case '1':
      case 'x':
      case 'X':
      case 'z':
      case 'Z': return change(item, item[0] == '1', levels, edges);
      case 'b':
      case 'B':
      case 'r':
      case 'R':
        // A vector or real value: its identifier follows.
        if (item.size() > 1 && next) next = tokens_.next();
        return;
      case '$': return;  // $dumpvars, $dumpall, $dumpon, $dumpoff and their $end
      default: throw tokens_.fail("holds " + common::quoted(item) + " where a value change belongs");
    }
  }

  void time(const std::string& item) {
    std::uint64_t at = 0;
    try {
      at = common::parse_whole_number(std::string_view(item).substr(1), 0, UINT64_MAX, "a whole number");
    } catch (const common::InputError&) {
      // Rethrown as a CaptureError, the only type body() catches to recognise a cut-off last word.
      throw tokens_.fail("time stamp " + common::quoted(item) + " is not a whole number");
    }
    // An equal time stamp is allowed; a smaller one would make the unsigned differences from
    // first_time_ and the edge order wrong.
    if (first_time_ && at < last_time_)
      throw tokens_.fail("time stamp " + common::quoted(item) + " goes back in time");
    if (!first_time_) first_time_ = at;
    last_time_ = at;
  }

  // Values at the first time stamp (or before it) are the initial levels.
  void change(const std::string& item, bool high, std::vector<bool>& levels, EdgeRecorder& edges) {
    const std::string id = item.substr(1);
    const auto found = ids_.find(id);
    if (found == ids_.end()) {
      if (declared_.count(id) == 0)
        throw tokens_.fail("value change " + common::quoted(item) + " names no declared wire");
      return;
    }
    const std::size_t channel = found->second;
    if (!first_time_ || last_time_ == *first_time_) {
      capture_.channels[channel].initial = high;
      levels[channel] = high;
      return;
    }
    // Dumps may repeat a value, and x or z after 0 is still low; toggling on these would invert
    // the level from there on.
    if (levels[channel] == high) return;
    levels[channel] = high;
    edges.toggle(channel, last_time_ - *first_time_);
  }

  Tokens tokens_;
  const ReadLimits& limits_;
  Capture capture_;
  std::map<std::string, std::size_t> ids_;
  // Unset when the whole file is kept.
  std::optional<std::uint64_t> tail_samples_;  // ReadLimits::last_seconds
  std::uint64_t kept_after_trim_ = 0;
  std::set<std::string> declared_;  // every identifier, of any width
  std::optional<std::uint64_t> first_time_;
  std::uint64_t last_time_ = 0;
};

}  // namespace

Capture read_vcd(int fd, std::uint64_t size, const std::string& path, const ReadLimits& limits) {
  // Refuses an oversized file before anything is read.
  if (size > limits.max_vcd_bytes)
    throw CaptureError(common::quoted(path) + ": is larger than " + std::to_string(limits.max_vcd_bytes) +
                       " bytes");
  return VcdParser(fd, path, limits).parse();
}

}  // namespace trace
