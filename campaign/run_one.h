// One run of the campaign on a fresh board, natively or on the emulated image, and what it left: the
// lines USART3 sent and when each ended, in a fixed record that a child process can fill in memory it
// shares with the campaign.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "apps/run_options.h"
#include "board/time.h"
#include "campaign/runs.h"
#include "emu/elf_image.h"

namespace campaign {

inline constexpr unsigned kMaxLines = 4;
inline constexpr std::size_t kLineText = 16;
inline constexpr std::size_t kMaxPulses = 1 << 16;
// Where the terminal met a framing error (a frame cut by a reset or a power cycle), the line's text holds
// this mark; a byte '~' that USART3 really sent is kept as '?'.
inline constexpr char kFramingMark = '~';

struct Outcome {
  std::uint8_t finished;  // 1: ran to its end; 0: the process died
  std::uint8_t lines;
  std::uint8_t fault;  // the firmware stopped (a fault, an unbound interrupt, too few flash wait states)
  char text[kMaxLines][kLineText];  // without CR, with kFramingMark where a frame was lost
  board::Ticks at[kMaxLines];
};

// The run's command line as tempnode-native takes it.
apps::RunOptions options_of(const Run& run);

// Runs one command line on a fresh board (in a process of its own: the native firmware's statics start
// from zero as on the chip). `image` is needed for an emulated run; with `pulses`, the master's slots and
// resets go there (up to kMaxPulses), counted in `pulse_count`.
void run_one(const Run& run, const emu::ElfImage* image, const std::string& image_path, bool reference,
             Outcome& out, Pulse* pulses = nullptr, std::size_t* pulse_count = nullptr);

// Whether a reset or a slot: a pulse whose slot number did not move is a reset.
void mark_resets(Pulse* pulses, std::size_t count);

}  // namespace campaign
