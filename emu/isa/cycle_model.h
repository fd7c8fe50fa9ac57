// What Cortex-M4 instructions cost in core cycles, worked out once per translated block: the
// instruction timing table with its load/store pipelining and branch refills, where in the block each
// load or store that may reach a peripheral happens, and which flash lines and literals it reads.
// What depends on the run (a branch taken or not, flash wait states and caches, peripheral bus
// cycles) is added by the core as the block runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "emu/isa/thumb.h"

namespace emu {

// Published figures.
// (Exception entry, return and tail-chaining: board/chip/exception_timing.h, shared with the native run.)
inline constexpr unsigned kFixedRefill = 3;  // P of LDR PC, POP {..,PC}, TBB, TBH

// Figures no source publishes, each with the range it can plausibly take. The core runs with one set;
// the bench reports the timing at both ends of every range.
struct TimingAssumptions {
  const char* name;
  unsigned literal_load_extra;      // LDR Rt,[PC,#imm] fighting the instruction fetch: 0..1
  unsigned load_multiple_extra;     // LDM, POP beyond 1 + N (the TRM's "2+1+1 or 5" for three): 0..1
  unsigned system_register_cycles;  // CPSID, CPSIE, MRS, MSR: 1..2
  unsigned register_branch_refill;  // P of MOV PC,Rm and ADD PC,Rm: 1..3
  unsigned divide_cycles;           // SDIV, UDIV, which stop early depending on the operands: 2..12
  unsigned isb_cycles;              // 1 + B with B >= P: 2..4
  unsigned flash_miss_extra;        // an ART miss costs LATENCY plus this: 0..1
  unsigned gpio_access_cycles;      // AHB1 GPIO: read stall, and a write's delay to the pin: 0..1
  unsigned apb_sync_halves;         // APB bridge synchronisation, in halves of a PCLK cycle, on top of
                                    // the 2 PCLK cycles of every transfer: 0..2
};

inline constexpr TimingAssumptions kLowTiming{"low", 0, 0, 1, 1, 2, 2, 0, 0, 0};
// The conservative reading: where a range has no better guess, the slower end.
inline constexpr TimingAssumptions kAssumedTiming{"assumed", 1, 0, 2, 2, 12, 4, 0, 1, 1};
inline constexpr TimingAssumptions kHighTiming{"high", 1, 1, 2, 3, 12, 4, 1, 1, 2};

// The pipeline refill of a taken branch: P, and for branches whose target sets it, one more for a
// 32-bit instruction at a halfword address.
struct Refill {
  std::uint8_t cycles = 0;
  bool by_target = false;
  unsigned to(std::uint32_t target, bool target_wide) const {
    return cycles + (by_target && target_wide && target % 4 == 2 ? 1 : 0);
  }
};

// A flash read the block makes: an instruction line (128 bits) or a literal or constant.
struct FlashRead {
  std::uint32_t address;
  std::uint32_t at;  // cycles from the block's start, not counting the flash delays before it
  bool data;         // through the data side (literal); else an instruction line
};

// A load or store whose address is not known to lie in SRAM or flash: it may reach the board.
struct BusAccess {
  std::uint32_t start;        // cycles from the block's start to the instruction's first cycle
  std::uint32_t flash_reads;  // how many of the block's flash reads come before it (and delay it)
  std::uint8_t elements = 1;  // words of LDM, STM, PUSH, POP, LDRD, STRD
  bool write = false;
  bool known = false;  // the address is `address`; else computed from the registers:
  std::uint32_t address = 0;
  std::uint8_t base = 0;   // register
  std::int8_t index = -1;  // register added, shifted left by `shift`, or none
  std::uint8_t shift = 0;
  std::int32_t offset = 0;  // added to the base (0 for a post-indexed access)
};

struct BlockTiming {
  std::uint32_t instructions = 0;
  std::uint32_t cycles = 0;  // all of it, the end branch not taken, without flash or bus stalls
  BlockEnd end = BlockEnd::Straight;
  Refill refill;             // of the end branch, when taken
  bool starts_wide = false;  // the first instruction is 32-bit (for a branch to it)
  std::vector<FlashRead> flash_reads;
  std::vector<BusAccess> accesses;
  std::vector<std::uint8_t> costs;  // each instruction's share of `cycles`, in order
};

// Reads a word of flash (for literals that hold addresses); nullopt where there is none.
using FlashWord = std::function<std::optional<std::uint32_t>(std::uint32_t address)>;

// The block decoded from `address`.
BlockTiming block_timing(const DecodedBlock& block, std::uint32_t address, const TimingAssumptions& timing,
                         const FlashWord& flash_word);

}  // namespace emu
