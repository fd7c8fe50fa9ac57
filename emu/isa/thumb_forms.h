// The decoded forms the Thumb decoder (thumb.cpp) builds an instruction from: the fields of an
// encoding, the registers a pure instruction reads and writes, the time model's view of it, and the
// operation it runs as. Used by the decoder alone.
#pragma once

#include <bit>
#include <cstdint>

#include "emu/isa/thumb.h"

namespace emu::thumb_forms {

inline constexpr unsigned kSp = 13, kPc = 15;

inline constexpr bool bits(std::uint32_t value, std::uint32_t mask, std::uint32_t pattern) {
  return (value & mask) == pattern;
}
inline constexpr std::uint32_t reg(unsigned n) { return 1u << n; }
inline constexpr std::uint32_t field(std::uint32_t value, unsigned low, unsigned width) {
  return (value >> low) & ((1u << width) - 1);
}
inline constexpr std::int32_t sign_extend(std::uint32_t value, unsigned bits) {
  return static_cast<std::int32_t>(value << (32 - bits)) >> (32 - bits);
}

// ---- what a pure instruction reads and writes ----------------------------------------------------

inline Operands data(std::uint32_t reads, std::uint32_t writes) { return {reads, writes, true, false, 0}; }
inline Operands jump(std::uint32_t reads, std::int32_t offset) { return {reads, 0, true, true, offset}; }
inline constexpr Operands kUnknown{};

// The 32-bit data-processing operations with a register or immediate second operand. `shifted` is the
// second operand register, if any. Logical operations keep C and V, ADC and SBC read C.
inline Operands data_operands(unsigned op, bool sets_flags, unsigned rn, unsigned rd, std::uint32_t shifted) {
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

// ---- the instruction as the time model sees it ----------------------------------------------------

inline Instruction branch(unsigned length, BlockEnd end, BranchRefill refill) {
  Instruction i;
  i.length = length;
  i.end = end;
  i.refill = refill;
  return i;
}

// A load or store of one element: `offset` applies before the access unless `post`.
inline Instruction single(unsigned length, bool load, unsigned rt, unsigned base, std::int32_t offset,
                          bool post, bool writeback) {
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

inline Instruction register_offset(unsigned length, bool load, unsigned rt, unsigned base, unsigned index,
                                   unsigned shift) {
  Instruction i = single(length, load, rt, base, 0, false, false);
  i.index = static_cast<int>(index);
  i.shift = shift;
  return i;
}

inline Instruction literal_load(unsigned length, unsigned rt, std::uint32_t address) {
  Instruction i = single(length, true, rt, kPc, 0, false, false);
  i.literal = true;
  i.literal_address = address;
  return i;
}

// LDM/STM, PUSH/POP (`descending`: the lowest address is base - 4 N) and LDRD/STRD.
inline Instruction multiple(unsigned length, bool load, unsigned base, std::uint32_t list, bool descending,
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

inline Instruction dual(bool load, unsigned rt, unsigned rt2, unsigned base, std::int32_t offset, bool post,
                        bool writeback) {
  Instruction i = single(4, load, rt, base, offset, post, writeback);
  i.memory = MemoryUse::Multiple;
  i.cycles = 3;
  i.elements = 2;
  i.loaded = load ? reg(rt) | reg(rt2) : 0;
  i.writes = i.loaded | (writeback || post ? reg(base) : 0);
  return i;
}

inline Instruction fixed(unsigned length, Cost cost = Cost::Cycles) {
  Instruction i;
  i.length = length;
  i.cost = cost;
  i.writes_known = false;
  return i;
}

// Arithmetic, logic, moves, shifts, multiplies: one cycle, and the registers they write.
inline Instruction arithmetic(unsigned length, const Operands& op, Cost cost = Cost::Cycles) {
  Instruction i = fixed(length, cost);
  i.data_processing = op.known;
  i.writes = op.writes & 0xFFFF;
  i.writes_known = op.known;
  return i;
}

// The views for the idle-loop skip: pure or not, and a pure instruction's operands.
inline Instruction with(Instruction i, bool pure, const Operands& operands = kUnknown) {
  i.pure = pure;
  i.operands = pure ? operands : kUnknown;
  return i;
}
// A pure instruction that computes in registers.
inline Instruction computes(unsigned length, const Operands& operands, Cost cost = Cost::Cycles) {
  return with(arithmetic(length, operands, cost), true, operands);
}

// The operation the instruction runs as, for the interpreter.
inline Instruction runs(Instruction i, const Operation& operation) {
  i.operation = operation;
  return i;
}
inline Operation on_registers(Op op, unsigned d, unsigned n, unsigned m, bool sets_flags) {
  Operation o;
  o.op = op;
  o.d = static_cast<std::uint8_t>(d);
  o.n = static_cast<std::uint8_t>(n);
  o.m = static_cast<std::uint8_t>(m);
  o.sets_flags = sets_flags;
  return o;
}
inline Operation with_immediate(Op op, unsigned d, unsigned n, std::uint32_t imm, bool sets_flags) {
  Operation o = on_registers(op, d, n, 0, sets_flags);
  o.immediate = true;
  o.imm = imm;
  return o;
}
// A load or store of `size` bytes at n + imm (`immediate`) or n + m.
inline Operation access(bool load, unsigned size, bool sign, unsigned t, unsigned n, bool immediate,
                        std::uint32_t offset) {
  Operation o = immediate ? with_immediate(load ? Op::Load : Op::Store, t, n, offset, false)
                          : on_registers(load ? Op::Load : Op::Store, t, n, offset, false);
  o.size = static_cast<std::uint8_t>(size);
  o.sign = sign;
  return o;
}
inline Operation branch_operation(Op op, unsigned condition, unsigned n, std::int32_t offset) {
  Operation o = with_immediate(op, 0, n, static_cast<std::uint32_t>(offset), false);
  o.condition = static_cast<std::uint8_t>(condition);
  return o;
}

}  // namespace emu::thumb_forms
