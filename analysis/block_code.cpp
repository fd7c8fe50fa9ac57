/*
 * Splits Thumb code into instructions and searches an image's functions for conditional branches.
 * The search cuts each function's range at the mapping symbols, fetches the bytes of each code
 * stretch from the segment that holds them, and decodes them in order while counting down IT
 * blocks.
 */
#include "analysis/block_code.h"

#include <algorithm>
#include <utility>

#include "emu/isa/thumb.h"

namespace analysis {

std::vector<InstructionAt> instructions_of(std::uint32_t address, std::span<const std::uint8_t> code) {
  // Little-endian; a halfword that would reach past the end reads as 0, so the last instruction
  // may carry a second of 0.
  auto halfword = [&](std::size_t at) {
    return at + 1 < code.size() ? static_cast<std::uint16_t>(code[at] | code[at + 1] << 8) : std::uint16_t{0};
  };
  std::vector<InstructionAt> instructions;
  for (std::size_t at = 0; at + 1 < code.size(); at += instructions.back().length) {
    const std::uint16_t first = halfword(at);
    instructions.push_back(
        {address + static_cast<std::uint32_t>(at), first, halfword(at + 2), emu::instruction_length(first)});
  }
  return instructions;
}

namespace {

// Where data lies inside code: [start, end) from each $d mapping symbol to the next $t or $a.
std::vector<std::pair<std::uint32_t, bool>> mapping_symbols(const emu::ElfImage& image) {
  std::vector<std::pair<std::uint32_t, bool>> marks;  // address, data
  for (const emu::Symbol& s : image.symbols()) {
    // $d and $d.7 count, $data does not.
    if (s.name.size() < 2 || s.name[0] != '$' || (s.name.size() > 2 && s.name[2] != '.')) continue;
    if (s.name[1] == 'd' || s.name[1] == 't' || s.name[1] == 'a')
      marks.emplace_back(s.address, s.name[1] == 'd');
  }
  // At one address the code mark (false) sorts before the data mark (true), so data has the last
  // word there.
  std::sort(marks.begin(), marks.end());
  return marks;
}

std::span<const std::uint8_t> bytes_at(const emu::ElfImage& image, std::uint32_t address,
                                       std::uint32_t size) {
  for (const emu::Segment& segment : image.segments()) {
    // Compares differences, since address + size could wrap past 32 bits; a range not wholly
    // inside one segment gives an empty span.
    if (address >= segment.address && address - segment.address <= segment.bytes.size() &&
        size <= segment.bytes.size() - (address - segment.address)) {
      return std::span(segment.bytes).subspan(address - segment.address, size);
    }
  }
  return {};
}

}  // namespace

std::vector<std::uint32_t> conditional_branches(const emu::ElfImage& image, const FunctionTable& functions) {
  const auto marks = mapping_symbols(image);
  std::vector<std::uint32_t> branches;
  auto scan = [&](std::uint32_t begin, std::uint32_t end) {
    unsigned conditional = 0;  // instructions left in an IT block
    for (const InstructionAt& i : instructions_of(begin, bytes_at(image, begin, end - begin))) {
      const emu::Instruction decoded = emu::decode(i.first, i.second, i.address);
      if (decoded.end == emu::BlockEnd::Conditional ||
          (conditional > 0 && decoded.end != emu::BlockEnd::Straight))
        branches.push_back(i.address);
      // The IT instruction itself is tested with the old count; an it_length of 2 then covers the
      // next two instructions.
      conditional = decoded.it_length != 0 ? decoded.it_length : conditional > 0 ? conditional - 1 : 0;
    }
  };
  for (std::size_t f = 0; f < functions.size(); ++f) {
    const Function& function = functions[static_cast<std::uint32_t>(f)];
    const std::uint32_t end = function.address + function.size;
    // The function's code runs from its start, and from each $t inside it, to the next mark.
    std::uint32_t code_from = function.address;
    bool code = true;
    // (address, true) sorts after any mark at the function's start, so the loop sees only marks
    // beyond it.
    auto mark = std::upper_bound(marks.begin(), marks.end(), std::make_pair(function.address, true));
    for (; mark != marks.end() && mark->first < end; ++mark) {
      // With a function from 0x100 to 0x140, $d at 0x120 and $t at 0x130, this scans 0x100 to
      // 0x120, and the call after the loop 0x130 to 0x140.
      if (code && mark->second) scan(code_from, mark->first);
      if (!code && !mark->second) code_from = mark->first;
      code = !mark->second;
    }
    if (code) scan(code_from, end);
  }
  // Overlapping functions would list a branch twice; unique needs equal addresses side by side,
  // hence the sort first.
  std::sort(branches.begin(), branches.end());
  branches.erase(std::unique(branches.begin(), branches.end()), branches.end());
  return branches;
}

}  // namespace analysis
