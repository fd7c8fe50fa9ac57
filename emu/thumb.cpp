#include "emu/thumb.h"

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

}  // namespace

bool is_pure(std::uint16_t first, std::uint16_t second) {
  return instruction_length(first) == 2 ? is_pure_16(first) : is_pure_32(first, second);
}

BlockInfo analyse_block(std::span<const std::uint8_t> code) {
  auto halfword = [&](std::size_t at) {
    return at + 1 < code.size() ? static_cast<std::uint16_t>(code[at] | code[at + 1] << 8) : std::uint16_t{0};
  };
  BlockInfo info{0, true};
  for (std::size_t at = 0; at + 1 < code.size();) {
    std::uint16_t first = halfword(at);
    info.pure = info.pure && is_pure(first, halfword(at + 2));
    info.instructions += 1;
    at += instruction_length(first);
  }
  return info;
}

}  // namespace emu
