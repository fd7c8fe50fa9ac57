#include "emu/thumb.h"

#include <bit>

namespace emu {

namespace {

constexpr bool bits(std::uint32_t value, std::uint32_t mask, std::uint32_t pattern) {
  return (value & mask) == pattern;
}

// ---- the idle-loop skip's view: purity, and what a pure instruction reads and writes ----------------

bool is_pure_16(std::uint16_t op) {
  if (bits(op, 0xC000, 0x0000)) return true;  // shift, add, subtract, move, compare (immediate)
  if (bits(op, 0xFC00, 0x4000)) return true;  // data processing
  if (bits(op, 0xFC00, 0x4400)) return true;  // high-register operations, BX, BLX
  if (bits(op, 0xF800, 0x4800)) return true;  // LDR literal
  if (bits(op, 0xF000, 0x5000)) return (op & 0x0E00) >= 0x0600;  // register offset: loads from 011 up
  if (bits(op, 0xE000, 0x6000) || bits(op, 0xF000, 0x8000) || bits(op, 0xF000, 0x9000)) {
    return (op & 0x0800) != 0;  // immediate offset word/byte, halfword, SP-relative: the L bit
  }
  if (bits(op, 0xF000, 0xA000)) return true;  // ADR, ADD SP
  if (bits(op, 0xF000, 0xB000)) {
    if (bits(op, 0xFF00, 0xB000)) return true;                                      // ADD/SUB SP
    if (bits(op, 0xF500, 0xB100)) return true;                                      // CBZ, CBNZ
    if (bits(op, 0xFF00, 0xB200) || bits(op, 0xFF00, 0xBA00)) return true;          // extend, reverse
    if (bits(op, 0xFE00, 0xBC00)) return true;                                      // POP
    if (bits(op, 0xFF00, 0xBF00)) return (op & 0x000F) != 0 || (op & 0x00F0) == 0;  // IT or NOP
    return false;                                                                   // PUSH, CPS, BKPT, hints
  }
  if (bits(op, 0xF800, 0xC800)) return true;                     // LDM
  if (bits(op, 0xF000, 0xD000)) return (op & 0x0E00) != 0x0E00;  // B<c>; not UDF, SVC
  if (bits(op, 0xF800, 0xE000)) return true;                     // B
  return false;                                                  // STM
}

bool is_pure_32(std::uint16_t first, std::uint16_t second) {
  if (bits(first, 0xFE00, 0xE800)) {
    if (bits(first, 0xFFF0, 0xE8D0) && bits(second, 0xFFE0, 0xF000)) return true;  // TBB, TBH
    bool multiple = bits(first, 0x01C0, 0x0080) || bits(first, 0x01C0, 0x0100);
    return multiple && (first & 0x0010) != 0;  // LDM; exclusive and dual accesses are not pure
  }
  if (bits(first, 0xFE00, 0xEA00)) return true;  // data processing, shifted register
  if (bits(first, 0xF800, 0xF000)) {
    if ((second & 0x8000) == 0) return true;  // data processing, immediate
    unsigned op = (second >> 12) & 7;
    if (op & 1) return true;                                    // B.W, BL
    if (op == 0 || op == 2) return (first & 0x0380) != 0x0380;  // B<c>.W; not the control space
    return false;
  }
  if (bits(first, 0xFE00, 0xF800)) return (first & 0x0010) != 0;  // single loads; stores have L = 0
  if (bits(first, 0xFE00, 0xFA00)) return true;  // register data processing, multiply, divide
  return false;                                  // coprocessor and floating point
}

constexpr std::uint32_t reg(unsigned n) { return 1u << n; }
constexpr std::uint32_t field(std::uint32_t value, unsigned low, unsigned width) {
  return (value >> low) & ((1u << width) - 1);
}
constexpr std::int32_t sign_extend(std::uint32_t value, unsigned bits) {
  return static_cast<std::int32_t>(value << (32 - bits)) >> (32 - bits);
}

Operands data(std::uint32_t reads, std::uint32_t writes) { return {reads, writes, true, false, 0}; }
Operands branch(std::uint32_t reads, std::int32_t offset) { return {reads, 0, true, true, offset}; }
constexpr Operands kUnknown{};

Operands operands_16(std::uint16_t op) {
  const unsigned rd = field(op, 0, 3), rn = field(op, 3, 3), rm = field(op, 6, 3), high = field(op, 8, 3);
  if (op < 0x1800) return data(reg(rn) | kFlags, reg(rd) | kFlags);   // LSL, LSR, ASR (immediate)
  if (op < 0x1C00) return data(reg(rn) | reg(rm), reg(rd) | kFlags);  // ADDS, SUBS (register)
  if (op < 0x2000) return data(reg(rn), reg(rd) | kFlags);            // ADDS, SUBS (3-bit immediate)
  if (op < 0x4000) {
    switch (field(op, 11, 2)) {
      case 0: return data(kFlags, reg(high) | kFlags);  // MOVS keeps C and V
      case 1: return data(reg(high), kFlags);           // CMP
      default: return data(reg(high), reg(high) | kFlags);
    }
  }
  if (bits(op, 0xFC00, 0x4000)) {
    switch (field(op, 6, 4)) {
      case 0x8: return data(reg(rd) | reg(rn) | kFlags, kFlags);  // TST
      case 0x9: return data(reg(rn), reg(rd) | kFlags);           // RSBS #0
      case 0xA:
      case 0xB: return data(reg(rd) | reg(rn), kFlags);           // CMP, CMN
      case 0xF: return data(reg(rn) | kFlags, reg(rd) | kFlags);  // MVNS
      default: return data(reg(rd) | reg(rn) | kFlags, reg(rd) | kFlags);
    }
  }
  if (bits(op, 0xFC00, 0x4400)) {
    const unsigned d = field(op, 7, 1) << 3 | rd, m = field(op, 3, 4);
    if (d == 15 || m == 15) return kUnknown;  // branches through the PC
    switch (field(op, 8, 2)) {
      case 0: return data(reg(d) | reg(m), reg(d));  // ADD
      case 1: return data(reg(d) | reg(m), kFlags);  // CMP
      case 2: return data(reg(m), reg(d));           // MOV
      default: return kUnknown;                      // BX, BLX
    }
  }
  if (bits(op, 0xF800, 0x4800)) return data(0, reg(high));                // LDR literal
  if (bits(op, 0xF000, 0x5000)) return data(reg(rn) | reg(rm), reg(rd));  // loads, register offset
  if (bits(op, 0xE000, 0x6000) || bits(op, 0xF000, 0x8000)) return data(reg(rn), reg(rd));  // immediate
  if (bits(op, 0xF000, 0x9000)) return data(reg(13), reg(high));                            // LDR SP-relative
  if (bits(op, 0xF800, 0xA000)) return data(0, reg(high));                                  // ADR
  if (bits(op, 0xF800, 0xA800)) return data(reg(13), reg(high));                            // ADD Rd, SP
  if (bits(op, 0xFF00, 0xB000)) return data(reg(13), reg(13));                              // ADD/SUB SP
  if (bits(op, 0xF500, 0xB100))
    return branch(reg(rd), static_cast<std::int32_t>((field(op, 9, 1) << 6 | field(op, 3, 5) << 1) + 4));
  if (bits(op, 0xFF00, 0xB200) || bits(op, 0xFF00, 0xBA00)) return data(reg(rn), reg(rd));  // extend, reverse
  if (op == 0xBF00) return data(0, 0);                                                      // NOP
  if (bits(op, 0xF800, 0xC800)) {  // LDM, writing back unless the base is loaded
    const std::uint32_t list = field(op, 0, 8);
    return data(reg(high), list | ((list & reg(high)) != 0 ? 0 : reg(high)));
  }
  if (bits(op, 0xF000, 0xD000) && field(op, 9, 3) != 7)
    return branch(kFlags, sign_extend(field(op, 0, 8) << 1, 9) + 4);
  if (bits(op, 0xF800, 0xE000)) return branch(0, sign_extend(field(op, 0, 11) << 1, 12) + 4);
  return kUnknown;
}

// The 32-bit data-processing operations with a register or immediate second operand. `shifted` is the
// second operand register, if any. Logical operations keep C and V, ADC and SBC read C.
Operands data_processing(unsigned op, bool sets_flags, unsigned rn, unsigned rd, std::uint32_t shifted) {
  const bool moves = (op == 2 || op == 3) && rn == 15;  // MOV, MVN
  const bool tests =
      sets_flags && rd == 15 && (op == 0 || op == 4 || op == 8 || op == 13);  // TST TEQ CMN CMP
  const bool logical = op <= 4;
  const bool with_carry = op == 10 || op == 11;
  if (op == 6 || op == 5 || op == 7 || op == 9 || op == 12 || op == 15) return kUnknown;  // unallocated, PKH
  if ((rn == 15 && !moves) || (rd == 15 && !tests)) return kUnknown;
  std::uint32_t reads =
      shifted | (moves ? 0 : reg(rn)) | ((sets_flags && logical) || with_carry ? kFlags : 0);
  std::uint32_t writes = (tests ? 0 : reg(rd)) | (sets_flags ? kFlags : 0);
  return data(reads, writes);
}

Operands operands_32(std::uint16_t first, std::uint16_t second) {
  const unsigned rn = field(first, 0, 4), rd = field(second, 8, 4), rt = field(second, 12, 4),
                 rm = field(second, 0, 4);
  const bool sets_flags = field(first, 4, 1) != 0;
  if (bits(first, 0xFE00, 0xF800)) {  // single loads
    if (rt == 15 || field(first, 4, 1) == 0) return kUnknown;
    const std::uint32_t base = rn == 15 ? 0 : reg(rn);
    if (field(first, 7, 1) != 0 || rn == 15) return data(base, reg(rt));     // 12-bit immediate, literal
    if (field(second, 6, 6) == 0) return data(base | reg(rm), reg(rt));      // register offset
    bool writeback = field(second, 11, 1) != 0 && field(second, 8, 1) != 0;  // 8-bit immediate
    return data(base, reg(rt) | (writeback ? base : 0));
  }
  if (bits(first, 0xFA00, 0xF000) && (second & 0x8000) == 0) {  // data processing, modified immediate
    return data_processing(field(first, 5, 4), sets_flags, rn, rd, 0);
  }
  if (bits(first, 0xFE00, 0xEA00)) {  // data processing, shifted register
    if (rm == 15) return kUnknown;
    return data_processing(field(first, 5, 4), sets_flags, rn, rd, reg(rm));
  }
  if (bits(first, 0xFA00, 0xF200) && (second & 0x8000) == 0) {  // plain binary immediate
    switch (field(first, 4, 5)) {
      case 0b00000:
      case 0b01010:
      case 0b10100:
      case 0b11100:  // ADDW, SUBW, SBFX, UBFX
        return rn == 15 || rd == 15 ? kUnknown : data(reg(rn), reg(rd));
      case 0b00100: return rd == 15 ? kUnknown : data(0, reg(rd));  // MOVW
      default: return kUnknown;
    }
  }
  if (bits(first, 0xF800, 0xF000) && (second & 0xD000) == 0x8000 && field(first, 7, 3) != 7) {  // B<c>.W
    std::uint32_t offset = field(first, 10, 1) << 20 | field(second, 11, 1) << 19 |
                           field(second, 13, 1) << 18 | field(first, 0, 6) << 12 | field(second, 0, 11) << 1;
    return branch(kFlags, sign_extend(offset, 21) + 4);
  }
  if (bits(first, 0xF800, 0xF000) && (second & 0xD000) == 0x9000) {  // B.W
    std::uint32_t s = field(first, 10, 1);
    std::uint32_t i1 = ~(field(second, 13, 1) ^ s) & 1, i2 = ~(field(second, 11, 1) ^ s) & 1;
    std::uint32_t offset =
        s << 24 | i1 << 23 | i2 << 22 | field(first, 0, 10) << 12 | field(second, 0, 11) << 1;
    return branch(0, sign_extend(offset, 25) + 4);
  }
  if (bits(first, 0xFFF0, 0xFB00) && field(second, 4, 4) == 0) {  // MUL, MLA
    const unsigned ra = field(second, 12, 4);
    if (rd == 15 || rn == 15 || rm == 15) return kUnknown;
    return data(reg(rn) | reg(rm) | (ra == 15 ? 0 : reg(ra)), reg(rd));
  }
  if ((bits(first, 0xFFF0, 0xFBB0) || bits(first, 0xFFF0, 0xFB90)) &&
      field(second, 4, 4) == 0xF) {  // UDIV, SDIV
    return rd == 15 || rn == 15 || rm == 15 ? kUnknown : data(reg(rn) | reg(rm), reg(rd));
  }
  return kUnknown;
}

// ---- the time model's view, given the operands worked out above ------------------------------------

constexpr unsigned kSp = 13, kPc = 15;

Instruction branch(unsigned length, BlockEnd end, BranchRefill refill) {
  Instruction i;
  i.length = length;
  i.end = end;
  i.refill = refill;
  return i;
}

// A load or store of one element: `offset` applies before the access unless `post`.
Instruction single(unsigned length, bool load, unsigned rt, unsigned base, std::int32_t offset, bool post,
                   bool writeback) {
  Instruction i;
  i.length = length;
  i.memory = load ? MemoryUse::Load : MemoryUse::Store;
  i.cycles = load ? 2 : 1;
  i.write = !load;
  i.base = base;
  i.offset = post ? 0 : offset;
  i.loaded = load ? reg(rt) : 0;
  i.writes = i.loaded | (writeback || post ? reg(base) : 0);
  if (load && rt == kPc) {
    i.end = BlockEnd::Branch;
    i.refill = BranchRefill::Fixed;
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
                     bool writeback) {
  Instruction i;
  i.length = length;
  i.memory = MemoryUse::Multiple;
  const unsigned n = static_cast<unsigned>(std::popcount(list));
  i.cycles = 1 + n;
  i.cost = load ? Cost::LoadMultiple : Cost::Cycles;
  i.write = !load;
  i.elements = static_cast<std::uint8_t>(n);
  i.base = base;
  i.offset = descending ? -4 * static_cast<std::int32_t>(n) : 0;
  i.loaded = load ? list : 0;
  i.writes = i.loaded | (writeback ? reg(base) : 0);
  if (load && (list & reg(kPc)) != 0) {
    i.end = BlockEnd::Branch;
    i.refill = BranchRefill::Fixed;
  }
  return i;
}

Instruction dual(bool load, unsigned rt, unsigned rt2, unsigned base, std::int32_t offset, bool post,
                 bool writeback) {
  Instruction i = single(4, load, rt, base, offset, post, writeback);
  i.memory = MemoryUse::Multiple;
  i.cycles = 3;
  i.elements = 2;
  i.loaded = load ? reg(rt) | reg(rt2) : 0;
  i.writes = i.loaded | (writeback || post ? reg(base) : 0);
  return i;
}

Instruction fixed(unsigned length, Cost cost = Cost::Cycles) {
  Instruction i;
  i.length = length;
  i.cost = cost;
  i.writes_known = false;
  return i;
}

// Arithmetic, logic, moves, shifts, multiplies: one cycle, and the registers they write.
Instruction arithmetic(unsigned length, const Operands& op, Cost cost = Cost::Cycles) {
  Instruction i = fixed(length, cost);
  i.data_processing = op.known;
  i.writes = op.writes & 0xFFFF;
  i.writes_known = op.known;
  return i;
}

Instruction timed_16(std::uint16_t op, std::uint32_t address, const Operands& operands) {
  const unsigned low = field(op, 0, 3), mid = field(op, 3, 3), high = field(op, 6, 3), top = field(op, 8, 3);
  if (bits(op, 0xF800, 0x2000)) {  // MOVS Rd, #imm8
    Instruction i = arithmetic(2, operands);
    i.constant = Instruction::Constant::Whole;
    i.value = field(op, 0, 8);
    return i;
  }
  if (op < 0x4400) return arithmetic(2, operands);
  if (bits(op, 0xFC00, 0x4400)) {  // high registers, BX, BLX
    const unsigned kind = field(op, 8, 2), d = field(op, 7, 1) << 3 | low;
    if (kind == 3) return branch(2, BlockEnd::Branch, BranchRefill::ByTarget);
    if (kind != 1 && d == kPc) return branch(2, BlockEnd::Branch, BranchRefill::Register);
    return arithmetic(2, operands);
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
  if (bits(op, 0xF500, 0xB100)) return branch(2, BlockEnd::Conditional, BranchRefill::ByTarget);  // CBZ, CBNZ
  if (bits(op, 0xFE00, 0xB400)) {                                                                 // PUSH
    return multiple(2, false, kSp, field(op, 0, 8) | (field(op, 8, 1) << 14), true, true);
  }
  if (bits(op, 0xFE00, 0xBC00)) {  // POP
    return multiple(2, true, kSp, field(op, 0, 8) | (field(op, 8, 1) << 15), false, true);
  }
  if (bits(op, 0xFFE8, 0xB660)) return fixed(2, Cost::SystemRegister);  // CPSIE, CPSID
  if (bits(op, 0xFF00, 0xBF00) && field(op, 0, 4) != 0) {               // IT
    Instruction i = fixed(2);
    i.writes_known = true;
    i.it_length = 4 - static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(field(op, 0, 4))));
    return i;
  }
  if (op < 0xC000) return arithmetic(2, operands);  // ADR, ADD/SUB SP, extend, reverse, hints
  if (bits(op, 0xF000, 0xC000)) {                   // STM, LDM (writeback unless the base is loaded)
    const bool load = field(op, 11, 1) != 0;
    const std::uint32_t list = field(op, 0, 8);
    return multiple(2, load, top, list, false, !load || (list & reg(top)) == 0);
  }
  if (bits(op, 0xF000, 0xD000) && field(op, 9, 3) != 7)
    return branch(2, BlockEnd::Conditional, BranchRefill::ByTarget);
  if (bits(op, 0xF800, 0xE000)) return branch(2, BlockEnd::Branch, BranchRefill::ByTarget);  // B
  return fixed(2);                                                                           // UDF, SVC
}

// LDR/STR of every size with a 12-bit, 8-bit (pre/post-indexed) or register offset, and literals.
Instruction decode_single_32(std::uint16_t first, std::uint16_t second, std::uint32_t address) {
  const bool load = field(first, 4, 1) != 0;
  const unsigned size = field(first, 5, 2), rn = field(first, 0, 4), rt = field(second, 12, 4);
  if (size == 3 || (!load && field(first, 8, 1) != 0)) return fixed(4);  // undefined
  if (load && rt == kPc && size != 2) return fixed(4);                   // PLD, PLI: hints
  if (rn == kPc) {
    if (!load) return fixed(4);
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
  return fixed(4);
}

Instruction timed_32(std::uint16_t first, std::uint16_t second, std::uint32_t address,
                     const Operands& operands) {
  if (bits(first, 0xFE40, 0xE800)) {  // LDM, STM
    const unsigned op = field(first, 7, 2), rn = field(first, 0, 4);
    if (op != 1 && op != 2) return fixed(4);
    return multiple(4, field(first, 4, 1) != 0, rn, second, op == 2, field(first, 5, 1) != 0);
  }
  if (bits(first, 0xFE40, 0xE840)) {  // dual, exclusive, table branch
    const unsigned rn = field(first, 0, 4), rt = field(second, 12, 4);
    const bool load = field(first, 4, 1) != 0;
    if (field(first, 8, 1) == 0 && field(first, 5, 1) == 0) {
      if (bits(first, 0xFFF0, 0xE8D0) && bits(second, 0xFFE0, 0xF000)) {  // TBB, TBH
        Instruction i = branch(4, BlockEnd::Branch, BranchRefill::Fixed);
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
      if (!load) return fixed(4);
      Instruction i = dual(true, rt, field(second, 8, 4), kPc, 0, false, false);
      i.literal = true;
      i.literal_address = ((address + 4) & ~3u) + static_cast<std::uint32_t>(up ? imm : -imm);
      return i;
    }
    return dual(load, rt, field(second, 8, 4), rn, up ? imm : -imm, !pre, field(first, 5, 1) != 0);
  }
  if (bits(first, 0xFE00, 0xEA00)) return arithmetic(4, operands);  // shifted register
  if (bits(first, 0xEC00, 0xEC00)) return fixed(4);                 // coprocessor, FP
  if (bits(first, 0xF800, 0xF000)) {
    if ((second & 0x8000) == 0) {  // data processing, immediate
      const unsigned rd = field(second, 8, 4);
      const std::uint32_t imm16 = field(first, 0, 4) << 12 | field(first, 10, 1) << 11 |
                                  field(second, 12, 3) << 8 | field(second, 0, 8);
      if (bits(first, 0xFBF0, 0xF240) || bits(first, 0xFBF0, 0xF2C0)) {  // MOVW, MOVT
        Instruction i = fixed(4);
        i.data_processing = true;
        i.writes = reg(rd);
        i.writes_known = rd != kPc;
        i.constant = bits(first, 0xFBF0, 0xF240) ? Instruction::Constant::Whole : Instruction::Constant::Top;
        i.value = imm16;
        return i;
      }
      return arithmetic(4, operands);
    }
    switch (second & 0xD000) {
      case 0x9000: return branch(4, BlockEnd::Branch, BranchRefill::ByTarget);  // B.W
      case 0xD000: return branch(4, BlockEnd::Branch, BranchRefill::ByTarget);  // BL
      case 0x8000:
        if (field(first, 7, 3) != 7)
          return branch(4, BlockEnd::Conditional, BranchRefill::ByTarget);  // B<cc>.W
        if (bits(first, 0xFFE0, 0xF380) || bits(first, 0xFFE0, 0xF3E0)) {   // MSR, MRS
          return fixed(4, Cost::SystemRegister);
        }
        if (first == 0xF3BF && field(second, 4, 4) == 6) return fixed(4, Cost::Isb);
        return fixed(4);  // hints, DSB, DMB (their wait for the write buffer is not modelled)
      default: return fixed(4);
    }
  }
  if (bits(first, 0xFE00, 0xF800)) return decode_single_32(first, second, address);
  if (bits(first, 0xFF00, 0xFA00) || bits(first, 0xFF80, 0xFB00)) return arithmetic(4, operands);
  if (bits(first, 0xFF80, 0xFB80)) {  // long multiplies, SDIV, UDIV
    const bool divide =
        (bits(first, 0xFFF0, 0xFB90) || bits(first, 0xFFF0, 0xFBB0)) && field(second, 4, 4) == 0xF;
    return arithmetic(4, operands, divide ? Cost::Divide : Cost::Cycles);
  }
  return fixed(4);
}

}  // namespace

Instruction decode(std::uint16_t first, std::uint16_t second, std::uint32_t address) {
  const bool wide = instruction_length(first) == 4;
  const bool pure = wide ? is_pure_32(first, second) : is_pure_16(first);
  const Operands op = !pure ? kUnknown : wide ? operands_32(first, second) : operands_16(first);
  Instruction i = wide ? timed_32(first, second, address, op) : timed_16(first, address, op);
  i.pure = pure;
  i.operands = op;
  return i;
}

DecodedBlock decode_block(std::span<const std::uint8_t> code, std::uint32_t address) {
  auto halfword = [&](std::size_t at) {
    return at + 1 < code.size() ? static_cast<std::uint16_t>(code[at] | code[at + 1] << 8) : std::uint16_t{0};
  };
  DecodedBlock block;
  for (std::size_t at = 0; at + 1 < code.size(); at += block.instructions.back().length) {
    block.instructions.push_back(
        decode(halfword(at), halfword(at + 2), address + static_cast<std::uint32_t>(at)));
    block.offsets.push_back(static_cast<std::uint32_t>(at));
  }
  return block;
}

// Each register the block writes starts a pass holding what the previous pass left in it, so it is
// "unsettled" until the pass writes it from settled values; unwritten registers and memory are settled.
bool repeats_unchanged(const DecodedBlock& block) {
  std::uint32_t written = 0;
  bool known = true;  // every instruction is pure with operands worked out
  Operands last;
  for (std::size_t n = 0; n < block.instructions.size(); ++n) {
    const Operands& op = block.instructions[n].operands;
    known = known && op.known;
    written |= op.writes;
    last = op;
    last.offset += static_cast<std::int32_t>(block.offsets[n]);  // from the block's start
  }
  if (!known || !last.branches || last.offset != 0) return false;
  std::uint32_t settled = ~written;
  for (const Instruction& i : block.instructions) {
    if ((i.operands.reads & ~settled) != 0) return false;  // a value carried over from the previous pass
    settled |= i.operands.writes;
  }
  return true;
}

}  // namespace emu
