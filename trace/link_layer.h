// The 1-Wire link layer of a captured line: its low phases as resets (with the presence pulse that
// answers them) and time slots, each with the bit the line carried.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/onewire/windows.h"
#include "trace/capture.h"

namespace trace {

inline constexpr std::uint64_t kNoSample = UINT64_MAX;

struct LowPhase {
  std::uint64_t fall;
  std::uint64_t rise;  // kNoSample: the capture ends while the line is low
};

struct Reset {
  LowPhase low;
  std::optional<LowPhase> presence;
};

struct Slot {
  LowPhase low;
  std::uint64_t next_fall = kNoSample;  // of the next slot, when one follows before a reset
  bool bit;                             // 1: the line was high again before the master's latest sample
  bool past_hold = false;               // low longer than any sensor holds a 0: the master's write 0
};

// A reset or a slot, in the order they happened.
struct LinkEvent {
  enum class Kind { Reset, Slot } kind;
  std::size_t index;  // into LinkLayer::resets or ::slots
};

// A pulse of one sample splitting a phase, where a sample is shorter than the shortest phase of the bus
// (1 µs): left out of the phases, so that those around it are judged as the master meant them.
struct Glitch {
  std::uint64_t at;
  bool high;  // a high inside a low phase; else a low inside a high one
};

struct LinkLayer {
  std::vector<Reset> resets;
  std::vector<Slot> slots;
  std::vector<LinkEvent> events;
  std::vector<Glitch> glitches;
  bool starts_low = false;             // the first low phase began before the capture did (left out)
  std::uint64_t leading_low_rise = 0;  // where it ended (kNoSample: it never did)
  bool ends_low = false;               // the capture ends while the line is low (the last phase has no rise)
};

// A low phase at least this long is a reset (one shorter than 480 µs but longer than any slot is
// a reset too short, judged against its window rather than read as a bit).
inline constexpr double kResetThresholdUs = 240;
// A sensor lets a 0 go within 60 µs of the fall; the line's rise through the pull-up adds a little to
// what a capture shows (half a microsecond on the simulated board's bus). A slot's low longer than this
// is the master's own, a write 0, whatever the protocol expected there.
inline constexpr double kLongestHoldUs = board::onewire_windows::kRead0Hold.high_us + 1.0;
using board::onewire_windows::kLongestResetUs;
// A low phase that starts this soon after a reset's rise is that reset's presence pulse, unless it
// lasts a reset's 480 µs itself (a line held low).
inline constexpr double kPresenceSearchUs = 240;
// The shortest phase a master or a sensor makes: write-1 low, read low and recovery. A sample shorter
// than this tells a glitch (one sample) from a phase.
inline constexpr double kShortestPhaseUs = 1;

LinkLayer decode_link(const Capture& capture, const Channel& line);

// What makes the capture's time base impossible for a 1-Wire line, measured on `line`: every low phase
// longer than any reset, or none as long as the shortest phase of the bus (1 µs) or longer than one
// sample; nothing when it makes sense (or there are too few low phases to tell).
std::optional<std::string> time_base_problem(const Capture& capture, const Channel& line);

// Whether a channel looks like a 1-Wire line: a reset (as decode_link counts one) followed within 1 ms
// by a shorter low phase.
bool carries_onewire(const Capture& capture, const Channel& line);

}  // namespace trace
