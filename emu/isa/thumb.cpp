#include "emu/isa/thumb.h"

#include <bit>

#include "emu/isa/thumb_forms.h"

namespace emu {

using namespace thumb_forms;

namespace {

// ---- 16-bit encodings ----------------------------------------------------------------------------

// Shift, add, subtract, move and compare with immediates or low registers; data processing.
Instruction basic_16(std::uint16_t op) {
  const unsigned rd = field(op, 0, 3), rn = field(op, 3, 3), rm = field(op, 6, 3), high = field(op, 8, 3);
  const Op add_or_subtract = field(op, 9, 1) != 0 ? Op::Subtract : Op::Add;
  if (op < 0x1800) {  // LSL, LSR, ASR (immediate)
    constexpr Op kShift[3] = {Op::ShiftLeft, Op::ShiftRight, Op::ShiftArithmetic};
    return runs(computes(2, data(reg(rn) | kFlags, reg(rd) | kFlags)),
                with_immediate(kShift[field(op, 11, 2)], rd, rn, field(op, 6, 5), true));
  }
  if (op < 0x1C00) {  // ADDS, SUBS (register)
    return runs(computes(2, data(reg(rn) | reg(rm), reg(rd) | kFlags)),
                on_registers(add_or_subtract, rd, rn, rm, true));
  }
  if (op < 0x2000) {  // ADDS, SUBS (3-bit immediate)
    return runs(computes(2, data(reg(rn), reg(rd) | kFlags)),
                with_immediate(add_or_subtract, rd, rn, rm, true));
  }
  if (op < 0x4000) {
    const std::uint32_t imm = field(op, 0, 8);
    switch (field(op, 11, 2)) {
      case 0: {  // MOVS Rd, #imm8 keeps C and V
        Instruction i = computes(2, data(kFlags, reg(high) | kFlags));
        i.constant = Instruction::Constant::Whole;
        i.value = imm;
        return runs(i, with_immediate(Op::Move, high, 0, imm, true));
      }
      case 1:
        return runs(computes(2, data(reg(high), kFlags)), with_immediate(Op::Compare, 0, high, imm, true));
      case 2:
        return runs(computes(2, data(reg(high), reg(high) | kFlags)),
                    with_immediate(Op::Add, high, high, imm, true));
      default:
        return runs(computes(2, data(reg(high), reg(high) | kFlags)),
                    with_immediate(Op::Subtract, high, high, imm, true));
    }
  }
  // Data processing: Rdn = Rdn op Rm, the second register in bits 3-5. Shifts by a register and ROR
  // are not run.
  constexpr Op kData[16] = {Op::And,         Op::Xor,      Op::Unsupported,   Op::Unsupported,
                            Op::Unsupported, Op::AddCarry, Op::SubtractCarry, Op::Unsupported,
                            Op::Test,        Op::Negate,   Op::Compare,       Op::CompareNegative,
                            Op::Or,          Op::Multiply, Op::BitClear,      Op::MoveNot};
  const Operation operation = on_registers(kData[field(op, 6, 4)], rd, rd, rn, true);
  switch (field(op, 6, 4)) {
    case 0x8: return runs(computes(2, data(reg(rd) | reg(rn) | kFlags, kFlags)), operation);  // TST
    case 0x9: return runs(computes(2, data(reg(rn), reg(rd) | kFlags)), operation);           // RSBS #0
    case 0xA:
    case 0xB: return runs(computes(2, data(reg(rd) | reg(rn), kFlags)), operation);           // CMP, CMN
    case 0xF: return runs(computes(2, data(reg(rn) | kFlags, reg(rd) | kFlags)), operation);  // MVNS
    default: return runs(computes(2, data(reg(rd) | reg(rn) | kFlags, reg(rd) | kFlags)), operation);
  }
}

// ADD, CMP, MOV with high registers, BX, BLX.
Instruction high_registers_16(std::uint16_t op) {
  const unsigned kind = field(op, 8, 2), d = field(op, 7, 1) << 3 | field(op, 0, 3), m = field(op, 3, 4);
  if (kind == 3) {  // BX, BLX
    Instruction i = with(branch(2, BlockEnd::Branch, BranchRefill::ByTarget), true);
    if (op == 0x4770) i.operation.op = Op::Return;  // BX LR
    return i;
  }
  if (d == kPc && kind != 1) return with(branch(2, BlockEnd::Branch, BranchRefill::Register), true);
  if (d == kPc || m == kPc) return computes(2, kUnknown);  // through the PC
  switch (kind) {
    case 0: return runs(computes(2, data(reg(d) | reg(m), reg(d))), on_registers(Op::Add, d, d, m, false));
    case 1: return runs(computes(2, data(reg(d) | reg(m), kFlags)), on_registers(Op::Compare, 0, d, m, true));
    default: return runs(computes(2, data(reg(m), reg(d))), on_registers(Op::Move, d, 0, m, false));
  }
}

// Loads and stores of one register: register offset, immediate offset, SP-relative.
Instruction load_store_16(std::uint16_t op) {
  const unsigned rd = field(op, 0, 3), rn = field(op, 3, 3), rm = field(op, 6, 3), high = field(op, 8, 3);
  if (bits(op, 0xF000, 0x5000)) {  // STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
    const unsigned kind = field(op, 9, 3);
    const bool load = kind >= 3;
    constexpr unsigned kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
    return runs(with(register_offset(2, load, rd, rn, rm, 0), load, data(reg(rn) | reg(rm), reg(rd))),
                access(load, kSize[kind], kind == 3 || kind == 7, rd, rn, false, rm));
  }
  const bool load = field(op, 11, 1) != 0;
  if (bits(op, 0xF000, 0x9000)) {  // SP-relative
    const std::uint32_t offset = field(op, 0, 8) * 4;
    return runs(with(single(2, load, high, kSp, static_cast<std::int32_t>(offset), false, false), load,
                     data(reg(kSp), reg(high))),
                access(load, 4, false, high, kSp, true, offset));
  }
  // Word or byte, or halfword, immediate offset.
  const unsigned size = bits(op, 0xF000, 0x8000) ? 2 : field(op, 12, 1) != 0 ? 1 : 4;
  const std::uint32_t offset = field(op, 6, 5) * size;
  return runs(with(single(2, load, rd, rn, static_cast<std::int32_t>(offset), false, false), load,
                   data(reg(rn), reg(rd))),
              access(load, size, false, rd, rn, true, offset));
}

// SP adjustment, CBZ, CBNZ, extend, reverse, PUSH, POP, CPS, IT and hints.
Instruction miscellaneous_16(std::uint16_t op) {
  const unsigned rd = field(op, 0, 3), rn = field(op, 3, 3);
  if (bits(op, 0xFF00, 0xB000)) {  // ADD/SUB SP
    const std::uint32_t imm = 4 * field(op, 0, 7);
    return runs(computes(2, data(reg(kSp), reg(kSp))),
                with_immediate(Op::Address, kSp, kSp, field(op, 7, 1) != 0 ? 0 - imm : imm, false));
  }
  if (bits(op, 0xF500, 0xB100)) {  // CBZ, CBNZ
    const std::int32_t offset = static_cast<std::int32_t>((field(op, 9, 1) << 6 | field(op, 3, 5) << 1) + 4);
    return runs(with(branch(2, BlockEnd::Conditional, BranchRefill::ByTarget), true, jump(reg(rd), offset)),
                branch_operation(Op::BranchOnZero, field(op, 11, 1), rd, offset));
  }
  if (bits(op, 0xFF00, 0xB200)) {  // SXTH, SXTB, UXTH, UXTB
    const unsigned kind = field(op, 6, 2);
    Operation extend = on_registers(Op::Extend, rd, rn, 0, false);
    extend.size = (kind & 1) != 0 ? 1 : 2;
    extend.sign = kind < 2;
    return runs(computes(2, data(reg(rn), reg(rd))), extend);
  }
  if (bits(op, 0xFF00, 0xBA00)) return computes(2, data(reg(rn), reg(rd)));  // REV and its kin
  if (bits(op, 0xFE00, 0xB400)) {                                            // PUSH
    return with(multiple(2, false, kSp, field(op, 0, 8) | (field(op, 8, 1) << 14), true, true), false);
  }
  if (bits(op, 0xFE00, 0xBC00)) {  // POP
    return with(multiple(2, true, kSp, field(op, 0, 8) | (field(op, 8, 1) << 15), false, true), true);
  }
  if (bits(op, 0xFFE8, 0xB660)) return fixed(2, Cost::SystemRegister);  // CPSIE, CPSID
  if (bits(op, 0xFF00, 0xBF00) && field(op, 0, 4) != 0) {               // IT
    Instruction i = fixed(2);
    i.writes_known = true;
    i.it_length = 4 - static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(field(op, 0, 4))));
    return with(i, true);
  }
  if (op == 0xBF00) return runs(computes(2, data(0, 0)), on_registers(Op::Nop, 0, 0, 0, false));
  return fixed(2);  // other hints, BKPT
}

Instruction decode_16(std::uint16_t op, std::uint32_t address) {
  const unsigned high = field(op, 8, 3);
  if (op < 0x4400) return basic_16(op);
  if (bits(op, 0xFC00, 0x4400)) return high_registers_16(op);
  const std::uint32_t pc = (address + 4) & ~3u, imm8 = field(op, 0, 8);
  if (bits(op, 0xF800, 0x4800)) {  // LDR literal
    return runs(with(literal_load(2, high, pc + imm8 * 4), true, data(0, reg(high))),
                access(true, 4, false, high, kPc, true, pc + imm8 * 4));
  }
  if (op < 0xA000) return load_store_16(op);
  if (bits(op, 0xF800, 0xA000)) {  // ADR
    return runs(computes(2, data(0, reg(high))), with_immediate(Op::Move, high, 0, pc + imm8 * 4, false));
  }
  if (bits(op, 0xF800, 0xA800)) {  // ADD Rd, SP
    return runs(computes(2, data(reg(kSp), reg(high))),
                with_immediate(Op::Address, high, kSp, imm8 * 4, false));
  }
  if (bits(op, 0xF000, 0xB000)) return miscellaneous_16(op);
  if (bits(op, 0xF000, 0xC000)) {  // STM, LDM (writeback unless the base is loaded)
    const bool load = field(op, 11, 1) != 0;
    const std::uint32_t list = field(op, 0, 8);
    const bool writeback = !load || (list & reg(high)) == 0;
    return with(multiple(2, load, high, list, false, writeback), load,
                data(reg(high), list | (writeback ? reg(high) : 0)));
  }
  if (bits(op, 0xF000, 0xD000)) {
    if (field(op, 9, 3) == 7) return fixed(2);                             // UDF, SVC
    const std::int32_t offset = sign_extend(field(op, 0, 8) << 1, 9) + 4;  // B<c>
    return runs(with(branch(2, BlockEnd::Conditional, BranchRefill::ByTarget), true, jump(kFlags, offset)),
                branch_operation(Op::Branch, field(op, 8, 4), 0, offset));
  }
  const std::int32_t offset = sign_extend(field(op, 0, 11) << 1, 12) + 4;  // B
  return runs(with(branch(2, BlockEnd::Branch, BranchRefill::ByTarget), true, jump(0, offset)),
              branch_operation(Op::Branch, 14, 0, offset));
}

// ---- 32-bit encodings ----------------------------------------------------------------------------

// LDM, STM, LDRD, STRD, exclusive accesses, TBB, TBH. Of these only LDM and the table branches are pure.
Instruction multiple_32(std::uint16_t first, std::uint16_t second, std::uint32_t address) {
  const unsigned rn = field(first, 0, 4), rt = field(second, 12, 4);
  const bool load = field(first, 4, 1) != 0;
  if (!bits(first, 0xFE40, 0xE840)) {  // LDM, STM
    const unsigned op = field(first, 7, 2);
    if (op != 1 && op != 2) return fixed(4);
    return with(multiple(4, load, rn, second, op == 2, field(first, 5, 1) != 0), load);
  }
  if (field(first, 8, 1) == 0 && field(first, 5, 1) == 0) {
    if (bits(first, 0xFFF0, 0xE8D0) && bits(second, 0xFFE0, 0xF000)) {  // TBB, TBH
      Instruction i = branch(4, BlockEnd::Branch, BranchRefill::Fixed);
      i.cycles = 3;  // the table load and the add, before the refill
      return with(i, true);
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

// Data processing with a modified or plain binary immediate; MOVW and MOVT make constants.
Instruction immediate_32(std::uint16_t first, std::uint16_t second) {
  const unsigned rn = field(first, 0, 4), rd = field(second, 8, 4);
  Operands operands = kUnknown;
  if (bits(first, 0xFA00, 0xF000)) {  // modified immediate
    operands = data_operands(field(first, 5, 4), field(first, 4, 1) != 0, rn, rd, 0);
  } else {  // plain binary immediate
    switch (field(first, 4, 5)) {
      case 0b00000:
      case 0b01010:
      case 0b10100:
      case 0b11100:  // ADDW, SUBW, SBFX, UBFX
        operands = rn == kPc || rd == kPc ? kUnknown : data(reg(rn), reg(rd));
        break;
      case 0b00100: operands = rd == kPc ? kUnknown : data(0, reg(rd)); break;  // MOVW
      default: break;
    }
  }
  if (bits(first, 0xFBF0, 0xF240) || bits(first, 0xFBF0, 0xF2C0)) {  // MOVW, MOVT
    Instruction i = fixed(4);
    i.data_processing = true;
    i.writes = reg(rd);
    i.writes_known = rd != kPc;
    i.constant = bits(first, 0xFBF0, 0xF240) ? Instruction::Constant::Whole : Instruction::Constant::Top;
    i.value = field(first, 0, 4) << 12 | field(first, 10, 1) << 11 | field(second, 12, 3) << 8 |
              field(second, 0, 8);
    // Run only into r0-r12: the interpreter leaves SP and LR to the emulator.
    const Op op = rd >= kSp                                    ? Op::Unsupported
                  : i.constant == Instruction::Constant::Whole ? Op::Move
                                                               : Op::MoveTop;
    return runs(with(i, true, operands), with_immediate(op, rd, rd, i.value, false));
  }
  return computes(4, operands);
}

// Branches and the control space (MSR, MRS, hints, barriers).
Instruction control_32(std::uint16_t first, std::uint16_t second) {
  switch (second & 0xD000) {
    case 0x9000: {  // B.W
      const std::uint32_t s = field(first, 10, 1);
      const std::uint32_t i1 = ~(field(second, 13, 1) ^ s) & 1, i2 = ~(field(second, 11, 1) ^ s) & 1;
      const std::uint32_t offset =
          s << 24 | i1 << 23 | i2 << 22 | field(first, 0, 10) << 12 | field(second, 0, 11) << 1;
      return with(branch(4, BlockEnd::Branch, BranchRefill::ByTarget), true,
                  jump(0, sign_extend(offset, 25) + 4));
    }
    case 0xD000: return with(branch(4, BlockEnd::Branch, BranchRefill::ByTarget), true);  // BL
    case 0x8000:
      if (field(first, 7, 3) != 7) {  // B<c>.W
        const std::uint32_t offset = field(first, 10, 1) << 20 | field(second, 11, 1) << 19 |
                                     field(second, 13, 1) << 18 | field(first, 0, 6) << 12 |
                                     field(second, 0, 11) << 1;
        return with(branch(4, BlockEnd::Conditional, BranchRefill::ByTarget), true,
                    jump(kFlags, sign_extend(offset, 21) + 4));
      }
      if (bits(first, 0xFFE0, 0xF380) || bits(first, 0xFFE0, 0xF3E0)) return fixed(4, Cost::SystemRegister);
      if (first == 0xF3BF && field(second, 4, 4) == 6) return fixed(4, Cost::Isb);
      return fixed(4);  // hints, DSB, DMB (their wait for the write buffer is not modelled)
    default: return fixed(4);
  }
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
  if (field(first, 7, 1) != 0) {  // 12-bit immediate; the signed loads are not run
    const std::uint32_t offset = field(second, 0, 12);
    Instruction i = single(4, load, rt, rn, static_cast<std::int32_t>(offset), false, false);
    if (field(first, 8, 1) != 0) return i;
    return runs(i, access(load, size == 0 ? 1 : size == 1 ? 2 : 4, false, rt, rn, true, offset));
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

// What a single load writes: its register and, with writeback, its base.
Operands single_load_operands(std::uint16_t first, std::uint16_t second) {
  const unsigned rn = field(first, 0, 4), rt = field(second, 12, 4), rm = field(second, 0, 4);
  if (rt == kPc || field(first, 4, 1) == 0) return kUnknown;
  const std::uint32_t base = rn == kPc ? 0 : reg(rn);
  if (field(first, 7, 1) != 0 || rn == kPc) return data(base, reg(rt));    // 12-bit immediate, literal
  if (field(second, 6, 6) == 0) return data(base | reg(rm), reg(rt));      // register offset
  bool writeback = field(second, 11, 1) != 0 && field(second, 8, 1) != 0;  // 8-bit immediate
  return data(base, reg(rt) | (writeback ? base : 0));
}

// Register data processing, multiplies, divides.
Instruction multiply_32(std::uint16_t first, std::uint16_t second) {
  const unsigned rn = field(first, 0, 4), rd = field(second, 8, 4), rm = field(second, 0, 4);
  const bool divide =
      (bits(first, 0xFFF0, 0xFB90) || bits(first, 0xFFF0, 0xFBB0)) && field(second, 4, 4) == 0xF;
  Operands operands = kUnknown;
  if (bits(first, 0xFFF0, 0xFB00) && field(second, 4, 4) == 0) {  // MUL, MLA
    const unsigned ra = field(second, 12, 4);
    if (rd != kPc && rn != kPc && rm != kPc)
      operands = data(reg(rn) | reg(rm) | (ra == kPc ? 0 : reg(ra)), reg(rd));
  } else if (divide && rd != kPc && rn != kPc && rm != kPc) {  // UDIV, SDIV
    operands = data(reg(rn) | reg(rm), reg(rd));
  }
  return computes(4, operands, divide ? Cost::Divide : Cost::Cycles);
}

Instruction decode_32(std::uint16_t first, std::uint16_t second, std::uint32_t address) {
  if (bits(first, 0xFE00, 0xE800)) return multiple_32(first, second, address);
  if (bits(first, 0xFE00, 0xEA00)) {  // data processing, shifted register
    const unsigned rm = field(second, 0, 4);
    return computes(4, rm == kPc ? kUnknown
                                 : data_operands(field(first, 5, 4), field(first, 4, 1) != 0,
                                                 field(first, 0, 4), field(second, 8, 4), reg(rm)));
  }
  if (bits(first, 0xF800, 0xF000)) {
    return (second & 0x8000) == 0 ? immediate_32(first, second) : control_32(first, second);
  }
  if (bits(first, 0xFE00, 0xF800)) {  // single loads and stores
    return with(decode_single_32(first, second, address), field(first, 4, 1) != 0,
                single_load_operands(first, second));
  }
  if (bits(first, 0xFE00, 0xFA00)) return multiply_32(first, second);
  return fixed(4);  // coprocessor and floating point
}

}  // namespace

Instruction decode(std::uint16_t first, std::uint16_t second, std::uint32_t address) {
  return instruction_length(first) == 2 ? decode_16(first, address) : decode_32(first, second, address);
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
  if (first == 0xE92D) return -words(second);                      // PUSH.W
  if (first == 0xE8BD) return words(second);                       // POP.W
  if (first == 0xF84D && bits(second, 0x0FFF, 0x0D04)) return -4;  // STR Rt, [SP, #-4]!
  if (first == 0xF85D && bits(second, 0x0FFF, 0x0B04)) return 4;   // LDR Rt, [SP], #4
  if (instruction_length(first) == 4 && bits(second, 0x8F00, 0x0D00) && field(first, 0, 4) == kSp) {
    const std::uint32_t imm12 = field(first, 10, 1) << 11 | field(second, 12, 3) << 8 | field(second, 0, 8);
    if (bits(first, 0xFBEF, 0xF10D)) return static_cast<std::int32_t>(expand_immediate(first, second));
    if (bits(first, 0xFBEF, 0xF1AD)) return -static_cast<std::int32_t>(expand_immediate(first, second));
    if (bits(first, 0xFBFF, 0xF20D)) return static_cast<std::int32_t>(imm12);   // ADDW SP, SP
    if (bits(first, 0xFBFF, 0xF2AD)) return -static_cast<std::int32_t>(imm12);  // SUBW SP, SP
  }
  if (mask_change(first) != MaskChange::None) return 0;
  const Instruction i = decode(first, second, 0);
  if (i.writes_known && (i.writes & reg(kSp)) == 0) return 0;
  return std::nullopt;
}

MaskChange mask_change(std::uint16_t first) {
  if (first == 0xB672) return MaskChange::Mask;
  if (first == 0xB662) return MaskChange::Unmask;
  return MaskChange::None;
}

}  // namespace emu
