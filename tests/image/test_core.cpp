// The emulated core on the probe fixture (fixtures/probe.S): exception entry and return as the
// Cortex-M4 makes them, interrupts on time, the idle-loop skip, breakpoints and the faults that end a run.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/chip/nvic.h"
#include "board/memory_map.h"
#include "emu/core.h"
#include "emu/elf_image.h"
#include "tests/image/support.h"

namespace {

using image_test::fixture;

constexpr std::uint32_t kTicks = 0x20000000, kResult = 0x20000004, kLrTim7 = 0x20000008,
                        kLrNested = 0x2000000C, kIpsrNested = 0x20000010, kXpsrTim7 = 0x20000014,
                        kMisaligned = 0x20000018, kSeen = 0x2000001C;
constexpr std::uint32_t kPassed = 0x600D;
constexpr int kTim7 = board::kFirstIrqException + board::memory_map::kTim7.irq,
              kUsart2 = board::kFirstIrqException + board::memory_map::kUsart2.irq;

emu::CoreOptions without_skipping() {
  emu::CoreOptions options;
  options.execution = emu::Execution::Reference;
  return options;
}

struct Probe {
  explicit Probe(const std::string& ending, emu::CoreOptions options = {})
      : image(emu::ElfImage::load(fixture(ending))), core(board, image, options) {}

  emu::RunResult run_for(board::Ticks duration) {
    board.stop_at(board.now() + duration);
    return core.run();
  }
  std::uint32_t address_of(const char* name) const { return image.symbol(name).value().address; }

  board::Board board;
  emu::ElfImage image;
  emu::Core core;
};

TEST(Core, ExceptionEntryAndReturnKeepTheInterruptedContext) {
  Probe probe("idle");
  emu::RunResult result = probe.run_for(board::ms(1));
  ASSERT_EQ(result.stop, emu::Stop::Board) << result.message;
  // The foreground saw r0-r3, r12, LR, the flags and its misaligned SP unchanged across 20 interrupts
  // whose handler clobbers all of them.
  EXPECT_EQ(probe.core.read_word(kResult), kPassed);
  EXPECT_EQ(probe.core.read_word(kLrTim7), 0xFFFFFFF9u);
  EXPECT_NE(probe.core.read_word(kXpsrTim7) & (1u << 9), 0u) << "the realignment is recorded in xPSR";
  EXPECT_NE(probe.core.read_word(kXpsrTim7) & (1u << 24), 0u) << "Thumb bit";
  EXPECT_EQ(probe.core.read_word(kMisaligned), 0u) << "every frame is 8-byte aligned";
  // USART2, of higher priority, pre-empted the TIM7 handler: a nested return, IPSR of TIM7 stacked.
  EXPECT_EQ(probe.core.read_word(kLrNested), 0xFFFFFFF1u);
  EXPECT_EQ(probe.core.read_word(kIpsrNested), static_cast<std::uint32_t>(kTim7));
  EXPECT_EQ(probe.core.stats().exceptions[kUsart2].taken, 1u);
  EXPECT_EQ(probe.board.counters().interrupts_taken,
            probe.core.stats().exceptions[kTim7].taken + probe.core.stats().exceptions[kUsart2].taken);
}

TEST(Core, TimerInterruptsComeOnTimeAndTheBoardSeesEveryCycle) {
  Probe probe("idle");
  ASSERT_EQ(probe.run_for(board::ms(1)).stop, emu::Stop::Board);
  // 10 µs updates from a timer started a few µs after reset.
  std::uint64_t ticks = probe.core.stats().exceptions[kTim7].taken;
  EXPECT_GE(ticks, 98u);
  EXPECT_LE(ticks, 100u);
  EXPECT_EQ(probe.core.read_word(kTicks), ticks);
  // The core runs on the 16 MHz internal oscillator here: 126 ticks a cycle, and at most one block's
  // cycles are not yet handed to the board.
  std::uint64_t board_cycles = probe.board.now() / 126;
  EXPECT_LE(board_cycles, probe.core.stats().cycles);
  EXPECT_GE(board_cycles + 64, probe.core.stats().cycles);
}

TEST(Core, SkippingIdleLoopsGivesTheSameRunCycleForCycle) {
  Probe skipping("idle");
  Probe running("idle", without_skipping());
  ASSERT_EQ(skipping.run_for(board::ms(3)).stop, emu::Stop::Board);
  ASSERT_EQ(running.run_for(board::ms(3)).stop, emu::Stop::Board);
  const emu::CoreStats& a = skipping.core.stats();
  const emu::CoreStats& b = running.core.stats();
  EXPECT_GT(a.skipped_cycles, a.cycles / 2) << "the probe idles after 20 ticks";
  EXPECT_EQ(b.skipped_cycles, 0u);
  EXPECT_EQ(a.cycles, b.cycles);
  EXPECT_EQ(a.instructions, b.instructions);
  EXPECT_EQ(a.exceptions[kTim7].taken, b.exceptions[kTim7].taken);
  EXPECT_EQ(a.exceptions[kTim7].cycles, b.exceptions[kTim7].cycles);
  EXPECT_EQ(skipping.core.read_memory(0x20000000, 0x1000), running.core.read_memory(0x20000000, 0x1000));
  EXPECT_LT(a.blocks, b.blocks);
}

// Where the handlers end, their returns begin, and nothing else.
struct Returns : emu::ExecutionObserver {
  bool observes(std::uint32_t, std::span<const std::uint8_t>) override { return false; }
  void block(const emu::BlockRun&) override {}
  void repeated(std::uint64_t, std::uint64_t) override {}
  void stalled(std::uint64_t, std::uint32_t) override {}
  void exception_entered(const emu::ExceptionEntry&) override {}
  void exception_returned(int, std::uint64_t cycles, emu::Moment end) override {
    ends.push_back(end.at - board::Clock(end.hz).ticks_in(cycles));
  }
  void reset(emu::Moment) override {}
  std::vector<board::Ticks> ends;
};

// The time limit reached as a handler returns (the board brought to the handler's end there): the
// return's register writes make the engine leave its code before the stop takes, and the stop must not
// be lost there (the run would go on for ever).
TEST(Core, AStopReachedByAHandlersReturnEndsTheRun) {
  Returns returns;
  {
    emu::CoreOptions options;
    options.observer = &returns;
    Probe probe("idle", options);
    ASSERT_EQ(probe.run_for(board::ms(1)).stop, emu::Stop::Board);
  }
  ASSERT_GT(returns.ends.size(), 30u);
  const board::Ticks stop = returns.ends[30];
  for (const emu::Execution execution : {emu::Execution::Fast, emu::Execution::Reference}) {
    emu::CoreOptions options;
    options.execution = execution;
    Probe probe("idle", options);
    const emu::RunResult result = probe.run_for(stop);
    EXPECT_EQ(result.stop, emu::Stop::Board) << result.message;
    EXPECT_EQ(probe.board.counters().interrupts_taken, 31u);
  }
}

TEST(Core, BreakpointStopsBeforeItsInstructionAndTheRunGoesOn) {
  Probe probe("idle");
  std::uint32_t handler = probe.address_of("tim7_handler");
  probe.core.add_breakpoint(handler);
  emu::RunResult stop = probe.run_for(board::ms(1));
  ASSERT_EQ(stop.stop, emu::Stop::Breakpoint) << stop.message;
  EXPECT_EQ(stop.address, handler);
  EXPECT_EQ(probe.core.read_word(kTicks), 0u) << "the handler has not run yet";
  probe.core.remove_breakpoint(handler);
  ASSERT_EQ(probe.core.run().stop, emu::Stop::Board);
  EXPECT_EQ(probe.core.read_word(kResult), kPassed);
  EXPECT_GE(probe.core.read_word(kTicks), 20u);
}

TEST(Core, FaultsEndTheRunNamingTheVectorAndTheAddress) {
  struct Case {
    const char* ending;
    int exception;
    const char* address_symbol;  // or null: `address`
    std::uint32_t address;
    const char* message;
  };
  const Case cases[] = {
      {"undefined", 3, "fault_site", 0, "HardFault (vector 3): undefined instruction at"},
      {"flash_store", 3, nullptr, 0x08010000, "4-byte store to flash at 0x08010000"},
      {"unmapped_load", 3, nullptr, 0x30000000, "4-byte load at 0x30000000, outside the memory map"},
      {"unbound_irq", 16 + 6, "idle", 0, "IRQ 6 EXTI0 (vector 22) has no handler: Default_Handler entered"},
      {"svc", 11, "idle", 0, "SVCall (vector 11): supervisor call at"},
      {"bad_return", 3, nullptr, 0xFFFFFFFD, "returned with EXC_RETURN 0xfffffffd, expected 0xfffffff9"},
      {"call_default", 0, "idle", 0, "Default_Handler reached outside any exception"},
      {"slow_flash", 0, nullptr, 0,
       "flash: HCLK 168 MHz with FLASH_ACR LATENCY 0: flash at 2.7-3.6 V needs 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    Probe probe(c.ending);
    emu::RunResult result = probe.run_for(board::ms(1));
    EXPECT_EQ(result.stop, emu::Stop::Fault);
    EXPECT_EQ(result.exception, c.exception);
    EXPECT_EQ(result.address, c.address_symbol ? probe.address_of(c.address_symbol) : c.address);
    EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
  }
}

// An exception with a handler of its own is taken, whatever raised it; the fixture's handlers record
// what the frame told them at kSeen.
TEST(Core, SvcAndFaultsWithAHandlerAreTakenWithTheFrameTheChipStacks) {
  struct Case {
    const char* ending;
    int exception;
    std::uint32_t seen;  // or 0: fault_site
    const char* what;
  };
  for (const Case& c : {Case{"svc_handled", 11, 42, "the caller's r0 plus one"},
                        Case{"undefined_handled", 3, 0, "the faulting instruction as return address"}}) {
    SCOPED_TRACE(c.ending);
    Probe probe(c.ending);
    emu::RunResult result = probe.run_for(board::ms(1));
    EXPECT_EQ(result.stop, emu::Stop::Board) << result.message;
    EXPECT_EQ(probe.core.read_word(kSeen), c.seen != 0 ? c.seen : probe.address_of("fault_site")) << c.what;
    EXPECT_EQ(probe.core.stats().exceptions[c.exception].taken, 1u);
    EXPECT_EQ(probe.core.read_word(kResult), kPassed) << "the checks before it passed";
  }
}

TEST(Core, RefusesAnImageThatLoadsOutsideFlashAndRam) {
  board::Board board;
  emu::ElfImage image = emu::ElfImage::load(fixture("misplaced"));
  try {
    emu::Core core(board, image);
    ADD_FAILURE() << "accepted";
  } catch (const emu::ImageError& e) {
    EXPECT_NE(std::string(e.what()).find("at 0x30000000 lies outside flash and RAM"), std::string::npos)
        << e.what();
  }
}

}  // namespace
