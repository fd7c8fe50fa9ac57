#include "emu/thumb.h"

#include <bit>

namespace emu {

namespace {

constexpr bool bits(std::uint32_t value, std::uint32_t mask, std::uint32_t pattern) {
  return (value & mask) == pattern;
}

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

}  // namespace

bool is_pure(std::uint16_t first, std::uint16_t second) {
  return instruction_length(first) == 2 ? is_pure_16(first) : is_pure_32(first, second);
}

Operands operands(std::uint16_t first, std::uint16_t second) {
  if (!is_pure(first, second)) return kUnknown;
  return instruction_length(first) == 2 ? operands_16(first) : operands_32(first, second);
}

// Each register the block writes starts a pass holding what the previous pass left in it, so it is
// "unsettled" until the pass writes it from settled values; unwritten registers and memory are settled.
BlockInfo analyse_block(std::span<const std::uint8_t> code) {
  auto halfword = [&](std::size_t at) {
    return at + 1 < code.size() ? static_cast<std::uint16_t>(code[at] | code[at + 1] << 8) : std::uint16_t{0};
  };
  BlockInfo info;
  std::uint32_t written = 0;
  bool known = true;  // every instruction is pure with operands worked out
  Operands last;
  for (std::size_t at = 0; at + 1 < code.size(); at += instruction_length(halfword(at))) {
    Operands op = operands(halfword(at), halfword(at + 2));
    info.instructions += 1;
    known = known && op.known;
    written |= op.writes;
    last = op;
    last.offset += static_cast<std::int32_t>(at);  // from the block's start
  }
  if (!known || !last.branches || last.offset != 0) return info;
  std::uint32_t settled = ~written;
  for (std::size_t at = 0; at + 1 < code.size(); at += instruction_length(halfword(at))) {
    Operands op = operands(halfword(at), halfword(at + 2));
    if ((op.reads & ~settled) != 0) return info;  // a value carried over from the previous pass
    settled |= op.writes;
  }
  info.repeats_unchanged = true;
  return info;
}

bool is_call(std::uint16_t first, std::uint16_t second) {
  return (bits(first, 0xF800, 0xF000) && bits(second, 0xD000, 0xD000)) || bits(first, 0xFF87, 0x4780);
}

namespace {

// The modified immediate of a 32-bit data-processing instruction (i:imm3:imm8).
std::uint32_t expand_immediate(std::uint16_t first, std::uint16_t second) {
  const std::uint32_t imm12 = field(first, 10, 1) << 11 | field(second, 12, 3) << 8 | field(second, 0, 8);
  const std::uint32_t low = imm12 & 0xFF;
  switch (imm12 >> 8) {
    case 0: return low;
    case 1: return low << 16 | low;
    case 2: return low << 24 | low << 8;
    case 3: return low << 24 | low << 16 | low << 8 | low;
    default: return std::rotr((0x80 | (imm12 & 0x7F)), static_cast<int>(imm12 >> 7));
  }
}

}  // namespace

std::optional<std::int32_t> stack_change(std::uint16_t first, std::uint16_t second) {
  auto words = [](std::uint32_t list) { return 4 * std::popcount(list); };
  if (bits(first, 0xFE00, 0xB400)) return -words(first & 0x1FF);  // PUSH {..., LR}
  if (bits(first, 0xFE00, 0xBC00)) return words(first & 0x1FF);   // POP {..., PC}
  if (bits(first, 0xFF80, 0xB000)) return static_cast<std::int32_t>(4 * field(first, 0, 7));
  if (bits(first, 0xFF80, 0xB080)) return -static_cast<std::int32_t>(4 * field(first, 0, 7));
  if (instruction_length(first) == 2) {
    const Operands op = operands(first, second);
    const bool sets_sp = (op.writes & reg(13)) != 0 || bits(first, 0xFF87, 0x4685);  // MOV SP, Rm
    return sets_sp ? std::nullopt : std::optional<std::int32_t>(0);
  }
  if (first == 0xE92D) return -words(second);                      // PUSH.W
  if (first == 0xE8BD) return words(second);                       // POP.W
  if (first == 0xF84D && bits(second, 0x0FFF, 0x0D04)) return -4;  // STR Rt, [SP, #-4]!
  if (first == 0xF85D && bits(second, 0x0FFF, 0x0B04)) return 4;   // LDR Rt, [SP], #4
  if (bits(second, 0x8F00, 0x0D00) && field(first, 0, 4) == 13) {  // SP := SP +- imm
    const std::uint32_t imm12 = field(first, 10, 1) << 11 | field(second, 12, 3) << 8 | field(second, 0, 8);
    if (bits(first, 0xFBEF, 0xF10D)) return static_cast<std::int32_t>(expand_immediate(first, second));
    if (bits(first, 0xFBEF, 0xF1AD)) return -static_cast<std::int32_t>(expand_immediate(first, second));
    if (bits(first, 0xFBFF, 0xF20D)) return static_cast<std::int32_t>(imm12);   // ADDW
    if (bits(first, 0xFBFF, 0xF2AD)) return -static_cast<std::int32_t>(imm12);  // SUBW
  }
  const Operands op = operands(first, second);
  if (!op.known)
    return bits(first, 0xFE00, 0xF800) && field(second, 12, 4) == 13 ? std::nullopt
                                                                     : std::optional<std::int32_t>(0);
  return (op.writes & reg(13)) != 0 ? std::nullopt : std::optional<std::int32_t>(0);
}

bool is_conditional_branch(std::uint16_t first, std::uint16_t second) {
  if (bits(first, 0xF000, 0xD000)) return (first & 0x0E00) != 0x0E00;  // not UDF, SVC
  if (bits(first, 0xF500, 0xB100)) return true;
  return bits(first, 0xF800, 0xF000) && bits(second, 0xD000, 0x8000) && (first & 0x0380) != 0x0380;
}

unsigned it_length(std::uint16_t first) {
  if (!bits(first, 0xFF00, 0xBF00) || (first & 0x000F) == 0) return 0;
  return 4 - static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(first & 0x000F)));
}

bool writes_pc(std::uint16_t first, std::uint16_t second) {
  if (bits(first, 0xF800, 0xE000) || bits(first, 0xFF00, 0x4700) || bits(first, 0xFF87, 0x4687)) return true;
  if (bits(first, 0xFF00, 0xBD00)) return true;                                  // POP {..., PC}
  if (bits(first, 0xF800, 0xF000) && bits(second, 0xD000, 0x9000)) return true;  // B.W
  if (first == 0xE8BD && (second & 0x8000) != 0) return true;                    // POP.W {..., PC}
  return bits(first, 0xFFF0, 0xF850) && field(second, 12, 4) == 15;              // LDR PC
}

MaskChange mask_change(std::uint16_t first) {
  if (first == 0xB672) return MaskChange::Mask;
  if (first == 0xB662) return MaskChange::Unmask;
  return MaskChange::None;
}

}  // namespace emu
