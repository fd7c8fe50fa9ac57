/*
 * Rebuilds the call stack from block starts and charges cycles to it. Events must come in running
 * order: call() leaves a pending call that the next block() turns into a frame, spend() adds to
 * the context's counter and its innermost stack, and pop() books a frame's time as that counter's
 * growth since the frame was pushed. A handler gets a context of its own on top, so the
 * interrupted one's counter stands still meanwhile.
 */
#include "analysis/call_tracker.h"

#include <algorithm>

namespace analysis {

std::uint32_t CallTracker::stack_for(std::uint32_t parent, std::uint32_t function) {
  auto [at, added] = stack_index_.try_emplace({parent, function}, static_cast<std::uint32_t>(stacks_.size()));
  if (added) stacks_.push_back({function, parent, 0});
  return at->second;
}

void CallTracker::push(Context& context, std::uint32_t function, std::uint32_t return_address,
                       std::uint32_t sp, Call call) {
  const std::uint32_t parent = context.frames.empty() ? kNone : context.frames.back().stack;
  context.frames.push_back({function, stack_for(parent, function), return_address, sp, call, context.cycles});
}

void CallTracker::pop(Context& context) {
  const Frame& frame = context.frames.back();
  const std::uint64_t inclusive = context.cycles - frame.start;
  // A context's first frame has neither a return address nor a callee, so no call is booked for
  // it; a function the root jumped to has a callee and is booked.
  if (frame.return_address != kNone || frame.call.callee != kNone) {
    CallCost& cost = calls_[frame.call];
    cost.calls += 1;
    cost.inclusive += inclusive;
  }
  std::uint64_t& longest = longest_[frame.function];
  longest = std::max(longest, inclusive);
  context.frames.pop_back();
}

void CallTracker::block(std::uint32_t address, std::uint32_t function, bool entry, std::uint32_t sp) {
  Context& context = current();
  if (context.frames.empty()) {  // the first block of the run or of a handler
    push(context, function, kNone, sp, {});
    return;
  }
  if (context.call_pending) {
    context.call_pending = false;
    const Pending& p = context.pending;
    push(context, function, p.return_address, sp, {p.caller, p.site, function});
    return;
  }
  // A return: to the caller of the innermost frame made at this address from this stack depth or above.
  for (std::size_t k = context.frames.size(); k-- > 1;) {
    const Frame& frame = context.frames[k];
    // The stack grows down, so for a frame entered at sp 0x1000 a block at its return address with
    // sp 0xFE0 is still inside it.
    if (frame.return_address != address || sp < frame.sp) continue;
    while (context.frames.size() > k) pop(context);
    return;
  }
  Frame& top = context.frames.back();
  if (function == top.function || !entry) return;
  if (top.return_address == kNone) {  // a root jumps on: what it jumps to counts as its callee
    push(context, function, kNone, sp, {top.function, address, function});
    return;
  }
  // A copy, since pop() destroys the frame that top refers to. The new frame keeps the old return
  // address and sp, so its return still leads to the original caller.
  const Frame replaced = top;
  pop(context);
  push(context, function, replaced.return_address, replaced.sp,
       {replaced.call.caller, replaced.call.site, function});
}

void CallTracker::call(std::uint32_t site, std::uint32_t caller, std::uint32_t return_address) {
  Context& context = current();
  context.call_pending = true;
  context.pending = {site, caller, return_address};
}

void CallTracker::spend(std::uint64_t cycles) {
  Context& context = current();
  context.cycles += cycles;
  if (!context.frames.empty()) stacks_[context.frames.back().stack].cycles += cycles;
}

void CallTracker::enter_handler(std::uint32_t root) {
  contexts_.emplace_back();
  push(current(), root, kNone, 0, {});
}

void CallTracker::leave_handler(std::uint64_t cycles) {
  if (contexts_.size() < 2) return;
  Context& context = current();
  while (context.frames.size() > 1) pop(context);
  // Spent after the handler's frames close but before the root does, so the return's cost counts
  // in the root's time alone.
  spend(cycles);
  pop(context);
  contexts_.pop_back();
}

void CallTracker::finish() {
  for (Context& context : contexts_) {
    while (!context.frames.empty()) pop(context);
  }
  contexts_.assign(1, Context{});
}

}  // namespace analysis
