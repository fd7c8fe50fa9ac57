// The image's instructions as the observers of a run see them: those of a translated block, and the
// conditional branches of all of its code (those never run included).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "analysis/function_table.h"
#include "emu/elf_image.h"

namespace analysis {

struct InstructionAt {
  std::uint32_t address = 0;
  std::uint16_t first = 0, second = 0;  // second: the next halfword, for a 16-bit one too
  unsigned length = 2;
};

std::vector<InstructionAt> instructions_of(std::uint32_t address, std::span<const std::uint8_t> code);

// The addresses of the conditional branches (B<cc>, CBZ, CBNZ, and any branch in an IT block, as the
// time model takes them) in the functions' code, sorted; literal pools (the $d mapping symbols) are
// skipped.
std::vector<std::uint32_t> conditional_branches(const emu::ElfImage& image, const FunctionTable& functions);

}  // namespace analysis
