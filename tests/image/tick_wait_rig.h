// The tick wait's fixture (fixtures/ticks.S) run in tests: a case's parameters and serial bytes, a run
// on the fast or the reference engine (or with a wait skipper of the test's), and what both engines must
// leave alike.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "board/script/script.h"
#include "emu/core.h"

namespace tick_wait_rig {

// Where the fixture reads its parameters (see fixtures/ticks.S).
enum Param : std::size_t {
  kPsc,
  kArr,
  kHandler,
  kLoop,
  kFirstBound,
  kBoundStep,
  kWaits,
  kTim6Arr,
  kMaskedWait,
  kFlashAcr,
  kLaterArr,
  kLaterPsc,
  kParams
};

// The TIM7 handler's shapes (PARAMS+8).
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

struct Case {
  std::array<std::uint32_t, kParams> params{};
  std::vector<std::pair<board::Ticks, std::string>> bytes;  // after a pause, sent on USART3
  bool observe_accesses = false;                            // through CoreOptions::on_board_access, counted
  board::Ticks quiet = 0;  // the period of an event on the board that changes nothing (0: none)
  std::vector<board::step::Reset> resets;  // at the times in reset_at, each
  std::vector<board::Ticks> reset_at;
  std::uint32_t handler() const { return params[kHandler]; }
};

struct Outcome {
  emu::RunResult result;
  emu::CoreStats stats;
  std::array<std::uint32_t, emu::kRegisterCount> registers{};
  std::vector<std::uint8_t> ram;
  board::Ticks now = 0;
  board::Counters counters;
  std::vector<emu::BoardAccess> accesses;  // observed
};

inline constexpr board::Ticks kRunFor = board::ms(12);

// The fixture run for kRunFor of virtual time with `options`.
Outcome run(const Case& c, emu::CoreOptions options);
Outcome run(const Case& c, emu::Execution execution);

// Both engines' runs leave the same of everything: the stop, every register, all of RAM, the board's
// time and counters, the core's counters both engines count, the board accesses observed.
void expect_same(const Outcome& fast, const Outcome& reference);
// Whether anything expect_same compares differs.
bool differs(const Outcome& a, const Outcome& b);

}  // namespace tick_wait_rig
