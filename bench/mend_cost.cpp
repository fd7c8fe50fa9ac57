// What the reading's checks cost on the bus, measured on the image's run: the segments of a reading
// between resets (their lengths in virtual time), set against the 750 ms conversion they wait for.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "board/board.h"
#include "board/onewire/bus.h"
#include "board/parts.h"
#include "emu/run_image.h"

namespace bench {

namespace {

// One reset and the slots after it, up to the next reset.
struct Segment {
  board::Ticks from = 0, to = 0;
  std::uint64_t slots = 0;
};

double ms_of(board::Ticks t) {
  return static_cast<double>(t) / static_cast<double>(board::kTicksPerUs) / 1000.0;
}

const char* what(const Segment& s) {
  constexpr std::uint64_t kAddress = 9 * 8, kCommand = 8;
  if (s.slots == kAddress + kCommand + 9 * 8) return "scratchpad read";
  if (s.slots == kAddress + kCommand + 3 * 8) return "scratchpad write (the mark)";
  return "convert and poll";
}

}  // namespace

void mend_cost(const emu::ElfImage& image) {
  std::printf(
      "== The reading's bus time, measured (image, emulated; one DS1822 at 12 bits, 750 ms conversions)\n");
  board::Board b(measuring_board());
  b.stop_after_lines(3);
  std::vector<Segment> segments;
  std::vector<board::Ticks> lines;
  board::OneWireBus& bus = b.parts().onewire.bus();
  board::Ticks last_fall = 0;
  std::uint64_t resets = 0, slots = 0;
  bus.on_level_change([&](board::Ticks at, bool high) {
    if (!high) last_fall = at;
    if (bus.resets() != resets) {
      if (!segments.empty()) segments.back().to = last_fall;
      segments.push_back({last_fall, last_fall, 0});
    } else if (bus.slots() != slots && !segments.empty()) {
      segments.back().slots += bus.slots() - slots;
    }
    resets = bus.resets();
    slots = bus.slots();
  });
  b.on_serial_byte([&](int usart, std::uint8_t byte, board::Ticks at) {
    if (usart == 3 && byte == '\n') lines.push_back(at);
  });
  emu::run_image(b, image);
  if (lines.size() < 3 || segments.size() < 2) {
    std::printf("  the run gave no readings to measure\n");
    return;
  }
  // Readings 1 (it marks the sensor) and 2 (as every later one): their segments up to their line.
  for (unsigned r = 0; r < 2; ++r) {
    const board::Ticks from = r == 0 ? 0 : lines[0], to = lines[r];
    double bus_ms = 0, poll_ms = 0, extra_ms = 0;
    unsigned reads = 0;
    std::printf("  reading %u:\n", r + 1);
    for (const Segment& s : segments) {
      // The start-up reset is no reading's; a closing reset's segment runs on to the next reading.
      if (s.from < from || s.from >= to || s.from == segments.front().from || s.slots == 0) continue;
      const double length = ms_of(s.to - s.from);
      std::printf("    %-30s %8.3f ms  (%llu slots)\n", what(s), length,
                  static_cast<unsigned long long>(s.slots));
      bus_ms += length;
      const std::string kind = what(s);
      if (kind == "convert and poll") poll_ms += length;
      if (kind == "scratchpad read" && ++reads != (r == 0 ? 2u : 1u)) extra_ms += length;
      if (kind == "scratchpad write (the mark)") extra_ms += length;
    }
    std::printf(
        "    bus time besides Convert T and its poll %7.3f ms and the closing reset, of which the checks add "
        "%6.3f ms"
        " (%.2f %% of the 750 ms conversion)\n",
        bus_ms - poll_ms, extra_ms, extra_ms / 750.0 * 100.0);
  }
  std::printf(
      "  and in the poll: 10 µs more per slot (the line's level looked at after each), so its end is\n"
      "  seen at most one slot later; the done answer is read twice (one slot more)\n");
}

}  // namespace bench
