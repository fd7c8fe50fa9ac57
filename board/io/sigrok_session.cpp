/*
 * Writes a logic capture as a sigrok session: a ZIP archive holding a version, a metadata text and
 * numbered chunks of samples, one byte a sample and one bit a wire. `begin` comes first, as it
 * writes the metadata and sets the first sample's time. `change` and `end` then fill the time
 * since the last written sample with the levels in force. Full chunks go to the archive as they
 * arise, so a long run needs no more than one in memory.
 */
#include "board/io/sigrok_session.h"

#include <minizip/zip.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>

namespace board {

namespace {

// minizip's file operations on a stream buffer that can seek (the archive's members are written one
// after the other; each one's header is patched once its data is in).
voidpf open_buffer(voidpf opaque, const void*, int) { return opaque; }
// The archive is only created, so minizip has nothing to read back.
uLong read_nothing(voidpf, voidpf, void*, uLong) { return 0; }
// A short write is reported as 0 bytes, which minizip takes as an error.
uLong write_buffer(voidpf, voidpf buffer, const void* bytes, uLong size) {
  const auto count = static_cast<std::streamsize>(size);
  return static_cast<std::streambuf*>(buffer)->sputn(static_cast<const char*>(bytes), count) == count ? size
                                                                                                      : 0;
}
ZPOS64_T tell_buffer(voidpf, voidpf buffer) {
  const auto at = static_cast<std::streambuf*>(buffer)->pubseekoff(0, std::ios::cur, std::ios::out);
  return at < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(at);
}
long seek_buffer(voidpf, voidpf buffer, ZPOS64_T offset, int origin) {
  const std::ios::seekdir from = origin == ZLIB_FILEFUNC_SEEK_SET   ? std::ios::beg
                                 : origin == ZLIB_FILEFUNC_SEEK_CUR ? std::ios::cur
                                                                    : std::ios::end;
  const auto at = static_cast<std::streambuf*>(buffer)->pubseekoff(static_cast<std::streamoff>(offset), from,
                                                                   std::ios::out);
  return at < 0 ? -1 : 0;
}
// Flushes only: the buffer belongs to the caller's stream and stays open. pubsync gives 0 on
// success, as minizip expects of a close.
int close_buffer(voidpf, voidpf buffer) { return static_cast<std::streambuf*>(buffer)->pubsync(); }
int no_error(voidpf, voidpf) { return 0; }

}  // namespace

Ticks sample_period(std::uint64_t samplerate_hz) {
  const std::string problem = samplerate_problem(samplerate_hz);
  if (!problem.empty())
    throw std::invalid_argument("sample rate " + std::to_string(samplerate_hz) + " Hz " + problem);
  // Divides without a remainder, since samplerate_problem has refused the other rates.
  return kTicksPerSecond / samplerate_hz;
}

std::string samplerate_problem(std::uint64_t hz) {
  if (hz < kMinSamplerateHz || hz > kMaxSamplerateHz)
    return "must lie from " + samplerate_text(kMinSamplerateHz) + " to " + samplerate_text(kMaxSamplerateHz);
  if (kTicksPerSecond % hz != 0)
    return "is not a whole number of the board's ticks (" + samplerate_text(kTicksPerSecond) +
           " / N) a sample; 1, 4 and 24 MHz are";
  return "";
}

std::string samplerate_text(std::uint64_t hz) {
  // Takes the largest unit that needs no rounding: 24000000 gives "24 MHz", 1500000 gives "1500
  // kHz".
  if (hz % 1'000'000 == 0) return std::to_string(hz / 1'000'000) + " MHz";
  if (hz % 1'000 == 0) return std::to_string(hz / 1'000) + " kHz";
  return std::to_string(hz) + " Hz";
}

// The ZIP archive, its members deflated, dated 1980-01-01 so that the same run gives the same bytes.
class SigrokSessionFormat::Archive {
 public:
  explicit Archive(std::ostream& out) {
    // The stream buffer goes in as minizip's opaque pointer, and open_buffer hands it back as the
    // open file; the name given below plays no part.
    zlib_filefunc64_def io{open_buffer, read_nothing, write_buffer, tell_buffer,
                           seek_buffer, close_buffer, no_error,     out.rdbuf()};
    zip_ = zipOpen2_64("session", APPEND_STATUS_CREATE, nullptr, &io);
    if (zip_ == nullptr) throw std::runtime_error("a sigrok session cannot be begun on this output");
  }
  // Finishes the archive when `end` was not reached; after an `end` the null `zip_` makes this do
  // nothing.
  ~Archive() { close(); }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  void add(const std::string& name, const void* bytes, std::size_t size) {
    zip_fileinfo info{};
    // The month stays 0, which is January; minizip accepts the year in full.
    info.tmz_date.tm_mday = 1;
    info.tmz_date.tm_year = 1980;
    zipOpenNewFileInZip64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                          Z_BEST_SPEED, 0);
    zipWriteInFileInZip(zip_, bytes, static_cast<unsigned>(size));
    zipCloseFileInZip(zip_);
  }
  void add(const std::string& name, const std::string& text) { add(name, text.data(), text.size()); }

  void close() {
    if (zip_ != nullptr) zipClose(zip_, nullptr);
    zip_ = nullptr;
  }

 private:
  zipFile zip_ = nullptr;
};

SigrokSessionFormat::SigrokSessionFormat(std::ostream& out, std::uint64_t samplerate_hz)
    : archive_(std::make_unique<Archive>(out)), samplerate_hz_(samplerate_hz) {
  chunk_.reserve(kChunkBytes);
}

// Defined here because destroying the unique_ptr needs the complete Archive.
SigrokSessionFormat::~SigrokSessionFormat() = default;

void SigrokSessionFormat::begin(std::uint64_t at, const std::vector<WaveformWire>& wires) {
  if (wires.size() > 8) throw std::invalid_argument("a session of one byte a sample has at most 8 wires");
  std::string metadata = "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\ntotal probes=" +
                         std::to_string(wires.size()) + "\nsamplerate=" + samplerate_text(samplerate_hz_) +
                         "\ntotal analog=0\n";
  for (std::size_t i = 0; i < wires.size(); ++i) {
    // Probes are numbered from 1 but bits from 0: wires[0] is probe1 and bit 0 of each sample.
    metadata += "probe" + std::to_string(i + 1) + "=" + wires[i].name + "\n";
    if (wires[i].level) levels_ |= static_cast<std::uint8_t>(1u << i);
  }
  metadata += "unitsize=1\n";
  archive_->add("version", "2");
  archive_->add("metadata", metadata);
  next_ = at;
}

void SigrokSessionFormat::change(std::uint64_t at, std::size_t wire, bool level) {
  // Must run before the level changes: with next_ at 10, a change at 13 writes samples 10, 11 and
  // 12 with the old levels, and sample 13 gets the new one. Several changes at one time all land
  // in the same sample.
  fill_to(at);
  const auto bit = static_cast<std::uint8_t>(1u << wire);
  levels_ = level ? levels_ | bit : levels_ & ~bit;
}

void SigrokSessionFormat::end(std::uint64_t at, const std::vector<std::string>&, std::uint64_t) {
  fill_to(at + 1);  // the end's own sample too
  if (!chunk_.empty()) write_chunk();
  archive_->close();
}

void SigrokSessionFormat::fill_to(std::uint64_t unit) {
  while (next_ < unit) {
    // At least 1, because a chunk is written out and emptied as soon as it is full; the loop thus
    // always advances, and a long quiet stretch spreads over several chunks.
    const std::size_t room = kChunkBytes - chunk_.size();
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(unit - next_, room));
    chunk_.insert(chunk_.end(), count, levels_);
    next_ += count;
    if (chunk_.size() == kChunkBytes) write_chunk();
  }
}

void SigrokSessionFormat::write_chunk() {
  // The name is the metadata's capturefile, logic-1, with a running number. Clearing afterwards
  // keeps the reserved memory for the next chunk.
  archive_->add("logic-1-" + std::to_string(++chunks_), chunk_.data(), chunk_.size());
  chunk_.clear();
}

// sample_period throws on a rate that does not fit the board's ticks, so such a writer is never
// constructed.
SigrokSessionWriter::SigrokSessionWriter(std::ostream& out, std::uint64_t samplerate_hz, Ticks now,
                                         std::vector<WaveformWire> wires, WaveformWindow window)
    : WaveformRecorder(std::make_unique<SigrokSessionFormat>(out, samplerate_hz),
                       {sample_period(samplerate_hz), 1}, now, std::move(wires), window) {}

}  // namespace board
