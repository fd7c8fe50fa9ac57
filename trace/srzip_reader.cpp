/*
 * Turns the packed logic samples of a sigrok archive into a Capture: each named channel's first
 * level, then the sample numbers at which it changes. SessionReader::read() checks the version,
 * takes the device's settings from the metadata, and builds the channel list before it reads a
 * sample, because the sampler writes to those channels by index. Sample bytes then pass from
 * read_member through Sampler::feed to Sampler::take, which hands level changes to the
 * EdgeRecorder. One Sampler and one byte count serve all chunks, so the chunks act as a single
 * stream.
 */
#include "trace/srzip_reader.h"

#include <unistd.h>
#include <zip.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "common/text.h"

namespace trace {

namespace {

// zip_discard closes the archive without writing anything back, which suits one opened read-only.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
// A member has to be closed before its archive. Each Member here is local to a method, so it goes
// before archive_ does.
struct MemberCloser {
  void operator()(zip_file_t* member) const { zip_fclose(member); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Member = std::unique_ptr<zip_file_t, MemberCloser>;

// Drops '\r' too, since getline leaves it at the end of CRLF lines. Text of blanks alone gives an
// empty string.
std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The first logic device of the metadata: its keys and values.
using Section = std::map<std::string, std::string>;

Section first_device(const std::string& metadata) {
  std::istringstream lines(metadata);
  Section device;
  std::string section;
  for (std::string line; std::getline(lines, line);) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // A line that passes both tests has at least two characters, so size() - 2 cannot wrap.
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string::npos || section != "device 1") continue;
    // emplace keeps the first value of a repeated key. Only the first '=' splits the line, so
    // "a=b=c" gives "a" the value "b=c".
    device.emplace(trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
  }
  return device;
}

class SessionReader {
 public:
  // Owns fd from here on: zip_fdopen takes it over on success but leaves it open on failure, hence
  // the close before the throw. The path and limits are kept by reference and must outlive the
  // reader.
  SessionReader(int fd, const std::string& path, const ReadLimits& limits) : path_(path), limits_(limits) {
    int error = 0;
    archive_.reset(zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive_) {
      close(fd);
      zip_error_t why;
      zip_error_init_with_code(&why, error);
      const std::string text = zip_error_strerror(&why);
      zip_error_fini(&why);
      throw fail("is not a readable sigrok session file (" + text + ")");
    }
  }

  Capture read() {
    const std::optional<std::string> version = small_member("version");
    if (!version) throw fail("is a ZIP archive without a \"version\" member: not a sigrok session file");
    if (trim(*version) != "2" && trim(*version) != "1")
      throw fail("is a sigrok session file of version " + common::quoted(trim(*version)) +
                 " (expected 1 or 2)");
    const std::optional<std::string> metadata = small_member("metadata");
    if (!metadata) throw fail("is a sigrok session file without metadata");
    const Section device = first_device(*metadata);

    Capture capture;
    capture.format = "sigrok session";
    capture.samplerate_hz = parse_samplerate(value(device, "samplerate"));
    if (capture.samplerate_hz == 0)
      throw fail("metadata: samplerate " + common::quoted(value(device, "samplerate")) +
                 " is not a sample rate");
    // The bytes in one sample, at most 8 so that a sample fits the 64-bit value take() works on.
    // It also bounds the probes: 2 bytes allow up to 16.
    const unsigned unitsize = number(device, "unitsize", 1, 8);
    const unsigned probes = number(device, "total probes", 1, unitsize * 8);
    for (unsigned probe = 1; probe <= probes; ++probe) {
      const auto name = device.find("probe" + std::to_string(probe));
      // Probe numbers may have gaps, so a channel's index is not its bit. With probe1 and probe3
      // alone, channels 0 and 1 read bits 0 and 2.
      if (name == device.end()) continue;
      capture.channels.push_back(Channel{name->second, true, {}, false});
      bits_.push_back(probe - 1);
    }
    if (capture.channels.empty()) throw fail("metadata names no logic channel");
    read_samples(value(device, "capturefile"), unitsize, capture);
    if (capture.samples == 0) throw fail("holds no samples");
    return capture;
  }

 private:
  CaptureError fail(const std::string& why) const {
    return CaptureError(common::quoted_path(path_) + ": " + why);
  }

  std::string value(const Section& device, const std::string& key) const {
    const auto found = device.find(key);
    if (found == device.end()) throw fail("metadata has no \"" + key + "\" for device 1");
    return found->second;
  }

  unsigned number(const Section& device, const std::string& key, unsigned low, unsigned high) const {
    try {
      return static_cast<unsigned>(common::parse_whole_number(value(device, key), low, high, "a number"));
    } catch (const common::InputError& e) {
      throw fail("metadata: " + key + " " + e.what());
    }
  }

  // Empty when libzip cannot open the name, which small_member and read_samples take as no such
  // member.
  Member open(const std::string& name) const { return Member(zip_fopen(archive_.get(), name.c_str(), 0)); }

  // Sets got to the bytes read, 0 at the member's end; the callers' loops run on it.
  void read_or_fail(zip_file_t* member, const std::string& name, char* into, std::size_t size,
                    zip_int64_t& got) const {
    got = zip_fread(member, into, size);
    if (got < 0)
      throw fail("member " + common::quoted(name) + " cannot be read (" + zip_file_strerror(member) + ")");
  }

  // A member of at most limits_.max_metadata_bytes; nothing when the archive has no such member.
  std::optional<std::string> small_member(const std::string& name) const {
    const Member member = open(name);
    if (!member) return std::nullopt;
    // One byte more than allowed, so an oversized member is noticed without being read to its end.
    std::string text(limits_.max_metadata_bytes + 1, '\0');
    std::size_t length = 0;
    // got starts at 1 just to enter the loop. A read may return less than asked for, so reading
    // goes on until one gives 0 or the buffer is full.
    for (zip_int64_t got = 1; got > 0 && length < text.size(); length += static_cast<std::size_t>(got))
      read_or_fail(member.get(), name, text.data() + length, text.size() - length, got);
    if (length > limits_.max_metadata_bytes)
      throw fail("member " + common::quoted(name) + " is larger than " +
                 std::to_string(limits_.max_metadata_bytes) + " bytes");
    text.resize(length);
    return text;
  }

  // Version 1 keeps the samples in one member named by capturefile, version 2 in capturefile-1, -2, ...
  void read_samples(const std::string& capturefile, unsigned unitsize, Capture& capture) {
    EdgeRecorder edges(capture, limits_.max_edges);
    Sampler sampler{unitsize, bits_, capture, edges};
    // The member names decide the layout, not the version member: the plain name is tried first,
    // then the numbered chunks from 1 until one does not open.
    if (Member whole = open(capturefile)) {
      read_member(whole.get(), capturefile, sampler);
    } else {
      unsigned chunk = 1;
      for (;; ++chunk) {
        const std::string name = capturefile + "-" + std::to_string(chunk);
        const Member member = open(name);
        if (!member) break;
        read_member(member.get(), name, sampler);
      }
      refuse_later_chunk(capturefile, chunk);
    }
    capture.samples = sampler.samples;
  }

  // A chunk after the first missing one: the capture has a gap, and times after it would be wrong.
  void refuse_later_chunk(const std::string& capturefile, unsigned missing) const {
    const std::string prefix = capturefile + "-";
    const zip_int64_t members = zip_get_num_entries(archive_.get(), 0);
    for (zip_int64_t i = 0; i < members; ++i) {
      const char* name = zip_get_name(archive_.get(), static_cast<zip_uint64_t>(i), 0);
      if (!name || std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
      const std::string number = name + prefix.size();
      // Nine digits at most keep stoul from overflowing. Other names that share the prefix are not
      // chunks.
      if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
        continue;
      // With chunks 1, 2 and 4, missing is 3, and 4 > 3 refuses the capture.
      if (std::stoul(number) > missing)
        throw fail("has no member " + common::quoted(prefix + std::to_string(missing)) + " but has " +
                   common::quoted(name) + ": a capture with a part missing cannot be judged");
    }
  }

  // Turns sample bytes into level changes; a sample may straddle two reads.
  struct Sampler {
    unsigned unitsize;
    const std::vector<unsigned>& bits;
    Capture& capture;
    EdgeRecorder& edges;
    // The samples taken so far, and so also the index of the one being taken.
    std::uint64_t samples = 0;
    std::uint64_t previous = 0;
    unsigned char partial[8] = {};
    unsigned partial_length = 0;

    void take(std::uint64_t value) {
      if (samples == 0) {
        for (std::size_t c = 0; c < bits.size(); ++c) capture.channels[c].initial = (value >> bits[c]) & 1;
      } else if (value != previous) {
        // The set bits are those that differ. From 001 to 101 the result is 100, so only the
        // channel on bit 2 toggles, at this sample's index.
        const std::uint64_t changed = value ^ previous;
        for (std::size_t c = 0; c < bits.size(); ++c)
          if ((changed >> bits[c]) & 1) edges.toggle(c, samples);
      }
      previous = value;
      ++samples;
    }

    void feed(const unsigned char* data, std::size_t length) {
      for (std::size_t i = 0; i < length;) {
        if (partial_length == 0 && unitsize == 1) {
          // The common case: one byte a sample, mostly unchanged; skip runs quickly.
          const unsigned char same = static_cast<unsigned char>(previous);
          // The first sample must go through take() to set the initial levels, as previous is not
          // a real sample yet; so no run is skipped before it. With previous at 0xff, the bytes ff
          // ff fe add 2 to samples and pass fe to take().
          std::size_t run = i;
          if (samples != 0)
            while (run < length && data[run] == same) ++run;
          samples += run - i;
          i = run;
          if (i < length) take(data[i++]);
          continue;
        }
        partial[partial_length++] = data[i++];
        if (partial_length < unitsize) continue;
        std::uint64_t value = 0;
        // The first byte is the lowest: with a unitsize of 2, the bytes 34 12 give 0x1234.
        for (unsigned b = 0; b < unitsize; ++b) value |= static_cast<std::uint64_t>(partial[b]) << (8 * b);
        partial_length = 0;
        take(value);
      }
    }
  };

  void read_member(zip_file_t* member, const std::string& name, Sampler& sampler) {
    std::vector<unsigned char> buffer(1 << 20);
    for (zip_int64_t got = 1; got > 0;) {
      read_or_fail(member, name, reinterpret_cast<char*>(buffer.data()), buffer.size(), got);
      // Counted over all chunks after unpacking, and checked before the bytes are fed, so a small
      // archive that unpacks to a huge one is stopped too.
      sample_bytes_ += static_cast<std::uint64_t>(got);
      if (sample_bytes_ > limits_.max_sample_bytes)
        throw fail("holds more than " + std::to_string(limits_.max_sample_bytes) + " bytes of samples");
      sampler.feed(buffer.data(), static_cast<std::size_t>(got));
    }
  }

  const std::string& path_;
  const ReadLimits& limits_;
  Archive archive_;
  std::vector<unsigned> bits_;  // of each channel in a sample
  std::uint64_t sample_bytes_ = 0;
};

}  // namespace

std::uint64_t parse_samplerate(const std::string& text) {
  // Tried in this order: "Hz" also ends the other three, so it must stay last, or "24 MHz" would
  // be cut to "24 M".
  static constexpr struct {
    const char* unit;
    double factor;
  } kUnits[] = {{"GHz", 1e9}, {"MHz", 1e6}, {"kHz", 1e3}, {"Hz", 1}};
  std::string number = trim(text);
  double factor = 1;
  for (const auto& unit : kUnits) {
    const std::size_t length = std::strlen(unit.unit);
    if (number.size() > length && number.compare(number.size() - length, length, unit.unit) == 0) {
      number = trim(number.substr(0, number.size() - length));
      factor = unit.factor;
      break;
    }
  }
  if (!common::plain_decimal(number)) return 0;
  const double hz = std::strtod(number.c_str(), nullptr) * factor;
  // Written as a negation so that NaN fails too. "1.5 MHz" gives 1500000, while "1.5 Hz" is not
  // whole and gives 0. Up to 1e15 a double holds whole numbers exactly, so the cast loses nothing.
  if (!(hz >= 1) || hz > 1e15 || hz != std::floor(hz)) return 0;
  return static_cast<std::uint64_t>(hz);
}

Capture read_srzip(int fd, const std::string& path, const ReadLimits& limits) {
  return SessionReader(fd, path, limits).read();
}

}  // namespace trace
