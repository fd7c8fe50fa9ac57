// The one Thumb-2 decoder of the emulator: each instruction as both the idle-loop skip and the time
// model see it, decoded once per translated block. Just enough decoding for them: whether running an
// instruction again can change anything, and what it costs and touches.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace emu {

// 2 or 4 bytes, from the first halfword of an instruction.
constexpr unsigned instruction_length(std::uint16_t first) {
  unsigned top = first >> 11;
  return top == 0b11101 || top == 0b11110 || top == 0b11111 ? 4 : 2;
}

// What a pure instruction reads and writes: bit n is register rn, kFlags the APSR flags. `known` is
// false for encodings these sets are not worked out for (the skip then leaves the block alone).
inline constexpr std::uint32_t kFlags = 1u << 16;
struct Operands {
  std::uint32_t reads = 0;
  std::uint32_t writes = 0;
  bool known = false;
  bool branches = false;    // PC-relative, so the target is known
  std::int32_t offset = 0;  // branch target minus the instruction's address
};

enum class BlockEnd : std::uint8_t {
  Straight,     // no branch: the next block follows on
  Branch,       // always taken
  Conditional,  // B<cc>, CBZ, CBNZ or a branch in an IT block: taken when the next block is elsewhere
};

enum class MemoryUse : std::uint8_t {
  None,
  Load,      // LDR and its sizes: pipelines with a following load or store
  Store,     // STR and its sizes
  Multiple,  // LDM, STM, PUSH, POP, LDRD, STRD: not pipelined with their neighbours
};

// How the instruction's own cycles are counted: `cycles`, or a figure no source publishes.
enum class Cost : std::uint8_t { Cycles, LoadMultiple, SystemRegister, Isb, Divide };

// The pipeline refill of a taken branch.
enum class BranchRefill : std::uint8_t {
  None,
  ByTarget,  // 1, and one more for a 32-bit target at a halfword address
  Fixed,     // LDR PC, POP {..,PC}, TBB, TBH
  Register,  // MOV PC,Rm and ADD PC,Rm
};

// ---- for running it (the tick wait's interpreter): the few operations wait loops and tick handlers
// are made of. Anything else is Unsupported, and the emulator runs it itself.
enum class Op : std::uint8_t {
  Unsupported,
  Move,             // d = m or imm
  MoveTop,          // d's top half = imm (MOVT)
  MoveNot,          // d = ~m
  Add,              // d = n + (m or imm)
  Subtract,         // d = n - (m or imm)
  Compare,          // the flags of n - (m or imm)
  CompareNegative,  // the flags of n + m
  AddCarry,         // d = n + m + C
  SubtractCarry,    // d = n + ~m + C
  Negate,           // d = 0 - m
  And,              // d = n & m
  Or,               // d = n | m
  Xor,              // d = n ^ m
  BitClear,         // d = n & ~m
  Multiply,         // d = n * m
  Test,             // the flags of n & m
  ShiftLeft,        // d = n shifted by imm, as the 16-bit LSLS, LSRS, ASRS
  ShiftRight,
  ShiftArithmetic,
  Extend,        // d = n's low `size` bytes, sign-extended when `sign`
  Address,       // d = n + imm (SP adjustments, ADD Rd, SP): an address, never flags
  Load,          // d = `size` bytes at n + (m or imm), sign-extended when `sign`; n = PC: at imm
  Store,         // d's low `size` bytes to n + (m or imm)
  Branch,        // to the instruction's address + imm when `condition` holds (14: always)
  BranchOnZero,  // CBZ (condition 0, EQ) and CBNZ (1, NE): to the address + imm when n is (not) zero
  Return,        // BX LR
  Nop,
};
struct Operation {
  Op op = Op::Unsupported;
  std::uint8_t d = 0, n = 0, m = 0;
  bool immediate = false;  // the second operand is imm, not m
  bool sets_flags = false;
  std::uint32_t imm = 0;
  std::uint8_t condition = 14;
  std::uint8_t size = 4;
  bool sign = false;
  bool operator==(const Operation&) const = default;
};

struct Instruction {
  unsigned length = 2;
  Operation operation;

  // ---- for the idle-loop skip
  // Only reads memory and writes core registers and flags: no store, no exclusive access, no system
  // register, hint, supervisor call or coprocessor instruction. Unknown encodings count as not pure.
  bool pure = false;
  Operands operands;  // of a pure instruction

  // ---- for the time model
  MemoryUse memory = MemoryUse::None;
  Cost cost = Cost::Cycles;
  unsigned cycles = 1;           // on its own, before the neighbours' rules (LDM, POP: 1 + N)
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
  BranchRefill refill = BranchRefill::None;
  unsigned it_length = 0;  // an IT instruction: how many instructions it makes conditional
  // MOVS #imm8, MOVW, MOVT: the value it leaves in `writes`' register (MOVT: the top half).
  enum class Constant : std::uint8_t { None, Whole, Top } constant = Constant::None;
  std::uint32_t value = 0;

  std::uint32_t address_registers() const {
    return (literal ? 0 : 1u << base) | (index >= 0 ? 1u << static_cast<unsigned>(index) : 0);
  }
};

// The instruction at `address` whose halfwords are `first` and (for a 32-bit one) `second`.
Instruction decode(std::uint16_t first, std::uint16_t second, std::uint32_t address);

// A block's instructions: `code` holds its bytes as the core fetches them from `address`
// (little-endian halfwords).
struct DecodedBlock {
  std::vector<Instruction> instructions;
  std::vector<std::uint32_t> offsets;  // of each from the block's start
};
DecodedBlock decode_block(std::span<const std::uint8_t> code, std::uint32_t address);

// The block branches back to its own start and, run again with memory unchanged, computes exactly
// what it computed the time before: every register it writes depends only on registers it does not
// write, on values it computed earlier in the same pass, and on memory. Once it has run through,
// running it again changes nothing until something else writes memory.
bool repeats_unchanged(const DecodedBlock& block);

// ---- for the observers of a run: calls, the stack pointer and the interrupt mask ---------------

// BL, or BLX with a register.
bool is_call(std::uint16_t first, std::uint16_t second);

// The bytes by which the instruction moves SP (negative: the stack grows): PUSH, POP, ADD and SUB
// SP by an immediate, and single-register pushes and pops; 0 for an instruction that leaves SP alone;
// nullopt for one that sets SP in another way (MOV SP, LDR SP, ...).
std::optional<std::int32_t> stack_change(std::uint16_t first, std::uint16_t second);

enum class MaskChange : std::uint8_t { None, Mask, Unmask };
MaskChange mask_change(std::uint16_t first);  // CPSID i, CPSIE i

}  // namespace emu
