// Just enough Thumb-2 decoding for the time model: how many instructions a translated block holds, and
// whether running it can change anything but core registers.
#pragma once

#include <cstdint>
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

struct BlockInfo {
  std::uint32_t instructions = 0;
  bool pure = false;  // every instruction is pure
};

// `code` holds the block's bytes as the core fetches them (little-endian halfwords).
BlockInfo analyse_block(std::span<const std::uint8_t> code);

}  // namespace emu
