// The image's 1-Wire waveform pinned in virtual time: every phase of the start-up reset, the pause and the
// first whole reading, each against its nominal wait, and the USART3 bit time. The master's side of the
// waveform is what PD3 does (its BSRR writes drive and release the line; the line's falls follow them at
// once) and when the firmware samples it (its IDR reads).
//
// Each phase lasts its nominal wait plus what the code around the wait costs. Those costs depend on the
// emulated core's cycle model and live here, in one table; the tolerance is small enough that a wait of
// the 1-Wire driver changed by 1 µs, or a slot or step out of order, fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "board/chip/gpio.h"
#include "board/parts.h"
#include "tests/image/support.h"

namespace {

using image_test::ImageRun;

// ---- what the code around each wait adds, in µs (re-tune with the core's cycle model) -------------
// Measured on the emulated core under its Cortex-M4 cycle model (assumed timing, flash accelerator on);
// each phase varied by at most 0.15 µs around these.
struct Overheads {
  double pulse_low = 0.25;        // fall -> release: the low wait of a slot or of the reset
  double read_sample = 0.29;      // release -> sample in a read slot
  double write_to_slot = 0.50;    // release -> the next slot's fall, beyond a write slot's trailing wait
  double read_to_slot = 0.54;     // sample -> the next slot's fall, beyond a read slot's recovery wait
  double reset_to_slot = 0.64;    // level sample -> the first slot's fall, beyond the reset's recovery wait
  double slot_to_reset = 0.80;    // beyond a slot's trailing wait and the reset's idle wait
  double watch_start = 0.65;      // release -> the presence watch's first look, beyond 20 µs
  double watch_length = -0.77;    // first -> last look of the watch, against its 300 µs
  double level_sample = 1.03;     // last look -> the level sample, beyond 50 µs
  double settle_sample = 0.62;    // a poll slot's sample -> its settle check, beyond recovery and settle
  double settle_to_slot = 0.26;   // settle check -> the next slot's fall
  double settle_to_reset = 0.73;  // settle check -> the next reset's fall, beyond the reset's idle wait
  double check_scratchpad = 8.8;  // the checks of the scratchpad read before marking, before its reset
  double pause_cycles = 7;        // core cycles per pass of the pause loop
  double pause_rest = 4.46;       // start-up reset -> first reading's reset, beyond the waits and the pause
};
constexpr Overheads kOverheads;
constexpr double kTolerance = 0.5;  // µs: a 1 µs change of any wait stays outside it

// The driver's waits, in µs.
constexpr double kResetIdle = 100, kResetLow = 560, kPresenceWait = 20, kPresenceWindow = 300,
                 kLevelWait = 50, kResetRecovery = 120;
constexpr double kWrite0Low = 80, kWrite0Recovery = 10, kWrite1Low = 5, kWrite1Recovery = 80;
constexpr double kReadLow = 2, kReadSample = 9, kReadRecovery = 60;
constexpr double kPollSettle = 10;       // after a poll slot, before the line is looked at again
constexpr double kPausePasses = 500001;  // Delay(500000) counts down through zero
constexpr double kCoreMHz = 168;

constexpr std::uint32_t kGpiodIdr = 0x40020C10, kGpiodBsrrl = 0x40020C18, kGpiodBsrrh = 0x40020C1A;
constexpr std::uint32_t kLineBit = 1u << 3;

double to_us(board::Ticks t) { return static_cast<double>(t) / static_cast<double>(board::kTicksPerUs); }

// What the master does on PD3, in order.
struct Action {
  enum Kind : std::uint8_t { Fall, Release, Sample, Watch } kind;
  double at;    // µs; for a watch its first look
  double last;  // for a watch its last look
  bool high;    // a sample's level
};

// Reads of IDR less than 2 µs apart belong to one presence watch.
std::vector<Action> master_actions(const std::vector<emu::BoardAccess>& accesses) {
  std::vector<Action> actions;
  for (const emu::BoardAccess& a : accesses) {
    const double at = to_us(a.at);
    if (a.write && a.address == kGpiodBsrrh && (a.value & kLineBit) != 0) {
      actions.push_back({Action::Fall, at, at, false});
    } else if (a.write && a.address == kGpiodBsrrl && (a.value & kLineBit) != 0) {
      actions.push_back({Action::Release, at, at, true});
    } else if (!a.write && a.address == kGpiodIdr) {
      const bool high = (a.value & kLineBit) != 0;
      Action* last = actions.empty() ? nullptr : &actions.back();
      if (last != nullptr && (last->kind == Action::Sample || last->kind == Action::Watch) &&
          at - last->last < 2) {
        last->kind = Action::Watch;
        last->last = at;
      } else {
        actions.push_back({Action::Sample, at, at, high});
      }
    }
  }
  return actions;
}

// Walks the master's actions step by step, checking each phase against its wait and overhead.
class Wire {
 public:
  explicit Wire(std::vector<Action> actions) : actions_(std::move(actions)) {}

  // The start-up reset: its idle time includes the set-up and is not pinned.
  void first_reset() {
    SCOPED_TRACE("the start-up reset");
    reset_body(next(Action::Fall, "the reset's fall"));
  }

  void reset(const char* what, double extra = 0, double extra_overhead = 0) {
    SCOPED_TRACE(what);
    const double before = last_at();
    const Action& fall = next(Action::Fall, "the reset's fall");
    phase(std::string("idle after a ") + step_name(), fall.at - before, trailing_ + extra + kResetIdle,
          into_reset() + extra_overhead);
    reset_body(fall);
  }

  void reset_body(const Action& fall) {
    const Action& release = next(Action::Release, "the reset's release");
    phase("reset low", release.at - fall.at, kResetLow, kOverheads.pulse_low);
    const Action& watch = next(Action::Watch, "the presence watch");
    phase("release to the watch", watch.at - release.at, kPresenceWait, kOverheads.watch_start);
    phase("presence watch", watch.last - watch.at, kPresenceWindow, kOverheads.watch_length);
    const Action& level = next(Action::Sample, "the level sample");
    phase("watch to the level sample", level.at - watch.last, kLevelWait, kOverheads.level_sample);
    trailing_ = kResetRecovery;
    step_ = Step::Reset;
  }

  void write_byte(std::uint8_t value, const char* what) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE(std::string(what) + " bit " + std::to_string(bit));
      const bool one = (value >> bit) & 1;
      const Action& fall = slot_fall();
      const Action& release = next(Action::Release, "a write slot's release");
      phase(one ? "write-1 low" : "write-0 low", release.at - fall.at, one ? kWrite1Low : kWrite0Low,
            kOverheads.pulse_low);
      trailing_ = one ? kWrite1Recovery : kWrite0Recovery;
      step_ = Step::Write;
    }
  }

  bool read_bit(const char* what) {
    SCOPED_TRACE(what);
    const Action& fall = slot_fall();
    const Action& release = next(Action::Release, "a read slot's release");
    phase("read low", release.at - fall.at, kReadLow, kOverheads.pulse_low);
    const Action& sample = next(Action::Sample, "a read slot's sample");
    phase("release to the sample", sample.at - release.at, kReadSample, kOverheads.read_sample);
    trailing_ = kReadRecovery;
    step_ = Step::Read;
    return sample.high;
  }

  // A completion poll slot: a read slot, then a look at the line once the slot is over.
  bool poll_bit() {
    const bool bit = read_bit("completion poll");
    const double sample_at = last_at();
    const Action& settle = next(Action::Sample, "the poll's settle check");
    SCOPED_TRACE("completion poll");
    phase("sample to the settle check", settle.at - sample_at, kReadRecovery + kPollSettle,
          kOverheads.settle_sample);
    trailing_ = 0;
    step_ = Step::Settle;
    return bit;
  }

  std::uint8_t read_byte(const char* what) {
    std::uint8_t value = 0;
    for (int bit = 0; bit < 8; ++bit) value |= static_cast<std::uint8_t>(read_bit(what) << bit);
    return value;
  }

  // The pause between the start-up reset and the first reading's reset.
  void pause_then_reset() {
    const double pause = kPausePasses * kOverheads.pause_cycles / kCoreMHz;
    reset("the first reading's reset", pause, kOverheads.pause_rest);
  }

  double last_at() const { return cursor_ == 0 ? 0 : actions_[cursor_ - 1].last; }
  bool failed() const { return failed_; }

 private:
  const Action& next(Action::Kind kind, const char* what) {
    static const Action kNone{Action::Fall, 0, 0, false};
    if (failed_) return kNone;
    if (cursor_ >= actions_.size() || actions_[cursor_].kind != kind) {
      ADD_FAILURE() << "expected " << what << " after " << last_at() << " µs, found "
                    << (cursor_ < actions_.size() ? kind_name(actions_[cursor_].kind) : "nothing");
      failed_ = true;
      return kNone;
    }
    return actions_[cursor_++];
  }

  // A slot's fall, after the previous step's trailing wait.
  const Action& slot_fall() {
    const double before = last_at();
    const Action& fall = next(Action::Fall, "a slot's fall");
    phase(std::string("from a ") + step_name() + " to a slot", fall.at - before, trailing_, into_slot());
    return fall;
  }

  double into_slot() const {
    return step_ == Step::Reset    ? kOverheads.reset_to_slot
           : step_ == Step::Write  ? kOverheads.write_to_slot
           : step_ == Step::Settle ? kOverheads.settle_to_slot
                                   : kOverheads.read_to_slot;
  }
  // The only reset that follows a reset comes after the pause, whose overhead pause_rest covers all.
  double into_reset() const {
    return step_ == Step::Reset    ? 0
           : step_ == Step::Settle ? kOverheads.settle_to_reset
                                   : kOverheads.slot_to_reset;
  }
  const char* step_name() const {
    return step_ == Step::Reset    ? "reset"
           : step_ == Step::Write  ? "write slot"
           : step_ == Step::Settle ? "poll's settle check"
                                   : "read slot";
  }

  void phase(const std::string& what, double measured, double nominal, double overhead) {
    if (failed_) return;
    EXPECT_NEAR(measured, nominal + overhead, kTolerance) << what << " (nominal " << nominal << " µs)";
    if (std::abs(measured - nominal - overhead) > kTolerance) failed_ = true;
  }

  static const char* kind_name(Action::Kind kind) {
    switch (kind) {
      case Action::Fall: return "a fall";
      case Action::Release: return "a release";
      case Action::Sample: return "a sample";
      case Action::Watch: return "a presence watch";
    }
    return "?";
  }

  std::vector<Action> actions_;
  enum class Step : std::uint8_t { Reset, Write, Read, Settle };
  std::size_t cursor_ = 0;
  double trailing_ = 0;
  Step step_ = Step::Reset;
  bool failed_ = false;
};

board::Scenario one_sensor() {
  board::Scenario scenario = image_test::with_sensors({image_test::ds1822()});
  return scenario;
}

TEST(ImageWire, StartUpResetPauseAndAWholeReadingKeepTheirWaits) {
  REQUIRE_IMAGE();
  std::vector<emu::BoardAccess> accesses;
  emu::CoreOptions options;
  options.on_board_access = [&](const emu::BoardAccess& a) {
    if (a.address >= kGpiodIdr && a.address < kGpiodBsrrh + 2) accesses.push_back(a);
  };
  ImageRun run(one_sensor(), options);
  std::vector<board::Ticks> line_falls;
  run.board.parts().onewire.bus().on_level_change([&](board::Ticks at, bool high) {
    if (!high) line_falls.push_back(at);
  });
  ASSERT_EQ(run.run_lines(1, board::seconds(1)).stop, emu::Stop::Board);
  ASSERT_EQ(run.lines(), std::vector<std::string>{"21.500"});
  for (const emu::BoardAccess& a : accesses) {
    if (!a.write || a.address != kGpiodBsrrh) continue;
    EXPECT_TRUE(std::binary_search(line_falls.begin(), line_falls.end(), a.at)) << "the line falls with PD3";
  }

  std::vector<Action> actions = master_actions(accesses);
  ASSERT_FALSE(actions.empty());
  ASSERT_EQ(actions.front().kind, Action::Release) << "set-up releases the line before the pin drives";
  actions.erase(actions.begin());

  // The first reading marks the sensor's scratchpad (it reads it, then writes its alarm limits and
  // configuration), converts, polls, and reads the scratchpad twice.
  Wire wire(actions);
  const board::RomCode rom = board::parse_rom_code(image_test::kRomCode);
  auto select = [&](const char* reset, double extra_overhead = 0) {
    wire.reset(reset, 0, extra_overhead);
    wire.write_byte(0x55, "Match ROM");
    for (const std::uint8_t byte : rom) wire.write_byte(byte, "ROM byte");
  };
  auto read_scratchpad = [&] {
    wire.write_byte(0xBE, "Read Scratchpad");
    board::Scratchpad read{};
    for (std::uint8_t& byte : read) byte = wire.read_byte("scratchpad byte");
    return read;
  };
  const std::array<std::uint8_t, 3> eeprom = run.board.parts().onewire.sensor(0).eeprom();
  wire.first_reset();
  wire.pause_then_reset();
  wire.write_byte(0x55, "Match ROM");
  for (const std::uint8_t byte : rom) wire.write_byte(byte, "ROM byte");
  const board::Scratchpad before = read_scratchpad();
  EXPECT_EQ(before[2], eeprom[0]) << "TH as the EEPROM holds it";
  select("the reset before marking", kOverheads.check_scratchpad);
  wire.write_byte(0x4E, "Write Scratchpad");
  for (const std::uint8_t byte : {0x7E, 0x80, 0x7F}) wire.write_byte(byte, "the mark");
  select("the reset before the conversion");
  wire.write_byte(0x44, "Convert T");
  unsigned polls = 1;
  while (!wire.poll_bit() && !wire.failed()) ++polls;
  EXPECT_TRUE(wire.poll_bit()) << "done twice in a row";
  EXPECT_GT(polls, 73u) << "the conversion takes some slots";
  select("the reset after the conversion");
  const board::Scratchpad first = read_scratchpad();
  select("the reset before the second read");
  const board::Scratchpad second = read_scratchpad();
  EXPECT_EQ(first, run.board.parts().onewire.sensor(0).scratchpad());
  EXPECT_EQ(second, first);
  wire.reset("the closing reset");
}

// 42 MHz / (8 x 45 5/8): 365 APB1 clocks per bit. Every edge on TX comes a whole number of bits after
// the frame's start edge.
TEST(ImageWire, Usart3SendsItsBitsAt115068Baud) {
  REQUIRE_IMAGE();
  ImageRun run(one_sensor());
  std::vector<board::Ticks> edges;
  board::Board::Parts& parts = run.board.parts();
  parts.port('C').watch(10, board::GpioPort::Watch::Level,
                        [&](bool) { edges.push_back(parts.scheduler.now()); });
  ASSERT_EQ(run.run_lines(1, board::seconds(1)).stop, emu::Stop::Board);
  ASSERT_GE(edges.size(), 20u);
  constexpr board::Ticks kBit = 365 * (board::kTicksPerSecond / 42'000'000);
  board::Ticks shortest = board::kNever;
  for (std::size_t i = 1; i < edges.size(); ++i) {
    const board::Ticks gap = edges[i] - edges[i - 1];
    if (gap < 10 * kBit) {
      EXPECT_EQ(gap % kBit, 0u) << "edge " << i;
    }
    shortest = std::min(shortest, gap);
  }
  EXPECT_EQ(shortest, kBit);
}

}  // namespace
