// The calls a run makes, followed from the blocks the core runs: a stack of frames per exception
// context (the interrupted code's and each handler's, so that a handler is a root of its own and its
// cycles never count towards what it interrupted). From them come the call graph, with each call's
// inclusive cycles, and the cycles of every distinct stack (folded stacks).
#pragma once

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

namespace analysis {

class CallTracker {
 public:
  static constexpr std::uint32_t kNone = ~0u;

  struct Call {
    std::uint32_t caller = kNone, site = 0, callee = kNone;  // functions, and the call instruction
    auto operator<=>(const Call&) const = default;
  };
  struct CallCost {
    std::uint64_t calls = 0;
    std::uint64_t inclusive = 0;
  };
  // A distinct stack: its innermost function, the stack it was called from (kNone: a root), and the
  // cycles spent in exactly this stack.
  struct Stack {
    std::uint32_t function;
    std::uint32_t parent;
    std::uint64_t cycles = 0;
  };

  // A block of `function` starts at `address`; `entry` tells whether `address` is the function's first
  // instruction. It is the callee of a call() just made, a return to a frame's caller, a jump to
  // another function's entry (a tail call: the callee replaces the caller's frame), or more of the
  // same function.
  void block(std::uint32_t address, std::uint32_t function, bool entry, std::uint32_t sp);
  // The block that just ran ends with a call from `site` of `caller`, returning to `return_address`.
  void call(std::uint32_t site, std::uint32_t caller, std::uint32_t return_address);
  void spend(std::uint64_t cycles);  // in the current stack
  // An exception's context: `root` (its own function) owns the entry and return cycles and calls the
  // handler, whose first block comes next.
  void enter_handler(std::uint32_t root);
  // The handler returns, `cycles` its return's cost.
  void leave_handler(std::uint64_t cycles);
  // Closes the frames still open at the end of the run, as calls that last until now.
  void finish();

  const std::map<Call, CallCost>& calls() const { return calls_; }
  // The cycles of each function's longest call, what it called included and the handlers that
  // interrupted it not; for a handler, of its longest run without the exception's entry and return
  // (which its root owns).
  const std::map<std::uint32_t, std::uint64_t>& longest() const { return longest_; }
  const std::vector<Stack>& stacks() const { return stacks_; }

 private:
  struct Frame {
    std::uint32_t function;
    std::uint32_t stack;                   // in stacks_
    std::uint32_t return_address = kNone;  // kNone: the context's root
    std::uint32_t sp = 0;                  // at the call
    Call call;
    std::uint64_t start = 0;  // the context's cycles when it was entered
  };
  struct Pending {
    std::uint32_t site, caller, return_address;
  };
  struct Context {
    std::vector<Frame> frames;
    std::uint64_t cycles = 0;
    bool call_pending = false;
    Pending pending{};
  };
  std::uint32_t stack_for(std::uint32_t parent, std::uint32_t function);
  void push(Context& context, std::uint32_t function, std::uint32_t return_address, std::uint32_t sp,
            Call call);
  void pop(Context& context);
  Context& current() { return contexts_.back(); }

  std::vector<Context> contexts_{Context{}};
  std::map<Call, CallCost> calls_;
  std::map<std::uint32_t, std::uint64_t> longest_;
  std::vector<Stack> stacks_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> stack_index_;  // (parent, function)
};

}  // namespace analysis
