// The few Thumb instructions that wait loops and tick handlers are made of, run on a copy of the
// core's registers, outside the emulator: for proving that one period of a tick wait is like the
// next. Every value carries whether it derives from the counted word (the word in RAM the tick
// handler advances), so that the proof can tell the parts of a period the count decides from those
// it does not. Anything outside the supported set stops the run (Unsupported): the emulator then
// runs that code itself, as always.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace emu {

// The inputs a run's values derive from (Traced::from, a proof's key): a bit per register as it stood,
// then RAM and the flags as they stood.
constexpr std::uint32_t from_register(std::size_t r) { return 1u << r; }
inline constexpr std::size_t kRegisterInputs = 16;
inline constexpr std::size_t kSp = 13;  // the stack pointer's register number
inline constexpr std::uint32_t kFromSp = from_register(kSp);
inline constexpr std::uint32_t kFromRam = 1u << kRegisterInputs;
inline constexpr std::uint32_t kFromFlags = kFromRam << 1;

// A value: whether it derives from the counted word (`affine` when it is that word plus a constant:
// the word loaded, moved, or with values that do not derive from it added or subtracted), which of
// the run's inputs it derives from, and the input register it is unchanged, if any.
struct Traced {
  std::uint32_t value = 0;
  bool counted = false;
  bool affine = false;
  std::uint32_t from = 0;
  std::int8_t origin = -1;
  bool operator==(const Traced&) const = default;
};

struct Machine {
  std::array<Traced, 16> r{};  // r15: the address of the next instruction
  bool n = false, z = false, c = false, v = false;
  // Which flags derive from the counted word.
  bool n_counted = false, z_counted = false, c_counted = false, v_counted = false;
  std::uint32_t n_from = 0, z_from = 0, c_from = 0, v_from = 0;  // the inputs each flag derives from
  std::uint32_t flags_from() const { return n_from | z_from | c_from | v_from; }
  void flags_from_all(std::uint32_t from) { n_from = z_from = c_from = v_from = from; }
  bool any_flag_counted() const { return n_counted || z_counted || c_counted || v_counted; }
  void count_flags(bool counted) { n_counted = z_counted = c_counted = v_counted = counted; }
  bool operator==(const Machine&) const = default;
  std::uint32_t nzcv() const {
    return (n ? 1u << 31 : 0) | (z ? 1u << 30 : 0) | (c ? 1u << 29 : 0) | (v ? 1u << 28 : 0);
  }
  void set_nzcv(std::uint32_t apsr) {
    n = (apsr >> 31) & 1;
    z = (apsr >> 30) & 1;
    c = (apsr >> 29) & 1;
    v = (apsr >> 28) & 1;
  }
};

// Memory as the interpreted code meets it; false refuses the access (the run stops).
class InterpreterMemory {
 public:
  virtual std::optional<std::uint16_t> fetch(std::uint32_t address) = 0;  // code, a halfword
  virtual bool load(std::uint32_t address, unsigned size, Traced& value) = 0;
  virtual bool store(std::uint32_t address, unsigned size, Traced value) = 0;

 protected:
  ~InterpreterMemory() = default;
};

enum class StepEnd : std::uint8_t {
  Next,             // the instruction ran; r15 holds the next one
  ExceptionReturn,  // BX LR with EXC_RETURN in LR (not run: the caller unstacks)
  Unsupported,      // an instruction outside the set, or one that needs what is not modelled
  Refused,          // the memory refused an access
};

struct StepResult {
  StepEnd end = StepEnd::Next;
  // A branch decision or an address depended on the counted word...
  bool counted_decision = false;
  // ... or on these inputs.
  std::uint32_t depends = 0;
};

StepResult step(Machine& m, InterpreterMemory& memory);

// The commonest wait loop, as one block: LDR rt, [rn, #imm]; CMP rt, rm (or #imm); B<cond> back to
// its start. Whether it goes round again is whether `cond` holds after comparing the loaded word with
// the bound, which the tick wait works out for each count without running the block.
struct CompareLoop {
  unsigned base = 0;         // rn
  std::uint32_t offset = 0;  // imm
  bool bound_is_register = false;
  unsigned bound = 0;  // rm, or the immediate
  unsigned condition = 0;
};
std::optional<CompareLoop> compare_loop(std::span<const std::uint8_t> block);
// CMP word, bound then B<condition>: taken?
bool compare_holds(std::uint32_t word, std::uint32_t bound, unsigned condition);

}  // namespace emu
