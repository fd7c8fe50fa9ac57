// The image's functions (its ELF function symbols), looked up by address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "emu/elf_image.h"

namespace analysis {

struct Function {
  std::string name;     // readable (demangled)
  std::string linkage;  // as the symbol table has it
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  bool weak = false;
};

// The profile's roots for exceptions are functions too: kException + the exception's number, named
// after it ("IRQ 55 TIM7 (vector 71)"); they own the entry and return cycles and call the handler.
class FunctionTable {
 public:
  static constexpr std::uint32_t kNone = ~0u;
  static constexpr std::uint32_t kException = 0x8000'0000;
  static bool is_exception(std::uint32_t index) { return index != kNone && (index & kException) != 0; }
  explicit FunctionTable(const emu::ElfImage& image);
  // The function holding `address`, or kNone.
  std::uint32_t at(std::uint32_t address) const;
  const Function& operator[](std::uint32_t index) const { return functions_[index]; }
  std::size_t size() const { return functions_.size(); }
  // By its symbol, its demangled name, or that name without the parameter list; kNone if none.
  std::uint32_t find(std::string_view name) const;
  // The function's readable name; for kNone, "(no symbol)".
  const std::string& name(std::uint32_t index) const;
  // Where the function starts (0 for an exception's root and kNone).
  std::uint32_t start(std::uint32_t index) const;

 private:
  std::vector<Function> functions_;  // sorted by address
  std::vector<std::string> exception_names_;
};

}  // namespace analysis
