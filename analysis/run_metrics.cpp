/*
 * Turns the core's events into the figures of a run. What a block does to SP and to the interrupt
 * mask is worked out once, in observes(), and kept by address; block() then applies it to the SP
 * and cycle of each run of that block. Exception entries and returns push and pop a stack of
 * active handlers, which is how nested handlers' cycles are kept apart. metrics() reads the
 * gathered state without changing it.
 */
#include "analysis/run_metrics.h"

#include <algorithm>

#include "analysis/block_code.h"
#include "emu/isa/thumb.h"
#include "emu/memory_map.h"

namespace analysis {

namespace {

constexpr board::Ticks kWindow = board::ms(1);
constexpr int kFirstRequestable = 15;  // SysTick and the interrupts have requests; faults do not

// The share of a millisecond at `hz` that `cycles` take.
double share_of_window(std::uint64_t cycles, std::uint64_t hz) {
  // For example, 16,000 cycles at 64 MHz are 0.25 of a millisecond.
  return hz == 0 ? 0 : static_cast<double>(cycles) * 1000.0 / static_cast<double>(hz);
}

}  // namespace

StackRegion stack_region(const emu::ElfImage& image) {
  // The first word of flash is the initial SP; if it cannot be read, the region is empty.
  StackRegion region{emu::kRamBase, image.word_at(emu::kFlashBase).value_or(emu::kRamBase)};
  for (const emu::Symbol& symbol : image.symbols()) {
    // Without the size test, an empty symbol placed exactly at the top would match and leave a
    // region of no bytes.
    if (!symbol.function && symbol.size != 0 && symbol.address + symbol.size == region.top) {
      region.bottom = symbol.address;
    }
  }
  return region;
}

void MetricsRecorder::learn(std::uint32_t address, std::span<const std::uint8_t> code) {
  Effects& e = effects_[address];
  // Starts afresh, since masks would otherwise pile up when the same address is learned again.
  e = Effects{};
  std::optional<std::int32_t> offset = 0;  // none once SP is set from elsewhere: the next block tells
  const std::vector<InstructionAt> instructions = instructions_of(address, code);
  for (std::uint32_t k = 0; k < instructions.size(); ++k) {
    const InstructionAt& i = instructions[k];
    const std::optional<std::int32_t> change = emu::stack_change(i.first, i.second);
    // Offsets add up along the block: changes of -16 and -8 give -24. After one unknown change the
    // offset stays unknown, and the lowest found so far stands.
    offset = offset && change ? std::optional(*offset + *change) : std::nullopt;
    if (offset && *offset < e.lowest) {
      e.lowest = *offset;
      e.deepest = functions_.at(i.address);
    }
    if (const emu::MaskChange mask = emu::mask_change(i.first); mask != emu::MaskChange::None)
      e.masks.emplace_back(k, mask == emu::MaskChange::Mask);
  }
  e.notable = e.lowest < 0 || !e.masks.empty();
}

bool MetricsRecorder::observes(std::uint32_t address, std::span<const std::uint8_t> code) {
  learn(address, code);
  return effects_[address].notable;
}

void MetricsRecorder::deeper(std::uint32_t sp, const std::string& where) {
  // A tie keeps the function that reached this depth first.
  if (lowest_sp_ && sp >= *lowest_sp_) return;
  lowest_sp_ = sp;
  deepest_ = where;
}

void MetricsRecorder::block(const emu::BlockRun& run) {
  auto found = effects_.find(run.address);
  if (found == effects_.end()) return;
  const Effects& e = found->second;
  // The cast of a negative offset relies on unsigned wrap-around: adding -24 this way gives SP
  // less 24.
  if (e.lowest < 0) deeper(run.sp + static_cast<std::uint32_t>(e.lowest), functions_.name(e.deepest));
  for (const auto& [index, masks] : e.masks) {
    // The cycle at which the mask instruction is done: the block's start, all its flash cycles,
    // then the costs up to and including that instruction. Start 1000, flash 5 and costs 1, 1, 2
    // give 1007 for index 1.
    std::uint64_t after = run.start.cycle + run.flash_cycles;
    for (std::uint32_t k = 0; k <= index && k < run.costs.size(); ++k) after += run.costs[k];
    // Masking again while masked does not restart the stretch.
    if (masks && !masked_since_) masked_since_ = after;
    if (!masks && masked_since_) {
      longest_masked_ = std::max(longest_masked_, after - *masked_since_);
      masked_since_.reset();
    }
  }
}

void MetricsRecorder::exception_entered(const emu::ExceptionEntry& entry) {
  // Goes back to the entry's first cycle, so that the entry is charged to the handler.
  const std::uint64_t start = entry.handler_start.cycle - entry.cycles;
  active_.push_back({entry.exception, start, entry.handler_start.at, entry.handler_start.hz});
  // Repeats the test in deeper() so that the names are put together only for a new lowest SP.
  if (!lowest_sp_ || entry.frame < *lowest_sp_) {
    deeper(entry.frame, functions_.name(functions_.at(entry.handler)) + ", interrupting " +
                            functions_.name(functions_.at(entry.interrupted)));
  }
  if (entry.exception < kFirstRequestable || entry.handler_start.at < entry.requested) return;
  const board::Ticks latency = entry.handler_start.at - entry.requested;
  HandlerLoad& load = loads_[static_cast<std::size_t>(entry.exception)];
  load.worst_latency = std::max(load.worst_latency, latency);
  if (latency > worst_latency_) {
    worst_latency_ = latency;
    worst_latency_exception_ = entry.exception;
  }
}

void MetricsRecorder::count(HandlerLoad& load, Window& window, const Active& active, std::uint64_t cycles) {
  // The handler's cycles all go to the millisecond in which its first instruction ran: a start at
  // 2.7 ms counts in the window from 2 ms.
  const board::Ticks start = active.at - active.at % kWindow;
  if (start != window.start) {
    window = {start, 0};
  }
  window.cycles += cycles;
  const double share = share_of_window(window.cycles, active.hz);
  if (share > load.busiest_share) {
    load.busiest_share = share;
    load.busiest_at = window.start;
  }
  load.cycles += cycles;
}

void MetricsRecorder::exception_returned(int exception, std::uint64_t, emu::Moment end) {
  // A return without a known entry, as after reset() has emptied the stack, is ignored.
  if (active_.empty()) return;
  const Active active = active_.back();
  active_.pop_back();
  const std::uint64_t whole = end.cycle - active.start;
  // A handler of 500 cycles pre-empted for 120 has 380 of its own. The handler below it is then
  // charged with the full 500 as nested, which already holds the 120. The min keeps the unsigned
  // difference from wrapping.
  const std::uint64_t own = whole - std::min(whole, active.nested);
  if (!active_.empty()) active_.back().nested += whole;
  HandlerLoad& load = loads_[static_cast<std::size_t>(exception)];
  load.exception = exception;
  load.taken += 1;
  load.longest = std::max(load.longest, own);
  count(load, windows_[static_cast<std::size_t>(exception)], active, own);
  // Faults keep their own entry but stay out of the sum over interrupts.
  if (exception >= kFirstRequestable) {
    all_.taken += 1;
    count(all_, all_window_, active, own);
  }
}

// The reset unmasks the interrupts and leaves every handler.
void MetricsRecorder::reset(emu::Moment at) {
  if (masked_since_ && at.cycle > *masked_since_)
    longest_masked_ = std::max(longest_masked_, at.cycle - *masked_since_);
  masked_since_.reset();
  active_.clear();
}

RunMetrics MetricsRecorder::metrics(std::uint64_t cycles, unsigned readings) const {
  RunMetrics m;
  m.cycles = cycles;
  // Works on a copy, so the stored loads are left as they are.
  auto share = [&](HandlerLoad load) {
    load.share = cycles == 0 ? 0 : static_cast<double>(load.cycles) / static_cast<double>(cycles);
    return load;
  };
  for (const HandlerLoad& load : loads_) {
    if (load.taken != 0) m.handlers.push_back(share(load));
  }
  m.all_interrupts = share(all_);
  m.all_interrupts.worst_latency = worst_latency_;
  m.longest_masked = longest_masked_;
  // A stretch still open at the end counts up to the last cycle.
  if (masked_since_ && cycles > *masked_since_)
    m.longest_masked = std::max(m.longest_masked, cycles - *masked_since_);
  m.worst_latency = worst_latency_;
  m.worst_latency_exception = worst_latency_exception_;
  m.lowest_sp = lowest_sp_;
  m.stack = stack_;
  // Stays 0 if SP never went below the top; the unsigned difference would wrap otherwise.
  if (lowest_sp_ && *lowest_sp_ < stack_.top) m.stack_used = stack_.top - *lowest_sp_;
  m.deepest_function = deepest_;
  m.readings = readings;
  if (readings != 0) m.cycles_per_reading = cycles / readings;
  return m;
}

}  // namespace analysis
