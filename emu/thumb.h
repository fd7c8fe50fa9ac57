// Just enough Thumb-2 decoding for the time model and the idle-loop skip: how many instructions a
// translated block holds, and whether running it again can change anything.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace emu {

// 2 or 4 bytes, from the first halfword of an instruction.
constexpr unsigned instruction_length(std::uint16_t first) {
  unsigned top = first >> 11;
  return top == 0b11101 || top == 0b11110 || top == 0b11111 ? 4 : 2;
}

// True when the instruction only reads memory and writes core registers and flags: no store, no
// exclusive access, no system register, hint, supervisor call or coprocessor instruction. Unknown
// encodings count as not pure.
bool is_pure(std::uint16_t first, std::uint16_t second);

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
Operands operands(std::uint16_t first, std::uint16_t second);

struct BlockInfo {
  std::uint32_t instructions = 0;
  // The block branches back to its own start and, run again with memory unchanged, computes exactly
  // what it computed the time before: every register it writes depends only on registers it does not
  // write, on values it computed earlier in the same pass, and on memory. Once it has run through,
  // running it again changes nothing until something else writes memory.
  bool repeats_unchanged = false;
};

// `code` holds the block's bytes as the core fetches them (little-endian halfwords).
BlockInfo analyse_block(std::span<const std::uint8_t> code);

// ---- for the observers of a run: calls, the stack pointer and the interrupt mask ---------------

// BL, or BLX with a register.
bool is_call(std::uint16_t first, std::uint16_t second);

// The bytes by which the instruction moves SP (negative: the stack grows): PUSH, POP, ADD and SUB
// SP by an immediate, and single-register pushes and pops; 0 for an instruction that leaves SP alone;
// nullopt for one that sets SP in another way (MOV SP, LDR SP, ...).
std::optional<std::int32_t> stack_change(std::uint16_t first, std::uint16_t second);

// B<cc>, B<cc>.W, CBZ, CBNZ.
bool is_conditional_branch(std::uint16_t first, std::uint16_t second);
// How many instructions an IT instruction makes conditional; 0 for any other instruction.
unsigned it_length(std::uint16_t first);
// B, B.W, BX, BLX, MOV PC and the loads of the PC: inside an IT block, conditional branches as well.
bool writes_pc(std::uint16_t first, std::uint16_t second);

enum class MaskChange : std::uint8_t { None, Mask, Unmask };
MaskChange mask_change(std::uint16_t first);  // CPSID i, CPSIE i

}  // namespace emu
