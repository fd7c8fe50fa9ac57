#include "emu/debug_control.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "emu/isa/thumb.h"

namespace emu {

namespace {

constexpr std::uint32_t kIpsrMask = 0x1FF;
constexpr std::uint32_t kThumbState = 1u << 24;

bool in_peripheral_space(std::uint32_t address) {
  for (const DeviceWindow& window : kDeviceWindows) {
    if (left_in(window.base, window.size, address) != 0) return true;
  }
  return false;
}

}  // namespace

DebugControl::DebugControl(BoardPort& port, Engine& engine, Memory& memory, TimeKeeper& time,
                           ExceptionModel& exceptions, RunControl& run)
    : port_(port), engine_(engine), memory_(memory), time_(time), exceptions_(exceptions), run_(run) {
  exceptions_.debugger_stops_at = [this](std::uint32_t address) {
    return stepping_ || after_access_hook_ != 0 || breakpoints_.contains(address);
  };
}

void DebugControl::prepare_resume() {
  // Idle iterations counted without being run would pass a step, a breakpoint or a watched access
  // unseen, and a replay (which stops at positions) could not tell them apart.
  time_.set_debugger_watching(watching());
  step_over_ = breakpoints_.contains(run_.resume_at) ? run_.resume_at : kNoAddress;
  step_from_ = run_.resume_at;
  step_started_ = false;
  if (stepping_) {
    engine_.retranslate(run_.resume_at, 2, "retranslate where a step starts");
    enter_block(run_.resume_at);
  }
  fit_watch_hook();
}

std::uint64_t DebugControl::entries() const {
  std::uint64_t taken = 0;
  for (const ExceptionStats& e : time_.stats().exceptions) taken += e.taken;
  return taken;
}

std::uint64_t DebugControl::position() const { return time_.stats().instructions + entries() - uncounted_; }

void DebugControl::limit_to(std::uint64_t position) { limit_ = position; }

void DebugControl::halt_past(std::uint64_t position) {
  const std::uint64_t now = this->position();
  halt_past_ =
      position == kNoLimit ? kNoLimit : time_.stats().instructions + (position > now ? position - now : 0);
}

void DebugControl::check_limit(const CachedBlock& block) {
  if (time_.stats().instructions + entries() + block.timing.instructions > limit_) time_.halt_at_next_block();
}

// A breakpoint at the start of the block running was the block hook's to stop at.
void DebugControl::on_breakpoint(std::uint32_t address) {
  if (address == time_.last_block()) return;
  if (address == step_over_) {
    step_over_ = kNoAddress;
    return;
  }
  if (inside_it_block(address)) {
    if (!pending_stop_) {
      pending_stop_ =
          RunResult{Stop::Breakpoint,
                    "breakpoint at " + run_.where(address) + ", inside an IT block: stopped after its block",
                    0, address};
    }
    time_.halt_at_next_block();
    return;
  }
  stop_before(address, {Stop::Breakpoint, "breakpoint at " + run_.where(address), 0, address});
}

void DebugControl::on_step(std::uint32_t address) {
  if ((!step_started_ && address == step_from_) || inside_it_block(address)) {
    step_started_ = true;
    return;
  }
  stop_before(address, {Stop::Stepped, "stepped to " + run_.where(address), 0, address});
}

// The engine does not stop at once inside an IT block (it runs on to the end of the translated block),
// nor keep the block's state for resuming there: no stop is made inside one. A step goes through the
// block whole; a breakpoint inside one stops at the next block start.
bool DebugControl::inside_it_block(std::uint32_t address) const {
  std::uint8_t state = 0;  // ITSTATE: condition and mask
  for (std::uint32_t at = time_.last_block(); at < address;) {
    const std::uint8_t* code = memory_.at(at, 2);
    if (code == nullptr) return false;
    const std::uint16_t first = static_cast<std::uint16_t>(code[0] | code[1] << 8);
    if ((state & 0x7) != 0) {
      state = static_cast<std::uint8_t>((state & 0xE0) | ((state << 1) & 0x1F));  // one more of the block
    } else {
      state = (first & 0xFF00) == 0xBF00 && (first & 0xF) != 0 ? static_cast<std::uint8_t>(first) : 0;  // IT
    }
    at += instruction_length(first);
  }
  return (state & 0xF) != 0;
}

void DebugControl::stop_before(std::uint32_t address, RunResult result) {
  if (run_.ending()) return;
  const std::uint32_t block = time_.last_block(), end = block + time_.last_block_size();
  uncounted_ = 0;
  if (const std::uint8_t* code = memory_.at(block, end - block);
      code != nullptr && address - block < end - block) {
    for (std::uint32_t at = address; at < end;
         at += instruction_length(code[at - block] | code[at - block + 1] << 8))
      ++uncounted_;
  }
  run_.resume_at = address;
  resume_marker_ = address;
  if (pending_stop_) {
    result = *pending_stop_;
    pending_stop_.reset();
    time_.cancel_halt();
  }
  run_.end(std::move(result));
}

void DebugControl::on_watch(bool write, std::uint32_t address, unsigned size) {
  for (const Watchpoint& w : watchpoints_) {
    bool kind = w.access == Access::Any || (w.access == Access::Write) == write;
    if (!kind || address >= w.address + w.length || address + size <= w.address) continue;
    if (!pending_stop_) {
      std::uint32_t at = std::max(address, w.address);
      pending_stop_ = RunResult{Stop::Watchpoint, (write ? "store to " : "load from ") + hex(at),  0, at,
                                FaultKind::None,  w.access == Access::Any ? Access::Any : w.access};
    }
    time_.halt_at_next_block();
    return;
  }
}

bool DebugControl::breaks_at_block_start(std::uint32_t address) {
  if (!breakpoints_.contains(address)) return false;
  if (address == step_over_) {
    step_over_ = kNoAddress;
    return false;
  }
  uncounted_ = 0;
  run_.resume_at = time_.take_last_block();
  run_.end({Stop::Breakpoint, "breakpoint at " + run_.where(address), 0, address});
  return true;
}

void DebugControl::halt_at_block_start() {
  time_.cancel_halt();
  uncounted_ = 0;
  run_.resume_at = time_.take_last_block();
  RunResult result{stepping_ ? Stop::Stepped : Stop::Halted,
                   (stepping_ ? "stepped to " : "halted at ") + run_.where(run_.resume_at), 0,
                   run_.resume_at};
  if (pending_stop_) {
    result = *pending_stop_;
    pending_stop_.reset();
  }
  run_.end(std::move(result));
}

// The instruction hook reaches only code translated anew: the block a step starts in
// (prepare_resume drops it), and any block it leads to, where the step stops at the block hook before
// the block runs. So no other block is translated again, and those once more when stepping ends.
void DebugControl::set_stepping(bool on) {
  if (on == stepping_) return;
  if (on) {
    step_hook_ = engine_.hook_code<&DebugControl::on_step>(*this, 1, 0, "hook every instruction");
  } else {
    engine_.remove(step_hook_, "unhook every instruction");
    for (std::uint32_t address : stepped_blocks_)
      engine_.retranslate(address, 2, "retranslate a stepped block");
    stepped_blocks_.clear();
  }
  stepping_ = on;
}

void DebugControl::enter_block(std::uint32_t address) {
  if (address != step_from_ || step_started_) time_.halt_at_next_block();
  if (stepped_blocks_.size() < kMostSteppedBlocks) stepped_blocks_.push_back(address);
}

// Only the code around the breakpoint is translated anew (a page's worth at most), with the hook.
void DebugControl::add_breakpoint(std::uint32_t address) {
  address &= ~1u;
  if (breakpoints_.contains(address)) return;
  breakpoints_[address] =
      engine_.hook_code<&DebugControl::on_breakpoint>(*this, address, address, "set a breakpoint");
  engine_.retranslate(address, 2, "retranslate at a breakpoint");
}

void DebugControl::remove_breakpoint(std::uint32_t address) {
  auto found = breakpoints_.find(address & ~1u);
  if (found == breakpoints_.end()) return;
  engine_.remove(found->second, "remove a breakpoint");
  engine_.retranslate(found->first, 2, "retranslate at a breakpoint");
  breakpoints_.erase(found);
}

bool DebugControl::add_watchpoint(std::uint32_t address, std::uint32_t length, Access access) {
  if (length == 0 || length > left_in(kRamBase, kRamSize, address)) return false;
  watchpoints_.push_back({address, length, access});
  return true;
}

void DebugControl::remove_watchpoint(std::uint32_t address, std::uint32_t length, Access access) {
  auto found = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const auto& w) {
    return w.address == address && w.length == length && w.access == access;
  });
  if (found != watchpoints_.end()) watchpoints_.erase(found);
}

// One engine hook covers every watchpoint, fitted to them as a run starts: setting and removing them
// while halted touches no hook (the engine keeps a removed hook, slowing every access it could see,
// until the end of the run after its removal).
void DebugControl::fit_watch_hook() {
  WatchHook wanted;
  for (const Watchpoint& w : watchpoints_) {
    // An access that begins up to 3 bytes before the location reaches it too.
    wanted.first = std::min(wanted.first, std::max(kRamBase, w.address - 3));
    wanted.last = std::max(wanted.last, w.address + w.length - 1);
    wanted.reads |= w.access != Access::Write;
    wanted.writes |= w.access != Access::Read;
  }
  if (wanted == watch_hook_) return;
  if (watch_hook_.reads || watch_hook_.writes) engine_.remove(watch_hook_.hook, "stop watching memory");
  const bool watching = wanted.reads || wanted.writes;
  if (watching) {
    if (!memory_hooked_) hook_memory_for_good();
    const Access access = !wanted.writes ? Access::Read : !wanted.reads ? Access::Write : Access::Any;
    wanted.hook = engine_.hook_data<&DebugControl::on_watch>(*this, access, wanted.first, wanted.last);
  }
  watch_hook_ = wanted;
  watch_each_instruction(watching);
}

// While a watchpoint is set every instruction is hooked (the run some 2 times slower), so that a hit
// stops before the instruction after the access. Code is translated anew, with the hook or without it.
void DebugControl::watch_each_instruction(bool on) {
  if (on == (after_access_hook_ != 0)) return;
  if (on) {
    after_access_hook_ =
        engine_.hook_code<&DebugControl::after_access>(*this, 1, 0, "hook every instruction");
  } else {
    engine_.remove(after_access_hook_, "unhook every instruction");
    after_access_hook_ = 0;
  }
  retranslate_all_code();
}

// Before each instruction while watching: the access the last one made to a watched location stops
// here (inside an IT block, at the next block start instead).
void DebugControl::after_access(std::uint32_t address) {
  if (!pending_stop_ || pending_stop_->stop != Stop::Watchpoint || inside_it_block(address)) return;
  stop_before(address, {});
}

void DebugControl::retranslate_all_code() {
  engine_.retranslate(kFlashBase, kFlashSize, "retranslate flash");
  engine_.retranslate(kBootAlias, kFlashSize, "retranslate flash");
  engine_.retranslate(kRamBase, kRamSize, "retranslate RAM");
}

// The engine looks for memory hooks only in code translated while one exists. The first watchpoint
// leaves one for good, which matches no address (the run is some 7% slower with it), and has all code
// translated anew; the fitted hook is then seen wherever it is put.
void DebugControl::hook_memory_for_good() {
  constexpr std::uint32_t kNowhere = 0xFFFFFFFF;
  engine_.hook_data<&DebugControl::on_watch>(*this, Access::Any, kNowhere, kNowhere);
  retranslate_all_code();
  memory_hooked_ = true;
}

std::uint32_t DebugControl::read_register(Register r) {
  if (r == Register::Pc) return run_.resume_at;
  std::uint32_t value = engine_.read(r);
  // The CPU model runs handlers in thread mode: IPSR comes from the exceptions entered.
  if (r == Register::Xpsr) {
    value = (value & ~kIpsrMask) | kThumbState | static_cast<std::uint32_t>(exceptions_.active());
  }
  return value;
}

void DebugControl::write_register(Register r, std::uint32_t value) {
  if (r == Register::Pc) {
    run_.resume_at = value & ~1u;
    resume_marker_ = kNoAddress;
    return;
  }
  engine_.write(r == Register::Xpsr ? Register::Flags : r, value);
}

// One piece of a debugger's access to the peripherals: the widest aligned load or store that fits.
std::uint32_t DebugControl::peripheral_access(std::uint32_t address, std::uint32_t left, std::uint8_t* bytes,
                                              bool write) {
  unsigned size = address % 4 == 0 && left >= 4 ? 4 : address % 2 == 0 && left >= 2 ? 2 : 1;
  if (write) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes, size);
    time_.touch_board();
    time_.run_board();
    port_.write(address, value, size);
    time_.refresh();
  } else {
    std::uint32_t value = port_.peek(address, size);
    std::memcpy(bytes, &value, size);
  }
  return size;
}

bool DebugControl::debug_read(std::uint32_t address, std::span<std::uint8_t> bytes) {
  for (std::uint32_t done = 0; done < bytes.size();) {
    std::uint32_t at = address + done, left = static_cast<std::uint32_t>(bytes.size()) - done;
    std::uint32_t run =
        std::max({left_in(kFlashBase, kFlashSize, at), left_in(kBootAlias, kFlashSize, at),
                  left_in(kRamBase, kRamSize, at), left_in(kSystemMemoryBase, kSystemMemorySize, at)});
    if (run != 0) {
      run = std::min(run, left);
      std::memcpy(bytes.data() + done, memory_.at(at, run), run);
      done += run;
    } else if (in_peripheral_space(at)) {
      done += peripheral_access(at, left, bytes.data() + done, false);
    } else {
      return false;
    }
  }
  return true;
}

bool DebugControl::debug_write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  for (std::uint32_t done = 0; done < bytes.size();) {
    std::uint32_t at = address + done, left = static_cast<std::uint32_t>(bytes.size()) - done;
    if (std::uint32_t run = std::min(left_in(kRamBase, kRamSize, at), left); run != 0) {
      std::memcpy(memory_.at(at, run), bytes.data() + done, run);
      engine_.retranslate(at, run, "retranslate");
      done += run;
    } else if (in_peripheral_space(at)) {
      std::uint8_t piece[4];
      std::memcpy(piece, bytes.data() + done, std::min<std::uint32_t>(left, 4));
      done += peripheral_access(at, left, piece, true);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace emu
