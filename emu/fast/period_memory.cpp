#include "emu/fast/period_memory.h"

namespace emu::tick_period {

namespace {
constexpr unsigned kLongestLoopPass = 32;  // instructions
}  // namespace

// A halfword of code in flash, or none outside it.
std::optional<std::uint16_t> halfword_of(std::span<const std::uint8_t> code, std::uint32_t address) {
  const std::uint32_t offset = address - kFlashBase;
  if (offset >= code.size() || code.size() - offset < 2) return std::nullopt;
  return static_cast<std::uint16_t>(code[offset] | code[offset + 1] << 8);
}

// One pass through the loop block from its start: back at the start (goes on), out of it, or not
// to be followed. Only its last branch may depend on the count.
Pass loop_pass(Machine& m, InterpreterMemory& memory, std::uint32_t loop, std::uint32_t size,
               std::uint32_t& depends) {
  for (unsigned n = 0; n < kLongestLoopPass; ++n) {
    const StepResult result = step(m, memory);
    if (result.end != StepEnd::Next) return Pass::Fails;
    depends |= result.depends;
    const std::uint32_t pc = m.r[15].value;
    if (pc == loop) return Pass::GoesOn;
    if (pc - loop >= size) return Pass::Leaves;
    if (result.counted_decision) return Pass::Fails;
  }
  return Pass::Fails;
}

// The registers as the inputs of a run: each register its own, the flags theirs.
Machine as_inputs(const Machine& m) {
  Machine inputs = m;
  for (std::size_t i = 0; i < inputs.r.size(); ++i) {
    inputs.r[i] = {m.r[i].value, false, false, from_register(i), static_cast<std::int8_t>(i)};
  }
  inputs.count_flags(false);
  inputs.flags_from_all(kFromFlags);
  return inputs;
}

bool same_values(const Machine& a, const Machine& b) {
  for (std::size_t i = 0; i < a.r.size(); ++i)
    if (a.r[i].value != b.r[i].value) return false;
  return a.nzcv() == b.nzcv();
}

// Each register and flag either derives from the count at both ends or at neither, and then holds
// the same value.
bool alike_registers(const Machine& start, const Machine& end) {
  for (std::size_t i = 0; i < start.r.size(); ++i) {
    if (start.r[i].counted != end.r[i].counted) return false;
    if (!start.r[i].counted && start.r[i].value != end.r[i].value) return false;
  }
  const bool counted[2][4] = {{start.n_counted, start.z_counted, start.c_counted, start.v_counted},
                              {end.n_counted, end.z_counted, end.c_counted, end.v_counted}};
  for (unsigned f = 0; f < 4; ++f) {
    const std::uint32_t bit = 1u << (31 - f);
    if (counted[0][f] != counted[1][f]) return false;
    if (!counted[0][f] && (start.nzcv() & bit) != (end.nzcv() & bit)) return false;
  }
  return true;
}

// The bytes the ticks read before writing them are as they found them, but the counted word's.
bool keeps_what_it_reads(const std::vector<TracedWord>& words, std::span<const std::uint8_t> ram,
                         std::optional<std::uint32_t> counted) {
  for (const TracedWord& w : words) {
    const unsigned both = w.written & w.read_first;
    if (both == 0 || w.address == counted) continue;
    if (w.counted) return false;
    for (unsigned i = 0; i < 4; ++i) {
      if ((both & byte_bit(i)) != 0 && ((w.value >> (8 * i)) & 0xFF) != ram[w.address + i - kRamBase])
        return false;
    }
  }
  return true;
}

std::set<std::uint32_t> written_words(const std::vector<TracedWord>& words) {
  std::set<std::uint32_t> written;
  for (const TracedWord& w : words)
    if (w.written != 0) written.insert(w.address);
  return written;
}

void write_back(const std::vector<TracedWord>& words, std::span<std::uint8_t> ram) {
  for (const TracedWord& w : words) {
    for (unsigned i = 0; i < 4; ++i)
      if ((w.written & byte_bit(i)) != 0)
        ram[w.address + i - kRamBase] = static_cast<std::uint8_t>(w.value >> (8 * i));
  }
}

}  // namespace emu::tick_period
