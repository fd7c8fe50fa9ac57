// Everything a run executed, from the core's events: each instruction's executions and cycles, each
// conditional branch taken and not taken, and the calls (CallTracker). The coverage and the cycle
// profile are written from it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "analysis/block_code.h"
#include "analysis/call_tracker.h"
#include "analysis/function_table.h"
#include "emu/execution_observer.h"

namespace analysis {

struct InstructionRecord {
  std::uint64_t executed = 0;
  std::uint64_t cycles = 0;  // its own, its stalls and its branch's refill
  std::uint64_t taken = 0, not_taken = 0;
  bool conditional_branch = false;  // ends its block with B<cc>, CBZ, CBNZ or a branch in an IT block
};

class ExecutionRecord : public emu::ExecutionObserver {
 public:
  explicit ExecutionRecord(const FunctionTable& functions) : functions_(functions) {}

  bool observes(std::uint32_t address, std::span<const std::uint8_t> code) override;
  void block(const emu::BlockRun& run) override;
  void repeated(std::uint64_t times, std::uint64_t cycles) override;
  void stalled(std::uint64_t cycles, std::uint32_t offset) override;
  void exception_entered(const emu::ExceptionEntry& entry) override;
  void exception_returned(int exception, std::uint64_t cycles, emu::Moment end) override;
  void reset(emu::Moment at) override;

  // Once the run is over, `cycles` counted by the core: the calls still open end here.
  void finish(std::uint64_t cycles);

  const std::map<std::uint32_t, InstructionRecord>& instructions() const { return records_; }
  // Per exception number: the cycles of its entries and returns.
  const std::map<int, std::uint64_t>& exception_cycles() const { return exception_cycles_; }
  const CallTracker& calls() const { return calls_; }
  const FunctionTable& functions() const { return functions_; }
  std::uint64_t cycles() const { return cycles_; }

 private:
  struct Block {
    std::vector<InstructionRecord*> records;
    std::vector<std::uint32_t> costs;  // each instruction's own cycles, as the last run had them
    std::uint32_t function = FunctionTable::kNone;
    bool entry = false;  // starts at its function's first instruction
    bool calls = false;  // ends with a call from `site`, returning to `return_address`
    std::uint32_t site = 0, return_address = 0;
    std::uint32_t fall_through = 0;  // the address after it
  };
  // What a block holds, as translated now (a block in RAM may change between runs).
  void learn(std::uint32_t address, std::span<const std::uint8_t> code);
  void charge(InstructionRecord& record, std::uint64_t cycles);
  void settle(std::uint64_t cycle, std::optional<std::uint32_t> next);

  const FunctionTable& functions_;
  std::map<std::uint32_t, InstructionRecord> records_;
  std::map<int, std::uint64_t> exception_cycles_;
  std::unordered_map<std::uint32_t, Block> blocks_;  // by address; rehashing keeps the blocks in place
  Block* last_ = nullptr;                            // the block reported last
  bool branch_open_ = false;  // it ends in a conditional branch whose way is not known yet
  CallTracker calls_;
  std::uint64_t cycles_ = 0;
};

}  // namespace analysis
