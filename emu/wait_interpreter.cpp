/*
 * Executes one Thumb instruction at a time on a Machine whose registers and flags carry, beside
 * each value, whether it derives from a counted word, whether it is still that word plus a
 * constant, and which inputs it came from. A step fetches through the caller's memory, decodes,
 * updates registers and flags together with their traces, and reports how it ended and which
 * inputs its addresses and branches rested on. Instructions outside the handled subset end the
 * step as unsupported instead of being approximated. Separately, a load, compare and branch loop
 * can be recognised from its bytes and its condition evaluated directly, sharing the condition
 * logic of the steps.
 */
#include "emu/wait_interpreter.h"

#include "emu/thumb.h"

namespace emu {

namespace {

// BX LR counts as an exception return only when LR is at or above this value, for example
// 0xFFFFFFF9; with a lower LR the instruction is unsupported.
constexpr std::uint32_t kExceptionReturnSpace = 0xF0000000;

// The width must stay below 32, as the mask shifts 1u by it.
constexpr std::uint32_t field(std::uint32_t value, unsigned low, unsigned width) {
  return (value >> low) & ((1u << width) - 1);
}
// Moves the field's top bit to bit 31, then shifts back arithmetically to copy it down. With 9
// bits, 0x1F8 becomes -8. `bits` must be 1 to 32.
constexpr std::int32_t sign_extend(std::uint32_t value, unsigned bits) {
  return static_cast<std::int32_t>(value << (32 - bits)) >> (32 - bits);
}

// The trace of a computed value: counted if either operand is, with the inputs of both. Affine and
// origin are dropped here, so a caller that knows the result is still the word plus a constant
// must set affine again.
Traced derived(std::uint32_t value, Traced a, Traced b = {}) {
  return {value, a.counted || b.counted, false, a.from | b.from, -1};
}

// The counted word plus a constant stays so when a value that does not derive from it is added.
bool stays_affine(Traced x, Traced y) { return x.counted != y.counted && (x.counted ? x.affine : y.affine); }

// Sets N and Z from `result`, keeping C and V.
void logic_flags(Machine& m, Traced result) {
  m.n = (result.value >> 31) != 0;
  m.z = result.value == 0;
  // C and V keep their traces as well as their values, so a later condition on them still names
  // the instruction that set them.
  m.n_counted = m.z_counted = result.counted;
  m.n_from = m.z_from = result.from;
}

// x + y + carry, with all four flags set as the architecture's AddWithCarry gives them.
Traced add_with_carry(Machine& m, Traced x, Traced y, bool carry, bool set_flags) {
  // Both sums are taken in 64 bits so that nothing is lost: C is what passes 32 bits, and V is a
  // signed sum that its low 32 bits misstate. For 0x7FFFFFFF + 1 the unsigned sum fits, so C is
  // clear, but 2147483648 reads back as -2147483648, so V is set.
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

Traced add(Machine& m, Traced x, Traced y, bool set_flags) {
  Traced sum = add_with_carry(m, x, y, false, set_flags);
  sum.affine = stays_affine(x, y);
  return sum;
}
// x - y is worked out as x + ~y + 1, which leaves C set when there is no borrow: 5 - 5 gives
// 0x100000000, so the result is 0 with Z and C set.
Traced subtract(Machine& m, Traced x, Traced y, bool set_flags) {
  Traced difference = add_with_carry(m, x, {~y.value, y.counted, false, y.from, -1}, true, set_flags);
  // Only the left operand may be the affine one: a constant minus the counted word runs the
  // opposite way as the word changes, so it is not the word plus a constant.
  difference.affine = x.affine && !y.counted;
  return difference;
}
// ADC, SBC: the carry comes from the flags.
Traced with_carry(Machine& m, Traced x, Traced y) {
  // The carry's trace is folded into y's, so the result and the new flags count as derived from
  // whatever set C.
  return add_with_carry(m, x, {y.value, y.counted || m.c_counted, false, y.from | m.c_from, -1}, m.c, true);
}

// Whether the condition's outcome derives from the counted word.
bool condition_counted(const Machine& m, unsigned cond) {
  // Conditions come in pairs that test the same flags and differ in the low bit, so dropping that
  // bit is enough to find which flags matter.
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

// The low bit inverts the pair's test, as in EQ (0) and NE (1). Conditions 14 and 15 return early,
// so the inversion does not reach them.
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
    // LSLS #0 is a plain move that leaves C alone; the test also avoids a shift by 32, which C++
    // does not define.
    if (amount != 0) {
      carry = ((x.value >> (32 - amount)) & 1) != 0;
      result = x.value << amount;
    }
  } else {
    // LSRS and ASRS encode a shift of 32 as 0. The carry is then bit 31, and the result is handled
    // apart because C++ cannot shift by the full width: 0x80000000 gives 0 for LSRS and 0xFFFFFFFF
    // for ASRS, with carry 1 in both.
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
  // The carry takes the operand's trace only where the shift wrote it; after LSLS #0 it still
  // belongs to an earlier instruction.
  if (type != 0 || amount != 0) {
    m.c_counted = x.counted;
    m.c_from = x.from;
  }
  m.c = carry;
  return out;
}

// Unsigned values pass unchanged, so a byte or halfword must arrive with its upper bits clear.
std::uint32_t extend(std::uint32_t value, unsigned size, bool is_signed) {
  if (!is_signed || size == 4) return value;
  return static_cast<std::uint32_t>(sign_extend(value, 8 * size));
}

// Carries out a single instruction: `next_` and `result_` belong to that instruction, so each step
// needs a fresh object.
class Stepper {
 public:
  Stepper(Machine& m, InterpreterMemory& memory) : m_(m), memory_(memory) {}

  // The fall-through address is set before decoding so that a taken branch can overwrite it. r[15]
  // stays on the current instruction while it executes, since PC-relative operands are worked out
  // from it, and moves only when the step ends as Next. After any other end the PC still points at
  // the instruction.
  StepResult run() {
    const std::uint32_t pc = m_.r[15].value;
    const std::optional<std::uint16_t> first = memory_.fetch(pc);
    if (!first) return {StepEnd::Unsupported};
    if (instruction_length(*first) == 4) {
      const std::optional<std::uint16_t> second = memory_.fetch(pc + 2);
      if (!second) return {StepEnd::Unsupported};
      next_ = pc + 4;
      wide(*first, *second);
    } else {
      next_ = pc + 2;
      narrow(*first);
    }
    if (result_.end == StepEnd::Next) m_.r[15] = {next_, false, false, 0, -1};
    return result_;
  }

 private:
  Traced& r(unsigned n) { return m_.r[n]; }
  // Thumb code reads the PC as its own address plus 4, whether the instruction is 2 or 4 bytes
  // long.
  std::uint32_t pc_value() const { return m_.r[15].value + 4; }  // as an instruction reads the PC
  void unsupported() { result_.end = StepEnd::Unsupported; }
  void branch_to(std::uint32_t target) { next_ = target; }

  // A refused load leaves the register as it was. Loading the PC would be a branch, which is not
  // followed here.
  void load(unsigned rt, Traced address, unsigned size, bool is_signed) {
    if (rt == 15) return unsupported();
    note_address(address);
    Traced value;
    if (!memory_.load(address.value, size, value)) {
      result_.end = StepEnd::Refused;
      return;
    }
    // Part of a word is no longer the word plus a constant, so only a 4-byte load keeps affine and
    // origin.
    const bool whole = size == 4;
    r(rt) = {extend(value.value, size, is_signed), value.counted, value.affine && whole, value.from,
             whole ? value.origin : std::int8_t{-1}};
  }

  void store(unsigned rt, Traced address, unsigned size) {
    if (rt == 15) return unsupported();
    note_address(address);
    // Size 4 is handled apart because 1u << 32 is undefined.
    const std::uint32_t mask = size == 4 ? 0xFFFFFFFF : (1u << (8 * size)) - 1;
    const bool whole = size == 4;
    const Traced value{r(rt).value & mask, r(rt).counted, r(rt).affine && whole, r(rt).from,
                       whole ? r(rt).origin : std::int8_t{-1}};
    if (!memory_.store(address.value, size, value)) result_.end = StepEnd::Refused;
  }

  // A counted address is treated like a counted decision, since another count would reach other
  // memory. The inputs behind the address are recorded in either case.
  void note_address(Traced address) {
    result_.counted_decision = result_.counted_decision || address.counted;
    result_.depends |= address.from;
  }
  // An outcome that rests on the counted word is only flagged; otherwise its inputs are added to
  // those the step depends on.
  void decide(bool counted, std::uint32_t from) {
    if (counted) {
      result_.counted_decision = true;
    } else {
      result_.depends |= from;
    }
  }

  // The tests go up through the opcode space, so each range relies on the ones before it having
  // been ruled out. What falls between them, such as 0xC000 to 0xCFFF and 0xDE00 to 0xDFFF, ends
  // as unsupported.
  void narrow(std::uint16_t op) {
    const unsigned low3 = field(op, 0, 3), mid3 = field(op, 3, 3), high3 = field(op, 6, 3),
                   top3 = field(op, 8, 3);
    if (op < 0x1800) {
      r(low3) = shift_immediate(m_, field(op, 11, 2), r(mid3), field(op, 6, 5));
    } else if (op < 0x2000) {
      const bool immediate = (op & 0x0400) != 0, minus = (op & 0x0200) != 0;
      const Traced y = immediate ? Traced{high3, false, false, 0, -1} : r(high3);
      r(low3) = minus ? subtract(m_, r(mid3), y, true) : add(m_, r(mid3), y, true);
    } else if (op < 0x4000) {
      const Traced imm{field(op, 0, 8), false, false, 0, -1};
      switch (field(op, 11, 2)) {
        // MOVS sets N and Z only, so C and V keep both value and trace.
        case 0: r(top3) = imm, logic_flags(m_, imm); break;  // MOVS
        case 1: subtract(m_, r(top3), imm, true); break;     // CMP
        case 2: r(top3) = add(m_, r(top3), imm, true); break;
        default: r(top3) = subtract(m_, r(top3), imm, true); break;
      }
    } else if (op < 0x4400) {
      data_processing(field(op, 6, 4), low3, mid3);
    } else if (op < 0x4800) {
      special_data(op);
    } else if (op < 0x5000) {
      // Literals are addressed from the PC rounded down to a word: an instruction at 0x102 reads
      // the PC as 0x106 and counts from 0x104.
      load(top3, {(pc_value() & ~3u) + 4 * field(op, 0, 8), false, false, 0, -1}, 4, false);
    } else if (op < 0x6000) {
      register_offset(field(op, 9, 3), low3, mid3, high3);
    } else if (op < 0x9000) {
      immediate_offset(op, low3, mid3);
    } else if (op < 0xA000) {
      const Traced address = derived(r(13).value + 4 * field(op, 0, 8), r(13));
      (op & 0x0800) != 0 ? load(top3, address, 4, false) : store(top3, address, 4);
    } else if (op < 0xB000) {
      // Bit 11 chooses between SP and the word-aligned PC as the base; the flags are not touched.
      const Traced base = (op & 0x0800) != 0 ? r(13) : Traced{pc_value() & ~3u, false, false, 0, -1};
      r(top3) = derived(base.value + 4 * field(op, 0, 8), base);
    } else if (op < 0xC000) {
      miscellaneous(op);
    } else if (op >= 0xD000 && op < 0xDE00) {
      const unsigned cond = field(op, 8, 4);
      // Noted whether or not the branch is taken, because falling through depends on the flags
      // just as much.
      decide(condition_counted(m_, cond), condition_from(m_, cond));
      if (condition_holds(m_, cond))
        branch_to(pc_value() + static_cast<std::uint32_t>(sign_extend(field(op, 0, 8) << 1, 9)));
    } else if (op >= 0xE000 && op < 0xE800) {
      // An unconditional branch decides nothing, so no inputs are recorded. The offset is -2048 to
      // 2046 bytes from the PC as read.
      branch_to(pc_value() + static_cast<std::uint32_t>(sign_extend(field(op, 0, 11) << 1, 12)));
    } else {
      unsupported();
    }
  }

  // `d` refers to the register itself while `y` is a copy, so the operand survives the write when
  // both name the same register.
  void data_processing(unsigned opcode, unsigned rdn, unsigned rm) {
    Traced& d = r(rdn);
    const Traced y = r(rm);
    switch (opcode) {
      case 0x0: d = derived(d.value & y.value, d, y), logic_flags(m_, d); break;
      case 0x1: d = derived(d.value ^ y.value, d, y), logic_flags(m_, d); break;
      case 0x5: d = with_carry(m_, d, y); break;
      // SBCS adds ~y and C, so a clear carry subtracts one more.
      case 0x6: d = with_carry(m_, d, {~y.value, y.counted, false, y.from, -1}); break;
      case 0x8: logic_flags(m_, derived(d.value & y.value, d, y)); break;  // TST
      case 0x9: d = subtract(m_, {}, y, true); break;                      // RSBS #0
      case 0xA: subtract(m_, d, y, true); break;                           // CMP
      case 0xB: add(m_, d, y, true); break;                                // CMN
      case 0xC: d = derived(d.value | y.value, d, y), logic_flags(m_, d); break;
      case 0xD: d = derived(d.value * y.value, d, y), logic_flags(m_, d); break;
      case 0xE: d = derived(d.value & ~y.value, d, y), logic_flags(m_, d); break;
      case 0xF: d = derived(~y.value, y), logic_flags(m_, d); break;
      default: unsupported(); break;  // shifts by a register, ROR
    }
  }

  // ADD, CMP and MOV on any registers but the PC, and BX LR.
  void special_data(std::uint16_t op) {
    // The destination's top bit sits apart, at bit 7, while the source has its four bits together.
    const unsigned rd = field(op, 0, 3) | (field(op, 7, 1) << 3), rm = field(op, 3, 4);
    switch (field(op, 8, 2)) {
      case 0:
        if (rd == 15 || rm == 15) return unsupported();
        // This form of ADD leaves the flags alone, so it cannot go through add(), which would also
        // have to be told not to set them.
        r(rd) = {r(rd).value + r(rm).value, r(rd).counted || r(rm).counted, stays_affine(r(rd), r(rm)),
                 r(rd).from | r(rm).from, -1};
        break;
      case 1:
        if (rd == 15 || rm == 15) return unsupported();
        subtract(m_, r(rd), r(rm), true);
        break;
      case 2:
        if (rd == 15 || rm == 15) return unsupported();
        // The whole traced value is copied, so affine and origin survive the move.
        r(rd) = r(rm);
        break;
      default:
        if (op != 0x4770 || r(14).value < kExceptionReturnSpace) return unsupported();
        // The value in LR selects the kind of return, so its inputs count as a decision.
        decide(r(14).counted, r(14).from);
        result_.end = StepEnd::ExceptionReturn;
        break;
    }
  }

  void register_offset(unsigned opb, unsigned rt, unsigned rn, unsigned rm) {
    const Traced address = derived(r(rn).value + r(rm).value, r(rn), r(rm));
    constexpr unsigned kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
    // In this encoding 0 to 2 are the stores; of the loads, 3 (LDRSB) and 7 (LDRSH) extend the
    // sign.
    if (opb < 3) return store(rt, address, kSize[opb]);
    load(rt, address, kSize[opb], opb == 3 || opb == 7);
  }

  void immediate_offset(std::uint16_t op, unsigned rt, unsigned rn) {
    // The offset is scaled by the access size: an encoded 3 means 12 bytes for a word, 6 for a
    // halfword and 3 for a byte.
    const unsigned imm5 = field(op, 6, 5);
    const bool is_load = (op & 0x0800) != 0;
    unsigned size = 4;
    if (op >= 0x8000) {
      size = 2;
    } else if (op >= 0x7000) {
      size = 1;
    }
    const Traced address = derived(r(rn).value + imm5 * size, r(rn));
    is_load ? load(rt, address, size, false) : store(rt, address, size);
  }

  void miscellaneous(std::uint16_t op) {
    if ((op & 0xFF00) == 0xB000) {  // ADD, SUB SP, #imm
      const std::uint32_t imm = 4 * field(op, 0, 7);
      r(13) = derived((op & 0x0080) != 0 ? r(13).value - imm : r(13).value + imm, r(13));
    } else if ((op & 0xF500) == 0xB100) {  // CBZ, CBNZ
      const Traced x = r(field(op, 0, 3));
      decide(x.counted, x.from);
      const bool nonzero = (op & 0x0800) != 0;
      // The offset is not sign-extended, so these branches only go forward, by 0 to 126 bytes from
      // the PC as read.
      if ((x.value != 0) == nonzero) branch_to(pc_value() + (field(op, 9, 1) << 6 | field(op, 3, 5) << 1));
    } else if ((op & 0xFF00) == 0xB200) {  // SXTH, SXTB, UXTH, UXTB
      const Traced x = r(field(op, 3, 3));
      const unsigned kind = field(op, 6, 2);
      const std::uint32_t value = kind == 0   ? static_cast<std::uint32_t>(sign_extend(x.value & 0xFFFF, 16))
                                  : kind == 1 ? static_cast<std::uint32_t>(sign_extend(x.value & 0xFF, 8))
                                  : kind == 2 ? x.value & 0xFFFF
                                              : x.value & 0xFF;
      r(field(op, 0, 3)) = derived(value, x);
    } else if (op != 0xBF00) {  // all but NOP: PUSH, POP, IT, hints, CPS, BKPT
      unsupported();
    }
  }

  void wide(std::uint16_t first, std::uint16_t second) {
    if ((first & 0xFB70) == 0xF240 && (second & 0x8000) == 0) {  // MOVW, MOVT
      // The immediate is scattered over both halfwords: pieces 1, 0, 2 and 0x34 make 0x1234.
      const std::uint32_t imm16 = field(first, 0, 4) << 12 | field(first, 10, 1) << 11 |
                                  field(second, 12, 3) << 8 | field(second, 0, 8);
      const unsigned rd = field(second, 8, 4);
      if (rd >= 13) return unsupported();
      // MOVT keeps the register's low half and with it the trace; MOVW replaces everything, so its
      // result derives from no input.
      r(rd) = (first & 0x0080) != 0 ? derived((r(rd).value & 0xFFFF) | imm16 << 16, r(rd))
                                    : Traced{imm16, false, false, 0, -1};
      return;
    }
    // LDR, LDRB, LDRH, STR, STRB, STRH (immediate, 12 bits), a register base.
    if ((first & 0xFFC0) == 0xF880 || (first & 0xFFE0) == 0xF8C0) {
      const unsigned rn = field(first, 0, 4), rt = field(second, 12, 4);
      // With the PC as base this would be a literal load, which has a different offset form.
      if (rn == 15) return unsupported();
      const unsigned size_bits = field(first, 5, 2);
      const unsigned size = size_bits == 0 ? 1 : size_bits == 1 ? 2 : 4;
      const Traced address = derived(r(rn).value + field(second, 0, 12), r(rn));
      (first & 0x0010) != 0 ? load(rt, address, size, false) : store(rt, address, size);
      return;
    }
    unsupported();
  }

  Machine& m_;
  InterpreterMemory& memory_;
  std::uint32_t next_ = 0;
  StepResult result_;
};

}  // namespace

StepResult step(Machine& m, InterpreterMemory& memory) { return Stepper(m, memory).run(); }

// Accepts exactly three 16-bit instructions that load a word, compare it and branch back to the
// load; anything else yields nothing.
std::optional<CompareLoop> compare_loop(std::span<const std::uint8_t> block) {
  if (block.size() != 6) return std::nullopt;
  std::uint16_t op[3];
  for (int i = 0; i < 3; ++i) op[i] = static_cast<std::uint16_t>(block[2 * i] | block[2 * i + 1] << 8);
  const unsigned rt = field(op[0], 0, 3);
  if ((op[0] & 0xF800) != 0x6800) return std::nullopt;  // LDR rt, [rn, #imm5 * 4]
  CompareLoop loop{field(op[0], 3, 3), 4 * field(op[0], 6, 5)};
  if ((op[1] & 0xFFC0) == 0x4280 && field(op[1], 0, 3) == rt) {  // CMP rt, rm
    loop.bound_is_register = true;
    loop.bound = field(op[1], 3, 3);
    // The load overwrites rt before the compare, so a bound held there would be compared with
    // itself.
    if (loop.bound == rt || loop.bound == loop.base) return std::nullopt;
  } else if ((op[1] & 0xF800) == 0x2800 && field(op[1], 8, 3) == rt) {  // CMP rt, #imm8
    loop.bound = field(op[1], 0, 8);
  } else {
    return std::nullopt;
  }
  // Loading into the base register would change the address for the next pass, so the loop would
  // not keep reading one word.
  if (loop.base == rt) return std::nullopt;
  // B<cond> to the block's start: 4 bytes past the branch, minus 6.
  loop.condition = field(op[2], 8, 4);
  // The branch is at start + 4 and reads the PC as start + 8, so returning to the start takes an
  // offset of -8, encoded as 0xFC. Conditions 0xE and 0xF are excluded because they do not encode
  // a conditional branch.
  const bool back_to_start =
      (op[2] & 0xF000) == 0xD000 && loop.condition < 0xE && sign_extend(field(op[2], 0, 8) << 1, 9) == -8;
  if (!back_to_start) return std::nullopt;
  return loop;
}

// Gives the branch's outcome without a Machine. C means no unsigned borrow; V means the operands'
// signs differ and the result's sign differs from the word's. For 0x80000000 against 1 the
// difference is 0x7FFFFFFF, so N is clear and V set, and LT (11) holds.
bool compare_holds(std::uint32_t word, std::uint32_t bound, unsigned condition) {
  const std::uint32_t difference = word - bound;  // CMP's flags
  return condition_holds((difference >> 31) != 0, difference == 0, word >= bound,
                         (((word ^ bound) & (word ^ difference)) >> 31) != 0, condition);
}

}  // namespace emu
