// The 1-Wire link layer of a captured line: its low phases as resets (with the presence pulse that
// answers them) and time slots, each with the bit the line carried.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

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
};

// A reset or a slot, in the order they happened.
struct LinkEvent {
  enum class Kind { Reset, Slot } kind;
  std::size_t index;  // into LinkLayer::resets or ::slots
};

struct LinkLayer {
  std::vector<Reset> resets;
  std::vector<Slot> slots;
  std::vector<LinkEvent> events;
  bool starts_low = false;  // the first low phase began before the capture did (it is left out)
  bool ends_low = false;    // the capture ends while the line is low (the last phase has no rise)
};

// A low phase at least this long is a reset (one shorter than 480 µs but longer than any slot is
// a reset too short, judged against its window rather than read as a bit).
inline constexpr double kResetThresholdUs = 240;
// A low phase that starts this soon after a reset's rise is that reset's presence pulse, unless it
// lasts a reset's 480 µs itself (a line held low).
inline constexpr double kPresenceSearchUs = 240;

LinkLayer decode_link(const Capture& capture, const Channel& line);

// Whether a channel looks like a 1-Wire line: a reset (as decode_link counts one) followed within 1 ms
// by a shorter low phase.
bool carries_onewire(const Capture& capture, const Channel& line);

}  // namespace trace
