// The debugger's hold on the core, in process on the probe fixture (fixtures/probe.S): breakpoints and
// watchpoints set in code that has run already, and stepping.
#include <gtest/gtest.h>

#include <vector>

#include "board/board.h"
#include "emu/core.h"
#include "emu/elf_image.h"
#include "tests/image/support.h"

namespace {

constexpr std::uint32_t kTicks = 0x20000000, kResult = 0x20000004;
constexpr std::uint32_t kPassed = 0x600D;

// The probe, having run long enough for its loop and its TIM7 handler to be translated: five
// interrupts.
struct RunningProbe {
  RunningProbe() : image(emu::ElfImage::load(image_test::fixture("idle"))), core(board, image) {
    board.stop_at(board::ms(1));
    core.add_breakpoint(at("tim7_handler"));
    for (int tick = 0; tick < 5; ++tick) EXPECT_EQ(core.run().stop, emu::Stop::Breakpoint);
    core.remove_breakpoint(at("tim7_handler"));
  }
  std::uint32_t at(const char* name, std::uint32_t offset = 0) const {
    return image.symbol(name).value().address + offset;
  }
  // The rest of the run, which must come to what an undebugged one does.
  void finish() {
    ASSERT_EQ(core.run().stop, emu::Stop::Board);
    EXPECT_EQ(core.read_word(kResult), kPassed);
    EXPECT_GE(core.read_word(kTicks), 20u);
  }

  board::Board board;
  emu::ElfImage image;
  emu::Core core;
};

TEST(DebugControl, ABreakpointInsideABlockThatHasRunStopsThere) {
  struct Case {
    const char* what;
    const char* symbol;
    std::uint32_t offset;
  };
  for (const Case& c : {Case{"the loop, mid-block", "spin", 14}, Case{"the loop, mid-block", "spin", 30},
                        Case{"the handler, mid-block", "tim7_handler", 6}}) {
    RunningProbe probe;
    const std::uint32_t address = probe.at(c.symbol, c.offset);
    probe.core.add_breakpoint(address);
    for (int hit = 0; hit < 3; ++hit) {
      emu::RunResult stop = probe.core.run();
      ASSERT_EQ(stop.stop, emu::Stop::Breakpoint) << c.what << ": " << stop.message;
      EXPECT_EQ(probe.core.read_register(emu::Register::Pc), address) << c.what;
    }
    probe.core.remove_breakpoint(address);
    probe.finish();
  }
}

TEST(DebugControl, AWatchpointSetAfterTheCodeRanStopsRightAfterTheStore) {
  RunningProbe probe;
  ASSERT_TRUE(probe.core.add_watchpoint(kTicks, 4, emu::Access::Write));
  const std::uint32_t before = probe.core.read_word(kTicks);
  emu::RunResult stop = probe.core.run();
  ASSERT_EQ(stop.stop, emu::Stop::Watchpoint) << stop.message;
  EXPECT_EQ(stop.address, kTicks);
  EXPECT_EQ(probe.core.read_word(kTicks), before + 1);
  // Right after the store (`str r1, [r4]`): before the handler's `cmp r1, #1`, which is mid-block.
  EXPECT_EQ(probe.core.read_memory(probe.core.read_register(emu::Register::Pc), 2),
            (std::vector<std::uint8_t>{0x01, 0x29}));
  probe.core.remove_watchpoint(kTicks, 4, emu::Access::Write);
  probe.finish();
}

TEST(DebugControl, StepsGoOneInstructionAtATimeInABlockAndAcrossABranch) {
  RunningProbe probe;
  struct Case {
    const char* from;
    std::uint32_t offset;
    std::vector<std::uint32_t> then;  // offsets from the same symbol
  };
  const Case cases[] = {
      {"tim7_handler", 0, {2, 4, 6, 8, 10, 14, 16, 18, 20}},  // 16- and 32-bit instructions
      {"spin", 4, {6, 10, 14}},                               // b.n to the next block
  };
  for (const Case& c : cases) {
    const std::uint32_t from = probe.at(c.from, c.offset);
    probe.core.add_breakpoint(from);
    ASSERT_EQ(probe.core.run().stop, emu::Stop::Breakpoint);
    probe.core.remove_breakpoint(from);
    for (std::uint32_t offset : c.then) {
      emu::RunResult stop = probe.core.step();
      ASSERT_EQ(stop.stop, emu::Stop::Stepped) << stop.message;
      EXPECT_EQ(probe.core.read_register(emu::Register::Pc), probe.at(c.from, offset))
          << c.from << "+" << offset;
    }
  }
  probe.finish();
}

}  // namespace

namespace {

struct Sample {
  std::uint64_t position;
  std::vector<std::uint32_t> registers;
};

std::vector<std::uint32_t> registers_of(emu::Core& core) {
  std::vector<std::uint32_t> values;
  for (int r = 0; r < emu::kRegisterCount; ++r)
    values.push_back(core.read_register(static_cast<emu::Register>(r)));
  return values;
}

// Steps (through interrupts) and breakpoint stops record where the core stood; a second run from
// power-up brought to each position by run_to stands exactly there.
TEST(DebugControl, RunToAPositionLandsWhereARunThatStoppedThereStood) {
  RunningProbe forward;
  std::vector<Sample> samples;
  for (int step = 0; step < 300; ++step) {
    const std::uint64_t before = forward.core.position();
    ASSERT_EQ(forward.core.step().stop, emu::Stop::Stepped);
    ASSERT_EQ(forward.core.position(), before + 1) << "a step adds one";
    if (step % 7 == 0) samples.push_back({forward.core.position(), registers_of(forward.core)});
  }
  forward.core.add_breakpoint(forward.at("tim7_handler", 6));
  for (int hit = 0; hit < 3; ++hit) {
    ASSERT_EQ(forward.core.run().stop, emu::Stop::Breakpoint);
    samples.push_back({forward.core.position(), registers_of(forward.core)});
  }

  board::Board board;
  emu::Core again(board, forward.image);
  board.stop_at(board::ms(1));
  for (const Sample& s : samples) {
    emu::RunResult result = again.run_to(s.position);
    ASSERT_NE(result.stop, emu::Stop::Board) << result.message;
    ASSERT_EQ(again.position(), s.position);
    EXPECT_EQ(registers_of(again), s.registers) << "at position " << s.position;
  }
}

}  // namespace
