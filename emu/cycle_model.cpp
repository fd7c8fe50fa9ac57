#include "emu/cycle_model.h"

#include <algorithm>
#include <array>
#include <bit>

#include "emu/memory_map.h"
#include "emu/thumb.h"

namespace emu {

namespace {

constexpr unsigned kSp = 13, kPc = 15;
constexpr std::uint32_t kFlashLine = 16;  // bytes the flash interface reads at once

constexpr std::uint32_t reg(unsigned n) { return 1u << n; }
constexpr std::uint32_t field(std::uint32_t value, unsigned low, unsigned width) {
  return (value >> low) & ((1u << width) - 1);
}
constexpr bool bits(std::uint32_t value, std::uint32_t mask, std::uint32_t pattern) {
  return (value & mask) == pattern;
}

enum class Kind : std::uint8_t {
  Other,     // no memory access
  Load,      // LDR and its sizes: pipelines with a following load or store
  Store,     // STR and its sizes
  Multiple,  // LDM, STM, PUSH, POP, LDRD, STRD: not pipelined with their neighbours
};

// One instruction as the timing sees it.
struct Instruction {
  unsigned length = 2;
  Kind kind = Kind::Other;
  unsigned cycles = 1;           // on its own, before the neighbours' rules
  bool data_processing = false;  // its result feeds a following address one cycle late
  std::uint32_t writes = 0;      // core registers written (for the rules and the constants)
  bool writes_known = true;
  // A load or store.
  bool write = false;
  std::uint8_t elements = 1;
  unsigned base = 0;
  int index = -1;
  unsigned shift = 0;
  std::int32_t offset = 0;
  bool literal = false;  // PC-relative: at `literal_address`
  std::uint32_t literal_address = 0;
  std::uint32_t loaded = 0;  // registers a load writes
  // How it ends the block, if it is a branch.
  BlockEnd end = BlockEnd::Straight;
  Refill refill;
  unsigned it_length = 0;  // an IT instruction: how many instructions it makes conditional
  // MOVS #imm8, MOVW, MOVT: the value it leaves in `writes`' register (MOVT: the top half).
  enum class Constant : std::uint8_t { None, Whole, Top } constant = Constant::None;
  std::uint32_t value = 0;

  std::uint32_t address_registers() const {
    return (literal ? 0 : reg(base)) | (index >= 0 ? reg(static_cast<unsigned>(index)) : 0);
  }
  bool memory() const { return kind != Kind::Other; }
};

Instruction branch(unsigned length, BlockEnd end, unsigned refill, bool by_target) {
  Instruction i;
  i.length = length;
  i.end = end;
  i.refill = {static_cast<std::uint8_t>(refill), by_target};
  return i;
}

// A load or store of one element: `offset` applies before the access unless `post`.
Instruction single(unsigned length, bool load, unsigned rt, unsigned base, std::int32_t offset, bool post,
                   bool writeback) {
  Instruction i;
  i.length = length;
  i.kind = load ? Kind::Load : Kind::Store;
  i.cycles = load ? 2 : 1;
  i.write = !load;
  i.base = base;
  i.offset = post ? 0 : offset;
  i.loaded = load ? reg(rt) : 0;
  i.writes = i.loaded | (writeback || post ? reg(base) : 0);
  if (load && rt == kPc) {
    i.end = BlockEnd::Branch;
    i.refill = {kFixedRefill, false};
  }
  return i;
}

Instruction register_offset(unsigned length, bool load, unsigned rt, unsigned base, unsigned index,
                            unsigned shift) {
  Instruction i = single(length, load, rt, base, 0, false, false);
  i.index = static_cast<int>(index);
  i.shift = shift;
  return i;
}

Instruction literal_load(unsigned length, unsigned rt, std::uint32_t address) {
  Instruction i = single(length, true, rt, kPc, 0, false, false);
  i.literal = true;
  i.literal_address = address;
  return i;
}

// LDM/STM, PUSH/POP (`descending`: the lowest address is base - 4 N) and LDRD/STRD.
Instruction multiple(unsigned length, bool load, unsigned base, std::uint32_t list, bool descending,
                     bool writeback, const TimingAssumptions& t) {
  Instruction i;
  i.length = length;
  i.kind = Kind::Multiple;
  const unsigned n = static_cast<unsigned>(std::popcount(list));
  i.cycles = 1 + n + (load ? t.load_multiple_extra : 0);
  i.write = !load;
  i.elements = static_cast<std::uint8_t>(n);
  i.base = base;
  i.offset = descending ? -4 * static_cast<std::int32_t>(n) : 0;
  i.loaded = load ? list : 0;
  i.writes = i.loaded | (writeback ? reg(base) : 0);
  if (load && (list & reg(kPc)) != 0) {
    i.end = BlockEnd::Branch;
    i.refill = {kFixedRefill, false};
  }
  return i;
}

Instruction dual(bool load, unsigned rt, unsigned rt2, unsigned base, std::int32_t offset, bool post,
                 bool writeback) {
  Instruction i = single(4, load, rt, base, offset, post, writeback);
  i.kind = Kind::Multiple;
  i.cycles = 3;
  i.elements = 2;
  i.loaded = load ? reg(rt) | reg(rt2) : 0;
  i.writes = i.loaded | (writeback || post ? reg(base) : 0);
  return i;
}

Instruction fixed(unsigned length, unsigned cycles) {
  Instruction i;
  i.length = length;
  i.cycles = cycles;
  i.writes_known = false;
  return i;
}

// Arithmetic, logic, moves, shifts, multiplies: one cycle, and the registers they write.
Instruction data_processing(std::uint16_t first, std::uint16_t second, unsigned cycles) {
  const unsigned length = instruction_length(first);
  const Operands op = operands(first, second);
  Instruction i = fixed(length, cycles);
  i.data_processing = op.known;
  i.writes = op.writes & 0xFFFF;
  i.writes_known = op.known;
  return i;
}

Instruction decode_16(std::uint16_t op, std::uint32_t address, const TimingAssumptions& t) {
  const unsigned low = field(op, 0, 3), mid = field(op, 3, 3), high = field(op, 6, 3), top = field(op, 8, 3);
  if (bits(op, 0xF800, 0x2000)) {  // MOVS Rd, #imm8
    Instruction i = data_processing(op, 0, 1);
    i.constant = Instruction::Constant::Whole;
    i.value = field(op, 0, 8);
    return i;
  }
  if (op < 0x4400) return data_processing(op, 0, 1);
  if (bits(op, 0xFC00, 0x4400)) {  // high registers, BX, BLX
    const unsigned kind = field(op, 8, 2), d = field(op, 7, 1) << 3 | low;
    if (kind == 3) return branch(2, BlockEnd::Branch, 1, true);
    if (kind != 1 && d == kPc) return branch(2, BlockEnd::Branch, t.register_branch_refill, false);
    return data_processing(op, 0, 1);
  }
  if (bits(op, 0xF800, 0x4800)) return literal_load(2, top, ((address + 4) & ~3u) + field(op, 0, 8) * 4);
  if (bits(op, 0xF000, 0x5000)) {  // register offset: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
    return register_offset(2, field(op, 9, 3) >= 3, low, mid, high, 0);
  }
  if (bits(op, 0xE000, 0x6000)) {  // word or byte, immediate offset
    const std::int32_t size = field(op, 12, 1) != 0 ? 1 : 4;
    return single(2, field(op, 11, 1) != 0, low, mid, static_cast<std::int32_t>(field(op, 6, 5)) * size,
                  false, false);
  }
  if (bits(op, 0xF000, 0x8000)) {  // halfword, immediate offset
    return single(2, field(op, 11, 1) != 0, low, mid, static_cast<std::int32_t>(field(op, 6, 5)) * 2, false,
                  false);
  }
  if (bits(op, 0xF000, 0x9000)) {  // SP-relative
    return single(2, field(op, 11, 1) != 0, top, kSp, static_cast<std::int32_t>(field(op, 0, 8)) * 4, false,
                  false);
  }
  if (bits(op, 0xF500, 0xB100)) return branch(2, BlockEnd::Conditional, 1, true);  // CBZ, CBNZ
  if (bits(op, 0xFE00, 0xB400)) {                                                  // PUSH
    return multiple(2, false, kSp, field(op, 0, 8) | (field(op, 8, 1) << 14), true, true, t);
  }
  if (bits(op, 0xFE00, 0xBC00)) {  // POP
    return multiple(2, true, kSp, field(op, 0, 8) | (field(op, 8, 1) << 15), false, true, t);
  }
  if (bits(op, 0xFFE8, 0xB660)) return fixed(2, t.system_register_cycles);  // CPSIE, CPSID
  if (bits(op, 0xFF00, 0xBF00) && field(op, 0, 4) != 0) {                   // IT
    Instruction i = fixed(2, 1);
    i.writes_known = true;
    i.it_length = 4 - static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(field(op, 0, 4))));
    return i;
  }
  if (op < 0xC000) return data_processing(op, 0, 1);  // ADR, ADD/SUB SP, extend, reverse, hints
  if (bits(op, 0xF000, 0xC000)) {                     // STM, LDM (writeback unless the base is loaded)
    const bool load = field(op, 11, 1) != 0;
    const std::uint32_t list = field(op, 0, 8);
    return multiple(2, load, top, list, false, !load || (list & reg(top)) == 0, t);
  }
  if (bits(op, 0xF000, 0xD000) && field(op, 9, 3) != 7) return branch(2, BlockEnd::Conditional, 1, true);
  if (bits(op, 0xF800, 0xE000)) return branch(2, BlockEnd::Branch, 1, true);  // B
  return fixed(2, 1);                                                         // UDF, SVC
}

// LDR/STR of every size with a 12-bit, 8-bit (pre/post-indexed) or register offset, and literals.
Instruction decode_single_32(std::uint16_t first, std::uint16_t second, std::uint32_t address) {
  const bool load = field(first, 4, 1) != 0;
  const unsigned size = field(first, 5, 2), rn = field(first, 0, 4), rt = field(second, 12, 4);
  if (size == 3 || (!load && field(first, 8, 1) != 0)) return fixed(4, 1);  // undefined
  if (load && rt == kPc && size != 2) return fixed(4, 1);                   // PLD, PLI: hints
  if (rn == kPc) {
    if (!load) return fixed(4, 1);
    const std::uint32_t imm = field(second, 0, 12), pc = (address + 4) & ~3u;
    return literal_load(4, rt, field(first, 7, 1) != 0 ? pc + imm : pc - imm);
  }
  if (field(first, 7, 1) != 0) {
    return single(4, load, rt, rn, static_cast<std::int32_t>(field(second, 0, 12)), false, false);
  }
  if (field(second, 11, 1) != 0) {  // 8-bit immediate: P U W
    const std::int32_t imm = static_cast<std::int32_t>(field(second, 0, 8));
    const bool pre = field(second, 10, 1) != 0, up = field(second, 9, 1) != 0,
               writeback = field(second, 8, 1) != 0;
    return single(4, load, rt, rn, up ? imm : -imm, !pre, writeback);
  }
  if (field(second, 6, 6) == 0)
    return register_offset(4, load, rt, rn, field(second, 0, 4), field(second, 4, 2));
  return fixed(4, 1);
}

Instruction decode_32(std::uint16_t first, std::uint16_t second, std::uint32_t address,
                      const TimingAssumptions& t) {
  if (bits(first, 0xFE40, 0xE800)) {  // LDM, STM
    const unsigned op = field(first, 7, 2), rn = field(first, 0, 4);
    if (op != 1 && op != 2) return fixed(4, 1);
    return multiple(4, field(first, 4, 1) != 0, rn, second, op == 2, field(first, 5, 1) != 0, t);
  }
  if (bits(first, 0xFE40, 0xE840)) {  // dual, exclusive, table branch
    const unsigned rn = field(first, 0, 4), rt = field(second, 12, 4);
    const bool load = field(first, 4, 1) != 0;
    if (field(first, 8, 1) == 0 && field(first, 5, 1) == 0) {
      if (bits(first, 0xFFF0, 0xE8D0) && bits(second, 0xFFE0, 0xF000)) {  // TBB, TBH
        Instruction i = branch(4, BlockEnd::Branch, kFixedRefill, false);
        i.cycles = 3;  // the table load and the add, before the refill
        return i;
      }
      const std::int32_t imm =
          bits(first, 0xFFE0, 0xE840) ? static_cast<std::int32_t>(field(second, 0, 8)) * 4 : 0;
      return single(4, load, rt, rn, imm, false, false);  // LDREX, STREX and their sizes
    }
    const std::int32_t imm = static_cast<std::int32_t>(field(second, 0, 8)) * 4;
    const bool pre = field(first, 8, 1) != 0, up = field(first, 7, 1) != 0;
    if (rn == kPc) {
      if (!load) return fixed(4, 1);
      Instruction i = dual(true, rt, field(second, 8, 4), kPc, 0, false, false);
      i.literal = true;
      i.literal_address = ((address + 4) & ~3u) + static_cast<std::uint32_t>(up ? imm : -imm);
      return i;
    }
    return dual(load, rt, field(second, 8, 4), rn, up ? imm : -imm, !pre, field(first, 5, 1) != 0);
  }
  if (bits(first, 0xFE00, 0xEA00)) return data_processing(first, second, 1);  // shifted register
  if (bits(first, 0xEC00, 0xEC00)) return fixed(4, 1);                        // coprocessor, FP
  if (bits(first, 0xF800, 0xF000)) {
    if ((second & 0x8000) == 0) {  // data processing, immediate
      const unsigned rd = field(second, 8, 4);
      const std::uint32_t imm16 = field(first, 0, 4) << 12 | field(first, 10, 1) << 11 |
                                  field(second, 12, 3) << 8 | field(second, 0, 8);
      if (bits(first, 0xFBF0, 0xF240) || bits(first, 0xFBF0, 0xF2C0)) {  // MOVW, MOVT
        Instruction i = fixed(4, 1);
        i.data_processing = true;
        i.writes = reg(rd);
        i.writes_known = rd != kPc;
        i.constant = bits(first, 0xFBF0, 0xF240) ? Instruction::Constant::Whole : Instruction::Constant::Top;
        i.value = imm16;
        return i;
      }
      return data_processing(first, second, 1);
    }
    switch (second & 0xD000) {
      case 0x9000: return branch(4, BlockEnd::Branch, 1, true);  // B.W
      case 0xD000: return branch(4, BlockEnd::Branch, 1, true);  // BL
      case 0x8000:
        if (field(first, 7, 3) != 7) return branch(4, BlockEnd::Conditional, 1, true);  // B<cc>.W
        if (bits(first, 0xFFE0, 0xF380) || bits(first, 0xFFE0, 0xF3E0)) {               // MSR, MRS
          return fixed(4, t.system_register_cycles);
        }
        if (first == 0xF3BF && field(second, 4, 4) == 6) return fixed(4, t.isb_cycles);
        return fixed(4, 1);  // hints, DSB, DMB (their wait for the write buffer is not modelled)
      default: return fixed(4, 1);
    }
  }
  if (bits(first, 0xFE00, 0xF800)) return decode_single_32(first, second, address);
  if (bits(first, 0xFF00, 0xFA00) || bits(first, 0xFF80, 0xFB00)) return data_processing(first, second, 1);
  if (bits(first, 0xFF80, 0xFB80)) {  // long multiplies, SDIV, UDIV
    const bool divide =
        (bits(first, 0xFFF0, 0xFB90) || bits(first, 0xFFF0, 0xFBB0)) && field(second, 4, 4) == 0xF;
    return data_processing(first, second, divide ? t.divide_cycles : 1);
  }
  return fixed(4, 1);
}

Instruction decode(std::uint16_t first, std::uint16_t second, std::uint32_t address,
                   const TimingAssumptions& t) {
  return instruction_length(first) == 2 ? decode_16(first, address, t) : decode_32(first, second, address, t);
}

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
    if (i.literal && i.kind == Kind::Load) {
      value = flash_word_(i.literal_address);
    } else if (i.constant == Instruction::Constant::Whole) {
      value = i.value;
    } else if (i.constant == Instruction::Constant::Top) {
      const unsigned rd = static_cast<unsigned>(std::countr_zero(i.writes));
      if (known_[rd]) value = (*known_[rd] & 0xFFFF) | i.value << 16;
    }
    if (!i.writes_known) known_.fill(std::nullopt);
    for (unsigned r = 0; r < known_.size(); ++r) {
      if ((i.writes & reg(r)) != 0) known_[r] = std::nullopt;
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
  unsigned cycles = i.cycles;
  const bool single = i.kind == Kind::Load || i.kind == Kind::Store;
  if (i.kind == Kind::Store && next != nullptr && next->memory()) cycles += 1;  // its data phase
  if (previous != nullptr) {
    // A load whose successor's address does not depend on it lends that successor one cycle.
    if (single && previous->kind == Kind::Load && (i.address_registers() & previous->loaded) == 0) {
      cycles = std::max(1u, cycles - 1);
    }
    // An address computed by the instruction just before is not forwarded.
    if (i.memory() && previous->data_processing && (i.address_registers() & previous->writes) != 0) {
      cycles += 1;
    }
    if (i.it_length != 0 && previous->length == 2) cycles = 0;  // folded onto the 16-bit instruction
  }
  if (i.literal && i.kind == Kind::Load) cycles += t.literal_load_extra;
  return cycles;
}

}  // namespace

BlockTiming block_timing(std::span<const std::uint8_t> code, std::uint32_t address,
                         const TimingAssumptions& timing, const FlashWord& flash_word) {
  auto halfword = [&](std::size_t at) {
    return at + 1 < code.size() ? static_cast<std::uint16_t>(code[at] | code[at + 1] << 8) : std::uint16_t{0};
  };
  std::vector<Instruction> instructions;
  std::vector<std::uint32_t> offsets;
  for (std::size_t at = 0; at + 1 < code.size(); at += instructions.back().length) {
    instructions.push_back(
        decode(halfword(at), halfword(at + 2), address + static_cast<std::uint32_t>(at), timing));
    offsets.push_back(static_cast<std::uint32_t>(at));
  }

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
    const std::uint32_t at = address + offsets[n];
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

    if (i.memory()) {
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
      block.refill = i.refill;
    }
    conditional = i.it_length != 0 ? i.it_length : conditional > 0 ? conditional - 1 : 0;
  }
  return block;
}

}  // namespace emu
