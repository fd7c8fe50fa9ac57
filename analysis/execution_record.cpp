#include "analysis/execution_record.h"

#include <algorithm>

#include "emu/isa/thumb.h"

namespace analysis {

void ExecutionRecord::learn(std::uint32_t address, std::span<const std::uint8_t> code) {
  Block& block = blocks_[address];
  const std::vector<InstructionAt> instructions = instructions_of(address, code);
  block = Block{};
  for (const InstructionAt& i : instructions) block.records.push_back(&records_[i.address]);
  block.fall_through = address + static_cast<std::uint32_t>(code.size());
  block.function = functions_.at(address);
  block.entry = block.function != FunctionTable::kNone && functions_[block.function].address == address;
  if (!instructions.empty() && emu::is_call(instructions.back().first, instructions.back().second)) {
    block.calls = true;
    block.site = instructions.back().address;
    block.return_address = instructions.back().address + instructions.back().length;
  }
}

bool ExecutionRecord::observes(std::uint32_t address, std::span<const std::uint8_t> code) {
  learn(address, code);
  return true;
}

void ExecutionRecord::charge(InstructionRecord& record, std::uint64_t cycles) {
  record.cycles += cycles;
  cycles_ += cycles;
  calls_.spend(cycles);
}

// What the core counted since the last event that no event carried — the refill of the branch that
// ended the block reported last, its bus stalls past its end — goes to that block's last instruction.
// `next` is where the core went on: a conditional branch that went elsewhere than its block's end was
// taken.
void ExecutionRecord::settle(std::uint64_t cycle, std::optional<std::uint32_t> next) {
  const std::uint64_t gap = cycle > cycles_ ? cycle - cycles_ : 0;
  if (last_ == nullptr || last_->records.empty()) {
    cycles_ += gap;
    calls_.spend(gap);
    return;
  }
  InstructionRecord& end = *last_->records.back();
  charge(end, gap);
  if (branch_open_ && next) (*next != last_->fall_through ? end.taken : end.not_taken) += 1;
  branch_open_ = false;
}

void ExecutionRecord::block(const emu::BlockRun& run) {
  settle(run.start.cycle, run.address);
  auto found = blocks_.find(run.address);
  last_ = found == blocks_.end() ? nullptr : &found->second;  // else never announced by observes()
  if (last_ == nullptr || last_->records.empty()) return;
  Block& block = *last_;
  block.records.back()->conditional_branch = run.end == emu::BlockEnd::Conditional;
  branch_open_ = block.records.back()->conditional_branch;
  calls_.block(run.address, block.function, block.entry, run.sp);
  block.costs.assign(block.records.size(), 0);
  std::copy_n(run.costs.begin(), std::min(run.costs.size(), block.costs.size()), block.costs.begin());
  for (std::size_t i = 0; i < block.records.size(); ++i) {
    block.records[i]->executed += 1;
    charge(*block.records[i], block.costs[i] + (i == 0 ? run.flash_cycles : 0));
  }
  if (block.calls) calls_.call(block.site, block.function, block.return_address);
}

// The block looped to itself: the pass reported last took its branch back, and so does each repeat
// but the last (each repeat's cycles hold its branch's refill). The last one's way is left open, as a
// pass that ran would leave it: the next event settles it, and a run that ends there has none.
void ExecutionRecord::repeated(std::uint64_t times, std::uint64_t cycles) {
  if (last_ == nullptr || last_->records.empty()) return;
  InstructionRecord& branch = *last_->records.back();
  if (branch_open_) branch.taken += times;
  std::uint64_t own = 0;
  for (std::size_t i = 0; i + 1 < last_->records.size(); ++i) {
    last_->records[i]->executed += times;
    charge(*last_->records[i], last_->costs[i] * times);
    own += last_->costs[i] * times;
  }
  // The last instruction: its own cycles, the branch back and the flash delays.
  branch.executed += times;
  charge(branch, cycles - own);
}

void ExecutionRecord::stalled(std::uint64_t cycles, std::uint32_t offset) {
  if (last_ == nullptr || last_->records.empty()) return;
  std::size_t k = 0;
  for (std::uint64_t start = last_->costs[0]; k + 1 < last_->costs.size() && start <= offset; ++k)
    start += last_->costs[k + 1];
  charge(*last_->records[k], cycles);
}

void ExecutionRecord::exception_entered(const emu::ExceptionEntry& entry) {
  settle(entry.handler_start.cycle - entry.cycles, entry.interrupted);
  calls_.enter_handler(FunctionTable::kException | static_cast<std::uint32_t>(entry.exception));
  calls_.spend(entry.cycles);
  exception_cycles_[entry.exception] += entry.cycles;
  cycles_ += entry.cycles;
  last_ = nullptr;
}

void ExecutionRecord::exception_returned(int exception, std::uint64_t cycles, emu::Moment end) {
  settle(end.cycle - cycles, std::nullopt);
  calls_.leave_handler(cycles);
  exception_cycles_[exception] += cycles;
  cycles_ += cycles;
  last_ = nullptr;
}

void ExecutionRecord::finish(std::uint64_t cycles) {
  settle(cycles, std::nullopt);
  last_ = nullptr;
  calls_.finish();
}

// The calls and handlers under way end at the reset, as at the end of a run; the counts go on.
void ExecutionRecord::reset(emu::Moment at) { finish(at.cycle); }

}  // namespace analysis
