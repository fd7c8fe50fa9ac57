/*
 * Runs one Thumb instruction at a time on a Machine and works out, beside each value, whether it
 * derives from the counted word and from which inputs. step makes a Stepper, which fetches at r15,
 * takes the decoded form from a per-thread cache, executes it on the registers and the
 * InterpreterMemory, and moves r15 on only if the end is still Next. The helpers for sums, shifts
 * and conditions carry the tracing through registers and flags alike. compare_loop and
 * compare_holds go round all this: the first recognises a load, compare and branch-back block, the
 * second decides its branch from two numbers.
 */
#include "emu/fast/wait_interpreter.h"

#include <array>

#include "emu/isa/thumb.h"

namespace emu {

namespace {

// A Return with LR below this is an ordinary one and ends as Unsupported; from here up it ends as
// ExceptionReturn.
constexpr std::uint32_t kExceptionReturnSpace = 0xF0000000;

// Moves the field's top bit to bit 31, and the signed shift back copies it down: 0x80 with 8 bits
// becomes 0x80000000, then -128. `bits` must be 1 to 32, as a shift by 32 is undefined.
constexpr std::int32_t sign_extend(std::uint32_t value, unsigned bits) {
  return static_cast<std::int32_t>(value << (32 - bits)) >> (32 - bits);
}

// The result is counted if either operand is, and has the inputs of both. It starts as neither
// affine nor an unchanged register; add and subtract set `affine` afterwards where it still holds.
Traced derived(std::uint32_t value, Traced a, Traced b = {}) {
  return {value, a.counted || b.counted, false, a.from | b.from, -1};
}

// The counted word plus a constant stays so when a value that does not derive from it is added.
bool stays_affine(Traced x, Traced y) { return x.counted != y.counted && (x.counted ? x.affine : y.affine); }

// Sets N and Z from `result`, keeping C and V.
void logic_flags(Machine& m, Traced result) {
  m.n = (result.value >> 31) != 0;
  m.z = result.value == 0;
  m.n_counted = m.z_counted = result.counted;
  m.n_from = m.z_from = result.from;
}

// x + y + carry, with all four flags set as the architecture's AddWithCarry gives them.
Traced add_with_carry(Machine& m, Traced x, Traced y, bool carry, bool set_flags) {
  // Both sums are 64 bits wide, so that carry and overflow show up as a difference from the 32-bit
  // result. 0xFFFFFFFF + 1 exceeds 32 bits unsigned, which sets C, but is -1 + 1 = 0 signed, which
  // leaves V clear.
  const std::uint64_t unsigned_sum = std::uint64_t{x.value} + y.value + (carry ? 1 : 0);
  const std::int64_t signed_sum =
      std::int64_t{static_cast<std::int32_t>(x.value)} + static_cast<std::int32_t>(y.value) + (carry ? 1 : 0);
  const Traced result = derived(static_cast<std::uint32_t>(unsigned_sum), x, y);
  if (set_flags) {
    m.flags_from_all(result.from);
    m.n = (result.value >> 31) != 0;
    m.z = result.value == 0;
    m.c = unsigned_sum > 0xFFFFFFFFu;
    m.v = signed_sum != static_cast<std::int32_t>(result.value);
    m.count_flags(x.counted || y.counted);
  }
  return result;
}

// The counted word plus 4 stays affine; the counted word plus itself does not, since it moves by
// two for each count.
Traced add(Machine& m, Traced x, Traced y, bool set_flags) {
  Traced sum = add_with_carry(m, x, y, false, set_flags);
  sum.affine = stays_affine(x, y);
  return sum;
}
// Computed as x + ~y + 1, so C means no borrow: 5 - 3 sets it, 3 - 5 clears it. Only the left
// operand can pass `affine` on, because a constant minus the counted word runs backwards as the
// count rises.
Traced subtract(Machine& m, Traced x, Traced y, bool set_flags) {
  Traced difference = add_with_carry(m, x, {~y.value, y.counted, false, y.from, -1}, true, set_flags);
  difference.affine = x.affine && !y.counted;
  return difference;
}
// ADC, SBC: the carry comes from the flags.
Traced with_carry(Machine& m, Traced x, Traced y) {
  // add_with_carry takes the carry as a plain bool, so where the carry comes from is merged into y
  // here. Without that, a result could depend on the counted word through C and not show it.
  return add_with_carry(m, x, {y.value, y.counted || m.c_counted, false, y.from | m.c_from, -1}, m.c, true);
}

// Whether the condition's outcome derives from the counted word.
bool condition_counted(const Machine& m, unsigned cond) {
  // Conditions come in pairs that read the same flags and differ only in bit 0, which inverts the
  // test: 0 is EQ and 1 is NE, both on Z. Halving the number lets one case serve both.
  switch (cond >> 1) {
    case 0: return m.z_counted;
    case 1: return m.c_counted;
    case 2: return m.n_counted;
    case 3: return m.v_counted;
    case 4: return m.c_counted || m.z_counted;
    case 5: return m.n_counted || m.v_counted;
    case 6: return m.z_counted || m.n_counted || m.v_counted;
    default: return false;
  }
}

// The inputs the condition's outcome derives from.
std::uint32_t condition_from(const Machine& m, unsigned cond) {
  // Each case must name the same flags as condition_counted and condition_holds, or a decision
  // would be traced to the wrong inputs.
  switch (cond >> 1) {
    case 0: return m.z_from;
    case 1: return m.c_from;
    case 2: return m.n_from;
    case 3: return m.v_from;
    case 4: return m.c_from | m.z_from;
    case 5: return m.n_from | m.v_from;
    case 6: return m.z_from | m.n_from | m.v_from;
    default: return 0;
  }
}

// The even condition of each pair is worked out and the odd one is its inverse: 8 (HI) is c && !z,
// 9 (LS) the opposite. 14 and 15 return before the inversion, so both hold.
bool condition_holds(bool n, bool z, bool c, bool v, unsigned cond) {
  bool result = false;
  switch (cond >> 1) {
    case 0: result = z; break;
    case 1: result = c; break;
    case 2: result = n; break;
    case 3: result = v; break;
    case 4: result = c && !z; break;
    case 5: result = n == v; break;
    case 6: result = n == v && !z; break;
    default: return true;
  }
  return (cond & 1) != 0 ? !result : result;
}

bool condition_holds(const Machine& m, unsigned cond) { return condition_holds(m.n, m.z, m.c, m.v, cond); }

// An immediate shift with flags (LSLS, LSRS, ASRS), as the 16-bit encodings have it.
Traced shift_immediate(Machine& m, unsigned type, Traced x, unsigned amount) {
  std::uint32_t result = x.value;
  bool carry = m.c;
  if (type == 0) {
    // A left shift by 0 is a plain move: the carry keeps both its value and its tracing. Otherwise
    // the carry is the last bit shifted out, bit 28 for a shift by 4.
    if (amount != 0) {
      carry = ((x.value >> (32 - amount)) & 1) != 0;
      result = x.value << amount;
    }
  } else {
    // For right shifts an amount of 0 encodes 32. The carry is then bit 31, and the result is 0
    // (LSRS) or 32 copies of the sign bit (ASRS). These are spelled out because C++ leaves a
    // 32-bit shift by 32 undefined.
    const unsigned n = amount == 0 ? 32 : amount;
    carry = ((x.value >> (n - 1)) & 1) != 0;
    if (type == 1) {
      result = n == 32 ? 0 : x.value >> n;
    } else {
      result = n == 32 ? static_cast<std::uint32_t>(static_cast<std::int32_t>(x.value) >> 31)
                       : static_cast<std::uint32_t>(static_cast<std::int32_t>(x.value) >> n);
    }
  }
  const Traced out = derived(result, x);
  logic_flags(m, out);
  if (type != 0 || amount != 0) {
    m.c_counted = x.counted;
    m.c_from = x.from;
  }
  m.c = carry;
  return out;
}

// Unsigned values come back as given, so the bits above `size` bytes are not cleared here; Extend
// masks them before it calls.
std::uint32_t extend(std::uint32_t value, unsigned size, bool is_signed) {
  if (!is_signed || size == 4) return value;
  return static_cast<std::uint32_t>(sign_extend(value, 8 * size));
}

// What the interpreter needs of an instruction, decoded once: waits run the same few again and again.
// The whole encoding and address are the key, so nothing goes stale when code changes.
struct Decoded {
  std::uint16_t first = 0, second = 0;
  std::uint32_t address = 1;  // odd: no instruction
  unsigned length = 0;
  Operation operation;
};

// A direct-mapped cache: instructions 2048 bytes apart share an entry and displace each other. The
// reference therefore holds good only until this thread decodes another instruction. Being per
// thread, the cache needs no lock.
const Decoded& decoded(std::uint16_t first, std::uint16_t second, std::uint32_t address) {
  constexpr std::size_t kEntries = 1024;
  thread_local std::array<Decoded, kEntries> cache;
  Decoded& entry = cache[(address >> 1) % kEntries];
  if (entry.address != address || entry.first != first || entry.second != second) {
    const Instruction instruction = decode(first, second, address);
    entry = {first, second, address, instruction.length, instruction.operation};
  }
  return entry;
}

// Carries out a single instruction. Nothing sets next_ and result_ back, so each step needs a new
// Stepper.
class Stepper {
 public:
  Stepper(Machine& m, InterpreterMemory& memory) : m_(m), memory_(memory) {}

  StepResult run() {
    const std::uint32_t pc = m_.r[15].value;
    const std::optional<std::uint16_t> first = memory_.fetch(pc);
    if (!first) return {StepEnd::Unsupported};
    // Stays 0 for a 16-bit instruction, which keeps the cache key the same each time; it is empty
    // only when the second fetch was refused.
    std::optional<std::uint16_t> second = 0;
    if (instruction_length(*first) == 4) second = memory_.fetch(pc + 2);
    if (!second) return {StepEnd::Unsupported};
    const Decoded& instruction = decoded(*first, *second, pc);
    // Set before executing, so that a taken branch can overwrite it. r15 itself stays on the
    // current instruction meanwhile, which branch_to relies on.
    next_ = pc + instruction.length;
    execute(instruction.operation);
    // On any other end r15 still points at the instruction that did not run. The new address is a
    // known number, so it derives from no input.
    if (result_.end == StepEnd::Next) m_.r[15] = {next_, false, false, 0, -1};
    return result_;
  }

 private:
  Traced& r(unsigned n) { return m_.r[n]; }
  void unsupported() { result_.end = StepEnd::Unsupported; }
  // The offset counts from the branch's own address. Unsigned wrap-around takes it backwards:
  // 0x08000104 + 0xFFFFFFFC is 0x08000100.
  void branch_to(std::uint32_t offset) { next_ = m_.r[15].value + offset; }

  // The loaded value's tracing is what the memory gives with it; the address's goes into the
  // result through note_address. A refused load leaves rt as it was.
  void load(unsigned rt, Traced address, unsigned size, bool is_signed) {
    if (rt == 15) return unsupported();
    note_address(address);
    Traced value;
    if (!memory_.load(address.value, size, value)) {
      result_.end = StepEnd::Refused;
      return;
    }
    // Part of a word is no longer the word plus a constant, since a low byte goes from 255 back to
    // 0. So a narrow load or store drops `affine` and `origin`.
    const bool whole = size == 4;
    r(rt) = {extend(value.value, size, is_signed), value.counted, value.affine && whole, value.from,
             whole ? value.origin : std::int8_t{-1}};
  }

  void store(unsigned rt, Traced address, unsigned size) {
    if (rt == 15) return unsupported();
    note_address(address);
    // A word has its mask written out because 1u << 32 is undefined; one byte gives 0xFF.
    const std::uint32_t mask = size == 4 ? 0xFFFFFFFF : (1u << (8 * size)) - 1;
    const bool whole = size == 4;
    const Traced value{r(rt).value & mask, r(rt).counted, r(rt).affine && whole, r(rt).from,
                       whole ? r(rt).origin : std::int8_t{-1}};
    if (!memory_.store(address.value, size, value)) result_.end = StepEnd::Refused;
  }

  void note_address(Traced address) {
    result_.counted_decision = result_.counted_decision || address.counted;
    result_.depends |= address.from;
  }
  // A counted decision sets the flag alone and leaves its inputs out of `depends`, while
  // note_address records both.
  void decide(bool counted, std::uint32_t from) {
    if (counted) {
      result_.counted_decision = true;
    } else {
      result_.depends |= from;
    }
  }

  // The second operand: the immediate, untraced, or register m.
  Traced second(const Operation& o) { return o.immediate ? Traced{o.imm, false, false, 0, -1} : r(o.m); }
  // A result that sets N and Z only.
  void logical(const Operation& o, Traced y, std::uint32_t value) {
    r(o.d) = derived(value, r(o.n), y);
    logic_flags(m_, r(o.d));
  }

  void execute(const Operation& o) {
    const Traced y = second(o);
    switch (o.op) {
      case Op::Move:
        // Copied whole, so a moved register keeps `affine` and `origin`.
        r(o.d) = y;
        if (o.sets_flags) logic_flags(m_, y);
        break;
      // The low half survives, so the result still derives from the old value: 0x1234 with an
      // immediate of 0x2000 becomes 0x20001234.
      case Op::MoveTop: r(o.d) = derived((r(o.d).value & 0xFFFF) | o.imm << 16, r(o.d)); break;
      case Op::MoveNot: r(o.d) = derived(~y.value, y), logic_flags(m_, r(o.d)); break;
      case Op::Add: r(o.d) = add(m_, r(o.n), y, o.sets_flags); break;
      case Op::Subtract: r(o.d) = subtract(m_, r(o.n), y, o.sets_flags); break;
      // The difference is dropped; only the flags remain.
      case Op::Compare: subtract(m_, r(o.n), y, true); break;
      case Op::CompareNegative: add(m_, r(o.n), y, true); break;
      case Op::AddCarry: r(o.d) = with_carry(m_, r(o.n), y); break;
      case Op::SubtractCarry:
        r(o.d) = with_carry(m_, r(o.n), {~y.value, y.counted, false, y.from, -1});
        break;
      case Op::Negate: r(o.d) = subtract(m_, {}, y, true); break;
      case Op::And: logical(o, y, r(o.n).value & y.value); break;
      case Op::Or: logical(o, y, r(o.n).value | y.value); break;
      case Op::Xor: logical(o, y, r(o.n).value ^ y.value); break;
      case Op::BitClear: logical(o, y, r(o.n).value & ~y.value); break;
      case Op::Multiply: logical(o, y, r(o.n).value * y.value); break;
      case Op::Test: logic_flags(m_, derived(r(o.n).value & y.value, r(o.n), y)); break;
      case Op::ShiftLeft: r(o.d) = shift_immediate(m_, 0, r(o.n), o.imm); break;
      case Op::ShiftRight: r(o.d) = shift_immediate(m_, 1, r(o.n), o.imm); break;
      case Op::ShiftArithmetic: r(o.d) = shift_immediate(m_, 2, r(o.n), o.imm); break;
      case Op::Extend: {
        const std::uint32_t low = r(o.n).value & ((1u << (8 * o.size)) - 1);
        r(o.d) = derived(extend(low, o.size, o.sign), r(o.n));
        break;
      }
      case Op::Address: r(o.d) = derived(r(o.n).value + o.imm, r(o.n)); break;
      case Op::Load:
      case Op::Store: access(o, y); break;
      case Op::Branch:
        // Noted whether or not the branch is taken, since falling through is as much a decision.
        // An unconditional branch adds nothing.
        decide(condition_counted(m_, o.condition), condition_from(m_, o.condition));
        if (condition_holds(m_, o.condition)) branch_to(o.imm);
        break;
      case Op::BranchOnZero: {
        const Traced x = r(o.n);
        decide(x.counted, x.from);
        // Condition 0 branches when the register is zero, any other value when it is not. The
        // flags play no part.
        if ((x.value == 0) == (o.condition == 0)) branch_to(o.imm);
        break;
      }
      case Op::Return:
        if (r(14).value < kExceptionReturnSpace) return unsupported();
        decide(r(14).counted, r(14).from);
        result_.end = StepEnd::ExceptionReturn;
        break;
      case Op::Nop: break;
      case Op::Unsupported: unsupported(); break;
    }
  }

  // At n + the second operand; a PC base is already folded into the immediate.
  void access(const Operation& o, Traced offset) {
    const Traced base = o.n == 15 ? Traced{} : r(o.n);
    const Traced address = derived(base.value + offset.value, base, offset);
    o.op == Op::Load ? load(o.d, address, o.size, o.sign) : store(o.d, address, o.size);
  }

  Machine& m_;
  InterpreterMemory& memory_;
  std::uint32_t next_ = 0;
  StepResult result_;
};

}  // namespace

StepResult step(Machine& m, InterpreterMemory& memory) { return Stepper(m, memory).run(); }

std::optional<CompareLoop> compare_loop(std::span<const std::uint8_t> block) {
  const DecodedBlock decoded = decode_block(block, 0);
  if (decoded.instructions.size() != 3) return std::nullopt;
  const Operation& load = decoded.instructions[0].operation;
  const Operation& compare = decoded.instructions[1].operation;
  const Operation& branch = decoded.instructions[2].operation;
  // LDR rt, [rn, #imm]: a word, from a register base.
  if (load.op != Op::Load || load.size != 4 || !load.immediate || load.n == 15 || load.n == load.d)
    return std::nullopt;
  const unsigned rt = load.d;
  CompareLoop loop{load.n, load.imm};
  if (compare.op != Op::Compare || compare.n != rt) return std::nullopt;
  loop.bound_is_register = !compare.immediate;
  loop.bound = compare.immediate ? compare.imm : compare.m;
  // The load would overwrite a bound held in rt before the compare could read it.
  if (loop.bound_is_register && (loop.bound == rt || loop.bound == loop.base)) return std::nullopt;
  // B<cond> to the block's start.
  loop.condition = branch.condition;
  // The block is decoded at address 0, so the branch's offset in it plus its displacement must
  // come to 0: after two 2-byte instructions, 4 + 0xFFFFFFFC. A condition of 0xE or more is
  // refused, as such a loop would not depend on the compare.
  const bool back_to_start = branch.op == Op::Branch && branch.condition < 0xE &&
                             static_cast<std::int32_t>(branch.imm + decoded.offsets[2]) == 0;
  if (!back_to_start) return std::nullopt;
  return loop;
}

// For word 5 and bound 10 the difference is 0xFFFFFFFB: N is set, Z, C and V are clear, so LT
// holds and a BLT goes round again. V needs operands of unlike sign and a difference whose sign is
// not the word's, as in 0x80000000 - 1.
bool compare_holds(std::uint32_t word, std::uint32_t bound, unsigned condition) {
  const std::uint32_t difference = word - bound;  // CMP's flags
  return condition_holds((difference >> 31) != 0, difference == 0, word >= bound,
                         (((word ^ bound) & (word ^ difference)) >> 31) != 0, condition);
}

}  // namespace emu
