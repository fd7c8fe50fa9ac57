// The fast execution against the reference on the ticks fixture (fixtures/ticks.S): timer periods,
// handler and loop shapes and bytes arriving on USART3 drawn at random (from fixed seeds), every run
// made both ways. Both must leave the same of everything: the core's counts, every register, all of
// RAM, the board's time and counters. The shapes the tick wait must follow are seen skipping ticks;
// the others, never.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "board/board.h"
#include "emu/core.h"
#include "emu/elf_image.h"

namespace {

const std::string kTicksImage = std::string(TEMPNODE_FIXTURES) + "/ticks.elf";
constexpr std::uint32_t kParams = 0x20000200;
constexpr std::uint32_t kRamInUse = 0x1000;

const emu::ElfImage& ticks_image() {
  static const emu::ElfImage image = emu::ElfImage::load(kTicksImage);
  return image;
}

enum Handler : std::uint32_t {
  Checked,
  AddTwo,
  CountDown,
  TwoWords,
  EveryEighth,
  KeepCounter,
  Halfword,
  Saving
};
constexpr int kHandlers = 8;
// Shapes whose ticks are all alike (the tick wait follows them) and those it must leave to the emulator:
// a second word that moves, a decision on the count, a halfword count, a stack frame of its own.
constexpr bool kFollowed[kHandlers] = {true, true, true, false, false, true, false, false};

struct Case {
  std::array<std::uint32_t, 7> params{};  // PSC, ARR, handler, loop, first bound, bound step, waits
  std::vector<std::pair<board::Ticks, std::string>> bytes;  // after a pause, sent on USART3
  std::uint32_t handler() const { return params[2]; }
};

Case draw(std::uint32_t seed) {
  std::mt19937 random(seed);
  auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  Case c;
  c.params = {pick(0, 3), pick(8, 400), seed % kHandlers, pick(0, 3), pick(1, 60), pick(0, 20), pick(1, 6)};
  // A matching loop for a count that goes down, most of the time.
  if (c.handler() == CountDown && pick(0, 3) != 0) c.params[3] = 1;
  for (std::uint32_t n = pick(0, 3); n > 0; --n)
    c.bytes.emplace_back(board::us(pick(50, 4000)), std::string(pick(1, 3), 'x'));
  return c;
}

struct Outcome {
  emu::RunResult result;
  emu::CoreStats stats;
  std::array<std::uint32_t, emu::kRegisterCount> registers{};
  std::vector<std::uint8_t> ram;
  board::Ticks now = 0;
  board::Counters counters;
};

Outcome run(const Case& c, emu::Execution execution) {
  board::Board board;
  board::Script serial;
  serial.name = "bytes";
  for (const auto& [pause, bytes] : c.bytes) {
    serial.steps.emplace_back().action = board::step::Delay{pause};
    serial.steps.emplace_back().action = board::step::WriteSerial{bytes};
  }
  board.run_script(serial);
  emu::CoreOptions options;
  options.execution = execution;
  emu::Core core(board, ticks_image(), options);
  std::array<std::uint8_t, sizeof c.params> params;
  std::memcpy(params.data(), c.params.data(), params.size());
  EXPECT_TRUE(core.debug_write(kParams, params));
  board.stop_at(board::ms(12));
  Outcome out;
  out.result = core.run();
  out.stats = core.stats();
  for (int r = 0; r < emu::kRegisterCount; ++r)
    out.registers[r] = core.read_register(static_cast<emu::Register>(r));
  out.ram = core.read_memory(emu::kRamBase, kRamInUse);
  out.now = board.now();
  out.counters = board.counters();
  return out;
}

void expect_same(const Outcome& fast, const Outcome& reference) {
  EXPECT_EQ(fast.result.stop, reference.result.stop);
  EXPECT_EQ(fast.result.message, reference.result.message);
  EXPECT_EQ(fast.now, reference.now);
  EXPECT_EQ(fast.registers, reference.registers);
  EXPECT_EQ(fast.ram, reference.ram);
  EXPECT_EQ(fast.counters.interrupts_taken, reference.counters.interrupts_taken);
  EXPECT_EQ(fast.counters.unmodelled_reads, reference.counters.unmodelled_reads);
  EXPECT_EQ(fast.counters.unmodelled_writes, reference.counters.unmodelled_writes);
  for (std::size_t i = 0; i < emu::kCoreCounterCount; ++i) {
    if (!emu::same_on_both_engines(i)) continue;
    EXPECT_EQ(emu::core_counter(fast.stats, i), emu::core_counter(reference.stats, i))
        << emu::core_counter_name(i);
  }
}

TEST(TickWait, EveryRandomisedRunIsTheReferenceRun) {
  std::array<std::uint64_t, kHandlers> skipped{};
  std::uint64_t repeated = 0;
  for (std::uint32_t seed = 1; seed <= 48; ++seed) {
    const Case c = draw(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": PSC " + std::to_string(c.params[0]) + ", ARR " +
                 std::to_string(c.params[1]) + ", handler " + std::to_string(c.handler()) + ", loop " +
                 std::to_string(c.params[3]) + ", " + std::to_string(c.bytes.size()) + " serial sends");
    const Outcome fast = run(c, emu::Execution::Fast);
    const Outcome reference = run(c, emu::Execution::Reference);
    ASSERT_EQ(reference.result.stop, emu::Stop::Board) << reference.result.message;
    EXPECT_EQ(reference.stats.skipped_ticks, 0u);
    expect_same(fast, reference);
    skipped[c.handler()] += fast.stats.skipped_ticks;
    repeated += fast.stats.repeated_ticks;
  }
  EXPECT_GT(repeated, 0u) << "no ticks were passed by whole periods on the board";
  for (int h = 0; h < kHandlers; ++h) {
    if (kFollowed[h]) {
      EXPECT_GT(skipped[h], 0u) << "handler shape " << h << " is never skipped";
    } else {
      EXPECT_EQ(skipped[h], 0u) << "handler shape " << h << " must be run, not skipped";
    }
  }
}

}  // namespace
