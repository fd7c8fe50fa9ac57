/*
 * Draws 1-Wire and serial traffic as lists of times in nanoseconds, then turns them into captures
 * and files. Bus calls append low phases and move a shared clock on, so their order is the order
 * on the wire; serial text has its own list and leaves that clock alone. capture() merges the
 * lists into edges per channel without changing the builder, and the two writers store such a
 * capture as VCD text or as a sigrok zip archive.
 */
#include "tests/trace/bus_generator.h"

#include <zip.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace trace_test {

void BusBuilder::low(std::uint64_t from, double us) { lows_.push_back({from, from + ns(us)}); }

// With the default timing a first reset is low from 10 to 510 µs, the presence pulse from 540 to
// 660 µs, and the clock ends at 1010 µs: both the presence wait and `reset_high` count from the
// release.
void BusBuilder::reset(bool presence) {
  low(now_, timing_.reset_low);
  now_ += ns(timing_.reset_low);
  if (presence) low(now_ + ns(timing_.presence_wait), timing_.presence_low);
  now_ += ns(timing_.reset_high);
}

void BusBuilder::hold_low(double us) {
  low(now_, us);
  now_ += ns(us);
}

// The slot length counts from the fall, not from the release: a default 0 is 65 µs low in a 72 µs
// slot, which leaves 7 µs high.
void BusBuilder::write_bit(bool bit) {
  low(now_, bit ? next(timing_.write1_lows, next_write1_) : next(timing_.write0_lows, next_write0_));
  now_ += ns(next(timing_.slots, next_slot_));
}

void BusBuilder::read_bit(bool sent) {
  const double master = next(timing_.read_lows, next_read_low_);
  // Master and sensor pull the line together, so the longer low wins: 6 µs against 30 µs gives 30
  // µs for a 0.
  low(now_, sent ? master : std::max(master, timing_.read0_hold));
  now_ += ns(next(timing_.slots, next_slot_));
}

void BusBuilder::write_byte(std::uint8_t byte) {
  // Least significant bit first: 0xCC goes out as 0, 0, 1, 1, 0, 0, 1, 1.
  for (int b = 0; b < 8; ++b) write_bit((byte >> b) & 1);
}

void BusBuilder::write_bytes(const std::vector<std::uint8_t>& bytes) {
  for (const std::uint8_t byte : bytes) write_byte(byte);
}

void BusBuilder::read_bytes(const std::vector<std::uint8_t>& bytes) {
  for (const std::uint8_t byte : bytes)
    for (int b = 0; b < 8; ++b) read_bit((byte >> b) & 1);
}

// Each pass remembers the last position where it took 0 although both values were present, and the
// next pass takes 1 there. Two codes that first differ at bit 3: pass one takes 0 and stores 3,
// pass two repeats bits 0 to 2, takes 1 and stores -1, so a third pass would start over. Keep
// `devices` the same between passes, or the stored position means nothing.
board::RomCode BusBuilder::search_pass(const std::vector<board::RomCode>& devices) {
  auto bit_of = [](const board::RomCode& rom, int i) { return ((rom[i / 8] >> (i % 8)) & 1) != 0; };
  std::vector<const board::RomCode*> taking_part;
  for (const board::RomCode& rom : devices) taking_part.push_back(&rom);
  board::RomCode found{};
  int discrepancy = -1;
  for (int i = 0; i < 64; ++i) {
    bool any0 = false, any1 = false;
    for (const board::RomCode* rom : taking_part) (bit_of(*rom, i) ? any1 : any0) = true;
    read_bit(!any0);  // wired AND of the bits
    read_bit(!any1);  // and of their complements
    // With one value present the choice is forced. With no devices both reads give 1 and the pass
    // writes 0 throughout.
    bool choice = any1;
    if (any0 && any1) {
      // Both present: below the last discrepancy repeat the last code, at it take 1, beyond it 0.
      choice = i < last_discrepancy_ ? bit_of(last_rom_, i) : i == last_discrepancy_;
      if (!choice) discrepancy = i;
    }
    write_bit(choice);
    if (choice) found[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    // Devices that do not match the written bit stay silent for the rest of this pass.
    std::erase_if(taking_part, [&](const board::RomCode* rom) { return bit_of(*rom, i) != choice; });
  }
  last_discrepancy_ = discrepancy;
  last_rom_ = found;
  return found;
}

void BusBuilder::serial(const std::string& text) {
  constexpr double kBitNs = 1e9 / 115200;
  std::uint64_t at = std::max(now_, tx_.empty() ? 0 : tx_.back().first + 1);
  for (const char c : text + "\r\n") {
    // 'A' (0x41) becomes 0x282, sent from bit 0 up as 0, 1, 0, 0, 0, 0, 0, 1, 0, 1.
    const unsigned frame = (static_cast<unsigned char>(c) << 1) | 0x200;  // start 0, data, stop 1
    // Bit times are worked out from the start of the character, so rounding does not add up: bit 3
    // starts 26,041 ns in.
    for (int b = 0; b < 10; ++b)
      tx_.push_back({at + static_cast<std::uint64_t>(b * kBitNs), ((frame >> b) & 1) != 0});
    at += static_cast<std::uint64_t>(10 * kBitNs) + 1;
  }
}

trace::Capture BusBuilder::capture(double tail_us) const {
  trace::Capture c;
  c.format = "VCD";
  c.samplerate_hz = 1'000'000'000;
  trace::Channel owr{"owr", true, {}, false}, tx{"tx", true, {}, false};
  // Overlapping lows (a presence inside the master's own) merge on the wired-AND line.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> lows = lows_;
  // Sorted by start, the phases merge in one pass; touching ones merge too, so the edges strictly
  // alternate between fall and rise.
  std::sort(lows.begin(), lows.end());
  std::uint64_t end = now_;
  for (std::size_t i = 0; i < lows.size(); ++i) {
    std::uint64_t to = lows[i].second;
    while (i + 1 < lows.size() && lows[i + 1].first <= to) to = std::max(to, lows[++i].second);
    owr.edges.push_back(lows[i].first == 0 ? 1 : lows[i].first);
    owr.edges.push_back(to);
    end = std::max(end, to);
  }
  // A glitch toggles the level for its length: two more edges, kept in order.
  for (const auto& [at, length] : glitches_) {
    // Both edges go in at one place, so a glitch has to end before the next edge for the list to
    // stay sorted.
    owr.edges.insert(std::upper_bound(owr.edges.begin(), owr.edges.end(), at), {at, at + length});
    end = std::max(end, at + length);
  }
  // UINT64_MAX means no hold. The line starts high and each edge toggles it, so an even count left
  // means high; an odd count means it is already low and, its rise removed, stays so.
  if (held_to_end_ != UINT64_MAX) {
    std::erase_if(owr.edges, [&](std::uint64_t at) { return at >= held_to_end_; });
    if (owr.edges.size() % 2 == 0) owr.edges.push_back(held_to_end_);  // high there: it falls
  }
  bool level = true;
  for (const auto& [at, high] : tx_) {
    // tx_ holds all ten bits of a character, but an edge list only holds changes: 'A' on an idle
    // line leaves six edges.
    if (high == level) continue;
    level = high;
    tx.edges.push_back(at);
    end = std::max(end, at);
  }
  c.channels = {owr, tx};
  c.samples = end + ns(tail_us);
  return c;
}

board::RomCode rom_code(std::uint8_t family, std::uint8_t serial) {
  board::RomCode code{family, serial, 0x5A, 0x13, 0x00, 0x00, 0x00, 0};
  code[7] = board::crc8(code.data(), 7);
  return code;
}

std::vector<std::uint8_t> scratchpad(int sixteenths) {
  // Negative temperatures wrap to two's complement: -8 (-0.5 °C) becomes 0xFFF8, stored low byte
  // first as F8, FF.
  const auto word = static_cast<std::uint16_t>(sixteenths);
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(word),
                                  static_cast<std::uint8_t>(word >> 8),
                                  0x4B,
                                  0x46,
                                  0x7F,
                                  0xFF,
                                  0x0C,
                                  0x10};
  bytes.push_back(board::crc8(bytes.data(), 8));
  return bytes;
}

void skip_rom_reading(BusBuilder& bus, int sixteenths) {
  bus.reset();
  bus.write_bytes({0xCC, 0x44});
  // A sensor sends 0 while it converts, so a single 1 ends the polling at once.
  bus.read_bit(true);
  bus.reset();
  bus.write_bytes({0xCC, 0xBE});
  bus.read_bytes(scratchpad(sixteenths));
}

void write_vcd(const trace::Capture& capture, const std::string& path) {
  std::ofstream out(path);
  out << "$timescale 1 ns $end\n$scope module test $end\n";
  for (std::size_t i = 0; i < capture.channels.size(); ++i)
    out << "$var wire 1 " << static_cast<char>('!' + i) << ' ' << capture.channels[i].name << " $end\n";
  out << "$upscope $end\n$enddefinitions $end\n#0\n";
  std::vector<std::pair<std::uint64_t, std::size_t>> changes;
  for (std::size_t i = 0; i < capture.channels.size(); ++i) {
    out << (capture.channels[i].initial ? '1' : '0') << static_cast<char>('!' + i) << '\n';
    for (const std::uint64_t at : capture.channels[i].edges) changes.push_back({at, i});
  }
  std::stable_sort(changes.begin(), changes.end());
  std::vector<bool> levels;
  for (const trace::Channel& c : capture.channels) levels.push_back(c.initial);
  std::uint64_t stamped = 0;
  // Whole nanoseconds per sample, so the rate should divide 1 GHz; at 1 MHz, edge 25 is stamped
  // #25000.
  const std::uint64_t per_sample = 1'000'000'000 / capture.samplerate_hz;
  for (const auto& [at, i] : changes) {
    // Changes at the same time share one stamp, and #0 is already in the header.
    if (at * per_sample != stamped) out << '#' << (stamped = at * per_sample) << '\n';
    levels[i] = !levels[i];
    out << (levels[i] ? '1' : '0') << static_cast<char>('!' + i) << '\n';
  }
  out << '#' << capture.samples * per_sample << '\n';
  // A failed open or write leaves the stream in its failed state, so one test at the end covers
  // both.
  if (!out) throw std::runtime_error("cannot write " + path);
}

void write_sr(const trace::Capture& capture, std::uint64_t samplerate_hz, const std::string& path,
              std::size_t chunk_bytes, std::size_t skip_chunk) {
  const auto samples =
      static_cast<std::uint64_t>(capture.seconds(capture.samples) * static_cast<double>(samplerate_hz));
  std::vector<std::uint8_t> data(samples, 0);
  for (std::size_t c = 0; c < capture.channels.size(); ++c) {
    const trace::Channel& channel = capture.channels[c];
    // Sample times only grow, so the edge iterator never goes back. Edges between two samples are
    // taken together: at 1 MHz a pulse from 3100 to 3900 ns vanishes.
    auto edge = channel.edges.begin();
    bool level = channel.initial;
    for (std::uint64_t s = 0; s < samples; ++s) {
      // The source sample at this sample's time.
      const auto at =
          static_cast<std::uint64_t>(static_cast<double>(s) * static_cast<double>(capture.samplerate_hz) /
                                     static_cast<double>(samplerate_hz));
      while (edge != channel.edges.end() && *edge <= at) level = !level, ++edge;
      // One byte per sample with channel c in bit c, which limits a capture to eight channels.
      if (level) data[s] |= static_cast<std::uint8_t>(1u << c);
    }
  }
  // The rate is written in whole kHz; a remainder below 1000 Hz is dropped.
  std::string metadata = "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\ntotal probes=" +
                         std::to_string(capture.channels.size()) +
                         "\nsamplerate=" + std::to_string(samplerate_hz / 1000) + " kHz\ntotal analog=0\n";
  for (std::size_t c = 0; c < capture.channels.size(); ++c)
    metadata += "probe" + std::to_string(c + 1) + "=" + capture.channels[c].name + "\n";
  metadata += "unitsize=1\n";
  std::remove(path.c_str());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("cannot create " + path);
  // libzip reads the buffers when the archive is closed: they must live until then.
  static const std::string kVersion = "2";
  auto add = [&](const std::string& name, const void* bytes, std::size_t length) {
    // The final 0 tells libzip not to free the buffer, which stays owned here.
    zip_source_t* source = zip_source_buffer(archive, bytes, length, 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0)
      throw std::runtime_error("cannot add " + name + " to " + path);
  };
  add("version", kVersion.data(), kVersion.size());
  add("metadata", metadata.data(), metadata.size());
  // Numbering runs on past the skipped chunk, leaving a gap in the names; 0 skips none.
  // `chunk_bytes` must not be 0, or the loop never advances.
  for (std::size_t from = 0, chunk = 1; from < data.size(); from += chunk_bytes, ++chunk)
    if (chunk != skip_chunk)
      add("logic-1-" + std::to_string(chunk), data.data() + from, std::min(chunk_bytes, data.size() - from));
  // Closing does the actual writing, so disk errors surface here.
  if (zip_close(archive) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace trace_test
