// The fast execution against the reference on the ticks fixture (fixtures/ticks.S): timer periods,
// handler and loop shapes, bytes arriving on USART3 and board events that change nothing drawn at
// random (from fixed seeds), every run made both ways. Both must leave the same of everything: the
// core's counts, every register, all of RAM, the board's time and counters. The shapes the tick wait
// must follow are seen skipping ticks; the others, never.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "tests/image/tick_wait_rig.h"

namespace {

using namespace tick_wait_rig;

constexpr int kHandlers = 8;
// Shapes whose ticks are all alike (the tick wait follows them) and those it must leave to the emulator:
// a second word that moves, a decision on the count, a halfword count, a stack frame of its own.
constexpr bool kFollowed[kHandlers] = {true, true, true, false, false, true, false, false};

Case draw(std::uint32_t seed) {
  std::mt19937 random(seed);
  auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  Case c;
  c.params = {pick(0, 3), pick(8, 400), seed % kHandlers, pick(0, 3), pick(1, 60), pick(0, 20), pick(1, 6)};
  // A matching loop for a count that goes down, most of the time.
  if (c.handler() == CountDown && pick(0, 3) != 0) c.params[kLoop] = 1;
  for (std::uint32_t n = pick(0, 3); n > 0; --n)
    c.bytes.emplace_back(board::us(pick(50, 4000)), std::string(pick(1, 3), 'x'));
  if (pick(0, 2) == 0) c.quiet = board::us(pick(2, 60));
  return c;
}

TEST(TickWait, EveryRandomisedRunIsTheReferenceRun) {
  std::array<std::uint64_t, kHandlers> skipped{};
  std::uint64_t repeated = 0;
  for (std::uint32_t seed = 1; seed <= 48; ++seed) {
    const Case c = draw(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": PSC " + std::to_string(c.params[kPsc]) + ", ARR " +
                 std::to_string(c.params[kArr]) + ", handler " + std::to_string(c.handler()) + ", loop " +
                 std::to_string(c.params[kLoop]) + ", " + std::to_string(c.bytes.size()) +
                 " serial sends, quiet " + std::to_string(c.quiet) + " ticks");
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

// An event on the board besides the timer's, due first at a boundary, tells nothing of the tick's phase:
// here a step that does nothing, every 23 µs. A period measured against it would be taken for one
// starting at another phase of the tick, and replayed where its ticks take another time.
TEST(TickWait, AnotherEventDueFirstIsNoMeasureOfTheTick) {
  Case c;
  c.params = {0, 322, KeepCounter, 1, 41, 15, 1};
  c.quiet = board::us(23);
  const Outcome fast = run(c, emu::Execution::Fast);
  const Outcome reference = run(c, emu::Execution::Reference);
  expect_same(fast, reference);
  EXPECT_GT(fast.stats.skipped_ticks, 0u);
}

// A reset in the middle of a wait: the period the tick wait was recording ends there, and after the
// restart (RAM kept: the fixture's parameters too) it proves and skips the waits again, the run the
// reference's; a power cycle takes the parameters with the RAM, and the runs are still alike.
TEST(TickWait, ResetsInTheWaitsAreTheReferenceRun) {
  Case c;
  c.params = {0, 322, KeepCounter, 1, 41, 15, 3};
  c.resets = {{false, 0}, {false, 0}};
  c.reset_at = {board::us(2500), board::us(5333)};
  const Outcome fast = run(c, emu::Execution::Fast);
  const Outcome reference = run(c, emu::Execution::Reference);
  expect_same(fast, reference);
  EXPECT_EQ(reference.counters.resets[static_cast<std::size_t>(board::ResetKind::Pin)], 2u);
  EXPECT_GT(fast.stats.skipped_ticks, 0u);

  c.resets.push_back({true, board::us(200)});
  c.reset_at.push_back(board::ms(8));
  expect_same(run(c, emu::Execution::Fast), run(c, emu::Execution::Reference));
}

}  // namespace
