// The emulated core's time model on the timing fixture (fixtures/timing.S): instruction sequences costed
// as the Cortex-M4's timing table and its worked examples give them, and, running, peripheral accesses
// placed at their own instruction with the bus's cycles, flash wait states through the accelerator,
// exception entry, return and tail-chaining.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "emu/core.h"
#include "emu/elf_image.h"
#include "emu/isa/cycle_model.h"

namespace {

const std::string kTimingImage = std::string(TEMPNODE_FIXTURES) + "/timing.elf";

constexpr std::uint32_t kMark = 0xE000E288, kTim7Count = 0x40001424, kPendIrq = 0xE000E200;

const emu::ElfImage& timing_image() {
  static const emu::ElfImage image = emu::ElfImage::load(kTimingImage);
  return image;
}

std::uint32_t address_of(const std::string& name) {
  std::optional<emu::Symbol> symbol = timing_image().symbol(name);
  if (!symbol) ADD_FAILURE() << "no symbol " << name;
  return symbol ? symbol->address : 0;
}

// The block made of the fixture's seq_NAME to seq_NAME_end.
emu::BlockTiming sequence(const std::string& name,
                          const emu::TimingAssumptions& timing = emu::kAssumedTiming) {
  const std::uint32_t begin = address_of("seq_" + name), end = address_of("seq_" + name + "_end");
  std::vector<std::uint8_t> code;
  for (std::uint32_t at = begin; at < end; ++at) {
    code.push_back(static_cast<std::uint8_t>(*timing_image().word_at(at & ~3u) >> (8 * (at & 3))));
  }
  return emu::block_timing(emu::decode_block(code, begin), begin, timing,
                           [](std::uint32_t at) { return timing_image().word_at(at); });
}

TEST(CycleModel, SequencesCostWhatTheTimingTableGives) {
  using emu::BlockEnd;
  const struct {
    const char* name;
    std::uint32_t cycles;
    BlockEnd end;
    unsigned refill;  // when the end branch is taken
  } cases[] = {
      {"ldr_pair", 3, BlockEnd::Straight, 0},          // LDR R0,[R1]; LDR R1,[R2]
      {"ldr_three", 4, BlockEnd::Straight, 0},         // k independent loads: k + 1
      {"ldr_str_offset", 3, BlockEnd::Straight, 0},    // LDR R0,[R1,R2]; STR R0,[R3,#20]
      {"ldr_str_register", 3, BlockEnd::Straight, 0},  // LDR R0,[R1,R2]; STR R1,[R3,R2]
      {"ldr_dependent", 4, BlockEnd::Straight, 0},     // the second address is the first's result
      {"add_then_load", 4, BlockEnd::Straight, 0},     // an address just computed: 1 + 2 + 1
      {"stores", 5, BlockEnd::Straight, 0},            // 2 + 2 + 1: a store waits before the next
      {"store_then_add", 2, BlockEnd::Straight, 0},
      {"stm_eight", 9, BlockEnd::Straight, 0},  // 1 + N
      {"ldm_three", 4, BlockEnd::Straight, 0},
      {"push_pop", 6, BlockEnd::Branch, 3},  // PUSH {r4,lr} 3, POP {r4,pc} 3 + P of 3
      {"pop", 3, BlockEnd::Straight, 0},
      {"literal", 3, BlockEnd::Straight, 0},    // LDR from the pool, fighting the fetch
      {"it_folded", 2, BlockEnd::Straight, 0},  // IT after a 16-bit instruction is free
      {"it_after_wide", 3, BlockEnd::Straight, 0},
      {"it_return", 2, BlockEnd::Conditional, 1},  // BXEQ LR in an IT block
      {"multiply", 3, BlockEnd::Straight, 0},      // MUL, MLA, UMULL: 1 each
      {"divide", 12, BlockEnd::Straight, 0},
      {"branch", 2, BlockEnd::Branch, 1},
      {"conditional", 2, BlockEnd::Conditional, 1},  // 1 not taken, 1 + P taken
      {"cbz", 1, BlockEnd::Conditional, 1},
      {"call", 1, BlockEnd::Branch, 1},  // BL and BX LR: 4 together
      {"return", 1, BlockEnd::Branch, 1},
      {"ldr_pc", 2, BlockEnd::Branch, 3},            // 2 + P of 3
      {"table", 3, BlockEnd::Branch, 3},             // TBB: 2 + 1 + P of 3
      {"unaligned_wide", 5, BlockEnd::Straight, 0},  // three 32-bit instructions at halfword addresses
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const emu::BlockTiming block = sequence(c.name);
    EXPECT_EQ(block.cycles, c.cycles);
    EXPECT_EQ(block.end, c.end);
    EXPECT_EQ(block.refill.to(0x08000000, false), c.refill);
  }
}

TEST(CycleModel, AssumedFiguresTakeTheirRange) {
  const struct {
    const char* name;
    std::uint32_t low, assumed, high;
  } cases[] = {
      {"literal", 2, 3, 3},
      {"ldm_three", 4, 4, 5},
      {"divide", 2, 12, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sequence(c.name, emu::kLowTiming).cycles, c.low);
    EXPECT_EQ(sequence(c.name, emu::kAssumedTiming).cycles, c.assumed);
    EXPECT_EQ(sequence(c.name, emu::kHighTiming).cycles, c.high);
  }
}

TEST(CycleModel, ABranchToA32BitInstructionAtAHalfwordAddressRefillsOneCycleLonger) {
  const emu::BlockTiming branch = sequence("branch");
  EXPECT_EQ(branch.refill.to(0x08000100, true), 1u);
  EXPECT_EQ(branch.refill.to(0x08000102, false), 1u);
  EXPECT_EQ(branch.refill.to(0x08000102, true), 2u);
  EXPECT_EQ(sequence("push_pop").refill.to(0x08000102, true), 3u) << "POP {pc}: P is 3 wherever it goes";
}

TEST(CycleModel, LoadsAndStoresThatMayReachAPeripheralAreListedWithTheirPlace) {
  // TIM7_SR through a base loaded from the literal pool: known, after the literal load's 3 cycles.
  const emu::BlockTiming known = sequence("known_peripheral");
  ASSERT_EQ(known.accesses.size(), 1u);
  EXPECT_TRUE(known.accesses[0].known);
  EXPECT_EQ(known.accesses[0].address, 0x40001410u);
  EXPECT_FALSE(known.accesses[0].write);
  EXPECT_EQ(known.accesses[0].start, 3u);
  // Its own line and the literal: the load waits for both.
  ASSERT_EQ(known.flash_reads.size(), 2u);
  EXPECT_FALSE(known.flash_reads[0].data);
  EXPECT_TRUE(known.flash_reads[1].data);
  EXPECT_EQ(known.accesses[0].flash_reads, 2u);

  EXPECT_TRUE(sequence("known_ram").accesses.empty()) << "SRAM through a loaded address, and the stack";

  const emu::BlockTiming moved = sequence("movw_movt");
  ASSERT_EQ(moved.accesses.size(), 1u);
  EXPECT_TRUE(moved.accesses[0].known);
  EXPECT_EQ(moved.accesses[0].address, 0x40001404u);
  EXPECT_TRUE(moved.accesses[0].write);

  // Through registers the block does not set: worked out from them when an access comes.
  const emu::BlockTiming dynamic = sequence("register_bases");
  ASSERT_EQ(dynamic.accesses.size(), 3u);
  const emu::BusAccess& load = dynamic.accesses[0];
  EXPECT_FALSE(load.known);
  EXPECT_EQ(load.base, 0);
  EXPECT_EQ(load.offset, 12);
  const emu::BusAccess& store = dynamic.accesses[1];
  EXPECT_TRUE(store.write);
  EXPECT_EQ(store.base, 1);
  EXPECT_EQ(store.index, 3);
  EXPECT_EQ(store.shift, 2);
  EXPECT_EQ(store.start, 2u);
  EXPECT_EQ(dynamic.accesses[2].elements, 2);
}

TEST(CycleModel, CodeCrossingAFlashLineReadsBothLines) {
  const emu::BlockTiming block = sequence("two_lines");
  ASSERT_EQ(block.flash_reads.size(), 2u);
  EXPECT_EQ(block.flash_reads[0].address % 16, 0u);
  EXPECT_EQ(block.flash_reads[1].address, block.flash_reads[0].address + 16);
  EXPECT_EQ(block.flash_reads[1].at, 3u) << "the third load, after two that take 3 cycles";
}

// The fixture run: the marks' times in core cycles of the 16 MHz clock, and the other accesses'.
struct TimingRun {
  explicit TimingRun(const emu::TimingAssumptions& timing, emu::Execution execution = emu::Execution::Fast) {
    board::Board board;
    emu::CoreOptions options;
    options.timing = timing;
    options.execution = execution;
    options.on_board_access = [&](const emu::BoardAccess& access) {
      const std::uint64_t cycle = access.at / (board::kTicksPerSecond / 16'000'000);
      if (access.address == kMark && access.write) marks.push_back(cycle);
      if (access.address == kTim7Count) count_read = cycle;
      if (access.address == kPendIrq) pends.push_back(cycle);
    };
    emu::Core core(board, timing_image(), options);
    board.stop_at(board::ms(1));
    result = core.run();
    stats = core.stats();
  }
  std::int64_t between(std::size_t first, std::size_t second) const {
    return static_cast<std::int64_t>(marks.at(second)) - static_cast<std::int64_t>(marks.at(first));
  }

  emu::RunResult result;
  emu::CoreStats stats;
  std::vector<std::uint64_t> marks, pends;
  std::uint64_t count_read = 0;
};

TEST(CoreTiming, APeripheralAccessHappensAtItsOwnInstructionWithTheBusCycles) {
  const struct {
    const emu::TimingAssumptions& timing;
    std::int64_t apb1;  // HCLK cycles of an APB1 read at HCLK/4
  } cases[] = {{emu::kLowTiming, 8}, {emu::kAssumedTiming, 10}, {emu::kHighTiming, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timing.name);
    TimingRun run(c.timing);
    ASSERT_EQ(run.result.stop, emu::Stop::Board) << run.result.message;
    ASSERT_EQ(run.marks.size(), 25u);
    EXPECT_EQ(run.stats.unplaced_accesses, 0u);
    // Mark; SRAM load (2, after a store); TIM7_CNT load (1, after an independent load) whose data
    // comes over APB1; mark (1, after a load).
    EXPECT_EQ(static_cast<std::int64_t>(run.count_read - run.marks[0]), 2 + 2 + c.apb1);
    EXPECT_EQ(run.between(0, 1), 2 + 2 + 1 + c.apb1);
  }
}

TEST(CoreTiming, FlashWaitStatesShowWithoutTheCacheAndVanishOnceItIsWarm) {
  for (const emu::TimingAssumptions* timing : {&emu::kLowTiming, &emu::kHighTiming}) {
    SCOPED_TRACE(timing->name);
    TimingRun run(*timing);
    ASSERT_EQ(run.marks.size(), 25u);
    const std::int64_t miss = 5 + timing->flash_miss_extra;  // LATENCY 5
    // A call to 16 NOPs and BX LR spread over three lines of their own, and back.
    const std::int64_t call = run.between(2, 3);
    EXPECT_EQ(call, 1 + 2 + 17 + 1) << "no wait states: STR, BL with its refill, the body, BX's refill";
    EXPECT_EQ(run.between(6, 7), call + 4 * miss) << "no cache: the three lines and the caller's again";
    EXPECT_EQ(run.between(10, 11), call + 3 * miss) << "cold cache: the caller's line is in it";
    EXPECT_EQ(run.between(12, 13), call) << "warm cache";
    EXPECT_EQ(run.between(18, 19), call + 2 * miss) << "prefetch, no cache: the body's second and third "
                                                       "lines arrive in time, the branches miss";
    // A literal load between two marks.
    const std::int64_t literal = run.between(4, 5);
    EXPECT_EQ(literal, 2 + 2 + static_cast<std::int64_t>(timing->literal_load_extra));
    EXPECT_EQ(run.between(8, 9), literal + miss) << "no data cache";
    EXPECT_EQ(run.between(14, 15), literal + miss) << "cold data cache";
    EXPECT_EQ(run.between(16, 17), literal) << "warm data cache";
  }
}

TEST(CoreTiming, ExceptionEntryReturnAndTailChain) {
  TimingRun run(emu::kAssumedTiming);
  ASSERT_EQ(run.marks.size(), 25u);
  ASSERT_EQ(run.pends.size(), 2u);
  // The pending store (1), the branch after it with its refill (2), the entry (12), the handler's
  // first store.
  EXPECT_EQ(static_cast<std::int64_t>(run.marks[20] - run.pends[0]), 1 + 2 + 12);
  // The handler's store (1) and BX LR (1), the return (10), the foreground's store.
  EXPECT_EQ(run.between(20, 21), 1 + 1 + 10);
  // Both pending: the second handler follows the first's return after 6 cycles, not 10 + 12.
  EXPECT_EQ(static_cast<std::int64_t>(run.marks[22] - run.pends[1]), 1 + 2 + 12);
  EXPECT_EQ(run.between(22, 23), 1 + 1 + 6);
  EXPECT_EQ(run.between(23, 24), 1 + 1 + 10);
  EXPECT_EQ(run.stats.exceptions[16].taken, 2u);
  EXPECT_EQ(run.stats.exceptions[17].taken, 1u);
}

TEST(CoreTiming, SkippingIdleLoopsChargesTheFlashWaitStatesOfEveryPass) {
  TimingRun skipping(emu::kAssumedTiming), running(emu::kAssumedTiming, emu::Execution::Reference);
  EXPECT_GT(skipping.stats.skipped_cycles, skipping.stats.cycles / 2);
  EXPECT_GT(skipping.stats.flash_stall_cycles, skipping.stats.cycles / 4) << "both lines miss on every pass";
  EXPECT_EQ(skipping.stats.cycles, running.stats.cycles);
  EXPECT_EQ(skipping.stats.flash_stall_cycles, running.stats.flash_stall_cycles);
  EXPECT_EQ(skipping.stats.instructions, running.stats.instructions);
}

}  // namespace
