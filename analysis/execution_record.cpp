#include "analysis/execution_record.h"

#include <algorithm>

#include "emu/thumb.h"

namespace analysis {

void ExecutionRecord::learn(std::uint32_t address, std::span<const std::uint8_t> code) {
  Block& block = blocks_[address];
  const std::vector<InstructionAt> instructions = instructions_of(address, code);
  block = Block{};
  for (const InstructionAt& i : instructions) block.records.push_back(&records_[i.address]);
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

void ExecutionRecord::block(const emu::BlockRun& run) {
  auto found = blocks_.find(run.address);
  if (found == blocks_.end()) return;  // never announced by observes()
  Block& block = found->second;
  last_ = &block;
  if (block.records.empty()) return;
  block.records.back()->conditional_branch = run.end == emu::BlockEnd::Conditional;
  calls_.block(run.address, block.function, block.entry, run.sp);
  block.costs.assign(block.records.size(), 0);
  std::copy_n(run.costs.begin(), std::min(run.costs.size(), block.costs.size()), block.costs.begin());
  for (std::size_t i = 0; i < block.records.size(); ++i) {
    block.records[i]->executed += 1;
    charge(*block.records[i], block.costs[i] + (i == 0 ? run.flash_cycles : 0));
  }
  if (block.calls) calls_.call(block.site, block.function, block.return_address);
}

void ExecutionRecord::repeated(std::uint64_t times, std::uint64_t cycles) {
  if (last_ == nullptr || last_->records.empty()) return;
  std::uint64_t own = 0;
  for (std::size_t i = 0; i + 1 < last_->records.size(); ++i) {
    last_->records[i]->executed += times;
    charge(*last_->records[i], last_->costs[i] * times);
    own += last_->costs[i] * times;
  }
  // The last instruction: its own cycles, the branch back and the flash delays.
  InstructionRecord& branch = *last_->records.back();
  branch.executed += times;
  charge(branch, cycles - own);
  if (branch.conditional_branch) branch.taken += times;
}

void ExecutionRecord::stalled(std::uint64_t cycles, std::uint32_t offset) {
  if (last_ == nullptr || last_->records.empty()) return;
  std::size_t k = 0;
  for (std::uint64_t start = last_->costs[0]; k + 1 < last_->costs.size() && start <= offset; ++k)
    start += last_->costs[k + 1];
  charge(*last_->records[k], cycles);
}

void ExecutionRecord::branch_settled(bool taken, std::uint64_t refill) {
  if (last_ == nullptr || last_->records.empty()) return;
  InstructionRecord& branch = *last_->records.back();
  charge(branch, refill);
  if (branch.conditional_branch) (taken ? branch.taken : branch.not_taken) += 1;
}

void ExecutionRecord::exception_entered(const emu::ExceptionEntry& entry) {
  calls_.enter_handler(FunctionTable::kException | static_cast<std::uint32_t>(entry.exception));
  calls_.spend(entry.cycles);
  exception_cycles_[entry.exception] += entry.cycles;
  cycles_ += entry.cycles;
  last_ = nullptr;
}

void ExecutionRecord::exception_returned(int exception, std::uint64_t cycles, emu::Moment) {
  calls_.leave_handler(cycles);
  exception_cycles_[exception] += cycles;
  cycles_ += cycles;
  last_ = nullptr;
}

}  // namespace analysis
