// The emulated core through resets of the chip, on the probe fixture (fixtures/probe.S): the firmware's
// own SYSRESETREQ, a pin reset in the middle of a handler, a power cycle and a debugger's reset between
// runs; each restart from the vector table with RAM as the reset leaves it, and the same run on both
// engines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "board/chip/nvic.h"
#include "board/chip/reset.h"
#include "board/memory_map.h"
#include "emu/core.h"
#include "emu/elf_image.h"
#include "tests/image/support.h"

namespace {

using image_test::fixture;

constexpr std::uint32_t kTicks = 0x20000000, kResult = 0x20000004, kLrTim7 = 0x20000008, kStarts = 0x20000020,
                        kCsrSeen = 0x20000024, kUntouched = 0x20000800;
constexpr std::uint32_t kPassed = 0x600D;
constexpr int kTim7 = board::kFirstIrqException + board::memory_map::kTim7.irq;

struct Probe {
  explicit Probe(const std::string& ending, emu::Execution execution = emu::Execution::Fast)
      : image(emu::ElfImage::load(fixture(ending))), core(board, image, options(execution)) {}
  static emu::CoreOptions options(emu::Execution execution) {
    emu::CoreOptions o;
    o.execution = execution;
    return o;
  }
  emu::RunResult run_for(board::Ticks duration) {
    board.stop_at(board.now() + duration);
    return core.run();
  }
  std::uint32_t address_of(const char* name) const { return image.symbol(name).value().address; }
  std::uint64_t resets(board::ResetKind kind) {
    return board.counters().resets[static_cast<std::size_t>(kind)];
  }

  board::Board board;
  emu::ElfImage image;
  emu::Core core;
};

TEST(CoreReset, SysresetreqRestartsFromTheVectorTableWithRamKept) {
  for (const emu::Execution execution : {emu::Execution::Fast, emu::Execution::Reference}) {
    Probe probe("sysresetreq", execution);
    const emu::RunResult result = probe.run_for(board::ms(2));
    ASSERT_EQ(result.stop, emu::Stop::Board) << result.message;
    EXPECT_EQ(probe.core.read_word(kStarts), 3u) << "the count of starts lives in RAM through both resets";
    EXPECT_EQ(probe.resets(board::ResetKind::Software), 2u);
    EXPECT_EQ(probe.core.read_word(kCsrSeen), board::rcc::kSftrstf | board::rcc::kPinrstf);
    EXPECT_EQ(probe.core.read_word(kResult), kPassed) << "the third start ran its checks through";
  }
}

// Resets from a script, as the programs make them: a power cycle before the first instruction, a pin
// reset among the ticks.
TEST(CoreReset, BothEnginesRunTheSameThroughResets) {
  auto outcome = [](emu::Execution execution) {
    Probe probe("sysresetreq", execution);
    board::Script resets;
    resets.name = "resets";
    resets.steps.push_back({board::step::Reset{true, board::us(300)}, 0, {}});
    resets.steps.push_back({board::step::Reset{false, 0}, board::us(700), {}});
    probe.board.run_script(resets);
    EXPECT_EQ(probe.run_for(board::ms(2)).stop, emu::Stop::Board);
    EXPECT_EQ(probe.resets(board::ResetKind::Software), 2u);
    EXPECT_EQ(probe.resets(board::ResetKind::Pin), 1u);
    std::vector<std::uint32_t> registers;
    for (int r = 0; r < emu::kRegisterCount; ++r)
      registers.push_back(probe.core.read_register(static_cast<emu::Register>(r)));
    return std::tuple(probe.board.now(), probe.core.stats().cycles, probe.core.stats().instructions,
                      registers, probe.core.read_memory(emu::kRamBase, 0x1000),
                      probe.board.counters().interrupts_taken);
  };
  EXPECT_EQ(outcome(emu::Execution::Fast), outcome(emu::Execution::Reference));
}

// A reset while TIM7's handler runs: the core restarts in thread mode, so that the next entry stacks
// EXC_RETURN for thread mode again, not for a return into the handler that was left.
TEST(CoreReset, APinResetInsideAHandlerLeavesIt) {
  Probe probe("idle");
  probe.core.add_breakpoint(probe.address_of("tim7_handler"));
  ASSERT_EQ(probe.run_for(board::ms(1)).stop, emu::Stop::Breakpoint);
  probe.core.remove_breakpoint(probe.address_of("tim7_handler"));
  probe.board.reset(board::ResetKind::Pin);
  ASSERT_EQ(probe.run_for(board::ms(1)).stop, emu::Stop::Board);
  EXPECT_EQ(probe.resets(board::ResetKind::Pin), 1u);
  EXPECT_EQ(probe.core.read_word(kResult), kPassed);
  EXPECT_EQ(probe.core.read_word(kLrTim7), 0xFFFFFFF9u);
  EXPECT_GE(probe.core.read_word(kTicks), 20u);
}

TEST(CoreReset, RamLosesItsContentsOnlyWithThePower) {
  const std::vector<std::uint8_t> mark = {0x12, 0x34, 0x56, 0x78};
  for (const board::ResetKind kind : {board::ResetKind::Pin, board::ResetKind::PowerOn}) {
    Probe probe("idle");
    probe.core.add_breakpoint(probe.address_of("idle"));
    ASSERT_EQ(probe.run_for(board::ms(50)).stop, emu::Stop::Breakpoint);
    probe.core.remove_breakpoint(probe.address_of("idle"));
    ASSERT_TRUE(probe.core.debug_write(kUntouched, mark));
    ASSERT_TRUE(probe.core.reset(kind, board::ms(1)));
    EXPECT_EQ(probe.core.read_register(emu::Register::Pc), probe.address_of("reset"));
    EXPECT_EQ(probe.core.read_register(emu::Register::Sp), 0x20001000u);
    EXPECT_EQ(probe.core.read_register(emu::Register::Lr), 0xFFFFFFFFu);
    const std::uint32_t untouched = probe.core.read_word(kUntouched);
    EXPECT_EQ(untouched, kind == board::ResetKind::Pin ? 0x78563412u : 0xA5A5A5A5u)
        << board::reset_kind_name(kind);
    ASSERT_EQ(probe.run_for(board::ms(1)).stop, emu::Stop::Board);
    EXPECT_EQ(probe.core.read_word(kResult), kPassed);
    EXPECT_GE(probe.core.stats().exceptions[kTim7].taken, 40u) << "the ticks of both starts";
  }
}

TEST(CoreReset, ADebuggersResetStopsWithTheBoardInTheHold) {
  Probe probe("idle");
  probe.core.add_breakpoint(probe.address_of("idle"));
  ASSERT_EQ(probe.run_for(board::ms(1)).stop, emu::Stop::Breakpoint);
  const board::Ticks at = probe.board.now();
  probe.board.stop_at(at + board::ms(2));
  EXPECT_FALSE(probe.core.reset(board::ResetKind::PowerOn, board::ms(5)));
  EXPECT_EQ(probe.board.now(), at + board::ms(2));
  EXPECT_TRUE(probe.board.pending_restart());
  EXPECT_EQ(probe.core.run().stop, emu::Stop::Board);
}

}  // namespace
