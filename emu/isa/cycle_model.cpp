#include "emu/isa/cycle_model.h"

#include <algorithm>
#include <array>
#include <bit>

#include "emu/memory_map.h"

namespace emu {

namespace {

constexpr unsigned kSp = 13;
constexpr std::uint32_t kFlashLine = 16;  // bytes the flash interface reads at once

// The instruction's own cycles and the refill of its branch, with the figures no source publishes.
unsigned own_cycles(const Instruction& i, const TimingAssumptions& t) {
  switch (i.cost) {
    case Cost::Cycles: break;
    case Cost::LoadMultiple: return i.cycles + t.load_multiple_extra;
    case Cost::SystemRegister: return t.system_register_cycles;
    case Cost::Isb: return t.isb_cycles;
    case Cost::Divide: return t.divide_cycles;
  }
  return i.cycles;
}

Refill refill_of(const Instruction& i, const TimingAssumptions& t) {
  switch (i.refill) {
    case BranchRefill::None: break;
    case BranchRefill::ByTarget: return {1, true};
    case BranchRefill::Fixed: return {kFixedRefill, false};
    case BranchRefill::Register: return {static_cast<std::uint8_t>(t.register_branch_refill), false};
  }
  return {};
}

bool accesses_memory(const Instruction& i) { return i.memory != MemoryUse::None; }

// Register values the block's own code makes known: constants moved in and addresses loaded from
// literal pools, so that a load or store through them is known to reach memory or a peripheral.
class Constants {
 public:
  explicit Constants(const FlashWord& flash_word) : flash_word_(flash_word) {}
  std::optional<std::uint32_t> address_of(const Instruction& i) const {
    if (i.literal) return i.literal_address;
    if (i.base == kSp || i.index >= 0 || !known_[i.base]) return std::nullopt;
    return *known_[i.base] + static_cast<std::uint32_t>(i.offset);
  }
  void after(const Instruction& i) {
    std::optional<std::uint32_t> value;
    if (i.literal && i.memory == MemoryUse::Load) {
      value = flash_word_(i.literal_address);
    } else if (i.constant == Instruction::Constant::Whole) {
      value = i.value;
    } else if (i.constant == Instruction::Constant::Top) {
      const unsigned rd = static_cast<unsigned>(std::countr_zero(i.writes));
      if (known_[rd]) value = (*known_[rd] & 0xFFFF) | i.value << 16;
    }
    if (!i.writes_known) known_.fill(std::nullopt);
    for (unsigned r = 0; r < known_.size(); ++r) {
      if ((i.writes & 1u << r) != 0) known_[r] = std::nullopt;
    }
    if (value && std::popcount(i.writes) == 1)
      known_[static_cast<unsigned>(std::countr_zero(i.writes))] = value;
  }

 private:
  const FlashWord& flash_word_;
  std::array<std::optional<std::uint32_t>, 16> known_{};
};

// The cost of `i` after `previous` and before `next`, by the pipelining rules for loads and stores.
unsigned cost_in_sequence(const Instruction& i, const Instruction* previous, const Instruction* next,
                          const TimingAssumptions& t) {
  unsigned cycles = own_cycles(i, t);
  const bool single = i.memory == MemoryUse::Load || i.memory == MemoryUse::Store;
  if (i.memory == MemoryUse::Store && next != nullptr && accesses_memory(*next))
    cycles += 1;  // its data phase
  if (previous != nullptr) {
    // A load whose successor's address does not depend on it lends that successor one cycle.
    if (single && previous->memory == MemoryUse::Load && (i.address_registers() & previous->loaded) == 0) {
      cycles = std::max(1u, cycles - 1);
    }
    // An address computed by the instruction just before is not forwarded.
    if (accesses_memory(i) && previous->data_processing && (i.address_registers() & previous->writes) != 0) {
      cycles += 1;
    }
    if (i.it_length != 0 && previous->length == 2) cycles = 0;  // folded onto the 16-bit instruction
  }
  if (i.literal && i.memory == MemoryUse::Load) cycles += t.literal_load_extra;
  return cycles;
}

}  // namespace

BlockTiming block_timing(const DecodedBlock& decoded, std::uint32_t address, const TimingAssumptions& timing,
                         const FlashWord& flash_word) {
  const std::vector<Instruction>& instructions = decoded.instructions;
  BlockTiming block;
  block.instructions = static_cast<std::uint32_t>(instructions.size());
  if (instructions.empty()) return block;
  block.starts_wide = instructions.front().length == 4;
  const bool fetched_from_flash = in_flash(address);
  Constants constants(flash_word);
  std::uint32_t line = 1;  // no line: lines are 16-byte aligned
  unsigned unaligned_wide = 0, conditional = 0;
  for (std::size_t n = 0; n < instructions.size(); ++n) {
    const Instruction& i = instructions[n];
    const std::uint32_t at = address + decoded.offsets[n];
    for (std::uint32_t part : {at, at + i.length - 1}) {
      if (fetched_from_flash && (part & ~(kFlashLine - 1)) != line) {
        line = part & ~(kFlashLine - 1);
        block.flash_reads.push_back({line, block.cycles, false});
      }
    }
    const Instruction* previous = n > 0 ? &instructions[n - 1] : nullptr;
    const Instruction* next = n + 1 < instructions.size() ? &instructions[n + 1] : nullptr;
    unsigned cycles = cost_in_sequence(i, previous, next, timing);
    // Three or more 32-bit instructions in a row at halfword addresses cost one cycle more.
    unaligned_wide = i.length == 4 && at % 4 == 2 ? unaligned_wide + 1 : 0;
    if (unaligned_wide == 3) cycles += 1;

    if (accesses_memory(i)) {
      if (std::optional<std::uint32_t> target = constants.address_of(i)) {
        if (in_flash(*target) && !i.write) block.flash_reads.push_back({*target, block.cycles + 1, true});
        if (in_device_space(*target)) {
          block.accesses.push_back({block.cycles, static_cast<std::uint32_t>(block.flash_reads.size()),
                                    i.elements, i.write, true, *target});
        }
      } else if (i.base != kSp) {
        block.accesses.push_back({block.cycles, static_cast<std::uint32_t>(block.flash_reads.size()),
                                  i.elements, i.write, false, 0, static_cast<std::uint8_t>(i.base),
                                  static_cast<std::int8_t>(i.index), static_cast<std::uint8_t>(i.shift),
                                  i.offset});
      }
    }
    block.cycles += cycles;
    block.costs.push_back(static_cast<std::uint8_t>(cycles));
    constants.after(i);
    if (next == nullptr) {
      block.end = i.end;
      if (i.end == BlockEnd::Branch && conditional > 0) block.end = BlockEnd::Conditional;
      block.refill = refill_of(i, timing);
    }
    conditional = i.it_length != 0 ? i.it_length : conditional > 0 ? conditional - 1 : 0;
  }
  return block;
}

}  // namespace emu
