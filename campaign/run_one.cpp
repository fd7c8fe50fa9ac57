/*
 * Carries out one run on a simulated board, natively or on the emulated image, and records what
 * the firmware printed. Callbacks set on the board before it starts fill the Outcome with lines
 * and their times and, when asked, a list of the bus's pulses. The Outcome must come in zeroed and
 * the pulse count at 0, since nothing here clears them. mark_resets is a separate step on the
 * finished list.
 */
#include "campaign/run_one.h"

#include <cstring>
#include <memory>
#include <utility>

#include "analysis/run_analysis.h"
#include "board/board.h"
#include "board/onewire/bus.h"
#include "board/parts.h"
#include "board/units.h"
#include "campaign/options.h"
#include "emu/run_image.h"
#include "host/run_native.h"

namespace campaign {

using board::Ticks;

apps::RunOptions options_of(const Run& run) {
  // An emulated run's command line is tempnode-emu's, which takes resets too.
  static const apps::Program kEmulated{kCampaign.name, true, ""};
  return apps::parse_run_options(run.engine == Engine::Native ? kCampaign : kEmulated, run.arguments, false);
}

namespace {

// Writes over the terminator and relies on the zero after it. Once one byte is left for the
// terminator, further characters are dropped.
void append(char* text, char c) {
  const std::size_t length = std::strlen(text);
  if (length + 1 < kLineText) text[length] = c;
}

}  // namespace

void run_one(const Run& run, const emu::ElfImage* image, const std::string& image_path, bool reference,
             Outcome& out, Pulse* pulses, std::size_t* pulse_count) {
  const apps::RunOptions options = options_of(run);
  board::Scenario scenario = options.scenario;
  if (run.crystal_startup != 0) scenario.crystal_startup = run.crystal_startup;
  board::Board b(scenario);
  // The count also sets the time limit below: 3 lines give 5 * 3 + 2 = 17 s.
  const unsigned lines = options.lines.value_or(kMaxLines);
  b.stop_after_lines(lines);
  // A reading takes at most about 4 s (a conversion that never ends: 50000 poll slots).
  b.stop_at(board::seconds(5 * lines + 2));
  const board::Terminal& terminal = b.parts().terminal;
  std::uint64_t framing_errors = 0;
  b.on_serial_byte([&out, &terminal, &framing_errors](int usart, std::uint8_t byte, Ticks at) {
    if (usart != 3 || out.lines >= kMaxLines) return;
    char* text = out.text[out.lines];
    // The counter is compared with its last value, so several errors since the byte before leave
    // one mark.
    if (terminal.framing_errors(3) != framing_errors) {  // since the byte before
      framing_errors = terminal.framing_errors(3);
      append(text, kFramingMark);
    }
    if (byte == '\n') {
      out.at[out.lines++] = at;
    } else if (byte != '\r') {
      // A received byte equal to the mark becomes '?', so a mark in the text stands for a framing
      // error.
      append(text, byte == kFramingMark ? '?' : static_cast<char>(byte));
    }
  });
  if (pulses != nullptr) {
    board::OneWireBus& bus = b.parts().onewire.bus();
    // Shared, so that copies of the callback work on the same state.
    auto state = std::make_shared<std::pair<Ticks, std::uint64_t>>(0, 0);  // last fall, resets + slots
    bus.on_level_change([&bus, state, pulses, pulse_count](Ticks at, bool high) {
      if (!high) state->first = at;
      const std::uint64_t seen = bus.resets() + bus.slots();
      if (seen == state->second || *pulse_count >= kMaxPulses) return;
      state->second = seen;
      pulses[(*pulse_count)++] = {state->first, false, bus.slots()};
    });
  }
  if (run.engine == Engine::Native) {
    out.fault = host::run_native(b, reference ? host::Execution::Reference : host::Execution::Fast).stop ==
                board::RunOutcome::Stop::Fault;
  } else {
    // With TEMPNODE_COVERAGE_DIR set (make coverage), the run leaves its coverage there.
    const std::unique_ptr<analysis::RunAnalysis> coverage =
        analysis::coverage_from_environment(image_path, *image, "campaign");
    emu::CoreOptions options;
    options.observer = coverage ? coverage->observer() : nullptr;
    if (reference) options.execution = emu::Execution::Reference;
    emu::CoreStats stats;
    out.fault = emu::run_image(b, *image, options, &stats).stop == board::RunOutcome::Stop::Fault;
    if (coverage) coverage->finish(stats.cycles, b.serial_lines(3));
  }
  // Set last: a run that throws or dies earlier leaves it unset.
  out.finished = 1;
}

// A pulse that did not raise the slot count is a reset. Counts 0, 1, 2, 2, 3 read as reset, slot,
// slot, reset, slot. The list must start at the run's first pulse.
void mark_resets(Pulse* pulses, std::size_t count) {
  std::uint64_t slots = 0;
  for (std::size_t i = 0; i < count; ++i) {
    pulses[i].reset = pulses[i].slot == slots;
    slots = pulses[i].slot;
  }
}

}  // namespace campaign
