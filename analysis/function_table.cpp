/*
 * Builds a table of functions sorted by address, one per start address, and answers lookups by
 * address or name with an index into it. The constructor must both sort and drop duplicates before
 * at() can rely on its binary search. Indices with the kException bit, kNone aside, stand for
 * exceptions and take their names from a second list.
 */
#include "analysis/function_table.h"

#include <algorithm>

#include "emu/exceptions.h"

namespace analysis {

FunctionTable::FunctionTable(const emu::ElfImage& image) {
  for (const emu::Symbol& symbol : image.symbols()) {
    if (symbol.function && symbol.size != 0)
      functions_.push_back(
          {emu::readable_name(symbol), symbol.name, symbol.address, symbol.size, symbol.weak});
  }
  // Of the names at one address (the weak handlers that are Default_Handler's code) the one not weak
  // stays, else the first.
  std::stable_sort(functions_.begin(), functions_.end(), [&](const Function& a, const Function& b) {
    return a.address != b.address ? a.address < b.address : !a.weak && b.weak;
  });
  for (int e = 0; e < emu::kFirstInterrupt + emu::kInterruptLines; ++e)
    exception_names_.push_back(emu::exception_name(e));
  functions_.erase(std::unique(functions_.begin(), functions_.end(),
                               [](const Function& a, const Function& b) { return a.address == b.address; }),
                   functions_.end());
}

std::uint32_t FunctionTable::at(std::uint32_t address) const {
  auto after = std::upper_bound(functions_.begin(), functions_.end(), address,
                                [](std::uint32_t a, const Function& f) { return a < f.address; });
  if (after == functions_.begin()) return kNone;
  const Function& f = *std::prev(after);
  // For a function at 0x100 of size 0x10, 0x10F is inside, while 0x110 is past its end and gives
  // kNone.
  if (address - f.address >= f.size) return kNone;
  return static_cast<std::uint32_t>(std::prev(after) - functions_.begin());
}

std::uint32_t FunctionTable::find(std::string_view name) const {
  for (std::uint32_t i = 0; i < functions_.size(); ++i) {
    const Function& f = functions_[i];
    // Without a parenthesis, find gives npos and substr the whole name. Of the overloads f(int)
    // and f(char), the name f finds the one at the lower address.
    if (f.linkage == name || f.name == name || std::string_view(f.name).substr(0, f.name.find('(')) == name)
      return i;
  }
  return kNone;
}

const std::string& FunctionTable::name(std::uint32_t index) const {
  static const std::string none = "(no symbol)";
  // kNone has the top bit set too, but is_exception excludes it, so it reaches the next line.
  if (is_exception(index)) return exception_names_.at(index & ~kException);
  return index == kNone ? none : functions_[index].name;
}

std::uint32_t FunctionTable::start(std::uint32_t index) const {
  return index == kNone || is_exception(index) ? 0 : functions_[index].address;
}

}  // namespace analysis
