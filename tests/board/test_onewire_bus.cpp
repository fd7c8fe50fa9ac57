/*
 * Drives a simulated 1-Wire line through its parties and checks the level, the edges reported and
 * the count of resets and slots. A Scheduler supplies the time: a test advances it, then pulls or
 * releases the line as the master, a device or a fault. The bus passes each change of level to its
 * attached devices and to the level observer, and both record it as an Edge for comparison with an
 * expected list. One fixture has a line that rises at once, the other a line that needs 5 µs,
 * where a rising edge appears only after the scheduler has passed it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "board/onewire/bus.h"
#include "board/scheduler.h"
#include "board/script/scenario.h"

namespace board {
namespace {

struct Edge {
  Ticks at;
  bool high;
  bool operator==(const Edge&) const = default;
};

// Records what the line tells it; pulls the line when told to.
class RecordingDevice : public OneWireDevice {
 public:
  // Attached for its whole life, so the bus must outlive the device; the fixtures declare the bus
  // first for this reason.
  explicit RecordingDevice(OneWireBus& bus) : bus_(bus) { bus_.attach(*this); }
  ~RecordingDevice() { bus_.detach(*this); }
  void on_line(Ticks at, bool high) override { edges.push_back({at, high}); }
  bool sending() const override { return false; }
  // The bus learns only that some device pulls, not which one, so the tests pair each release with
  // a pull of the same device.
  void pull(bool low) { bus_.pull(Party::Device, low); }
  std::vector<Edge> edges;

 private:
  OneWireBus& bus_;
};

class OneWireBusTest : public ::testing::Test {
 protected:
  OneWireBusTest() {
    bus.on_level_change([this](Ticks at, bool high) { observed.push_back({at, high}); });
  }
  void at(Ticks t) { scheduler.advance_to(t); }

  // Order matters: the bus refers to the scheduler and the devices to the bus, and destruction in
  // reverse lets the devices detach from a bus that still exists.
  Scheduler scheduler;
  OneWireBus bus{scheduler};
  RecordingDevice a{bus}, b{bus};
  std::vector<Edge> observed;
};

TEST_F(OneWireBusTest, LineIsTheWiredAndOfEveryParty) {
  // The four bits of the counter choose who pulls, which covers all 16 combinations: 5 is the
  // master and device b. The line must be high again before the next round.
  for (int pulls = 0; pulls < 16; ++pulls) {
    const bool master = pulls & 1, dev_a = pulls & 2, dev_b = pulls & 4, fault = pulls & 8;
    bus.master_drive(master);
    if (dev_a) a.pull(true);
    if (dev_b) b.pull(true);
    if (fault) bus.pull(Party::Fault, true);
    EXPECT_EQ(bus.level(), !(master || dev_a || dev_b || fault)) << pulls;
    EXPECT_EQ(bus.electrical_level(), bus.level());
    bus.master_drive(false);
    if (dev_a) a.pull(false);
    if (dev_b) b.pull(false);
    if (fault) bus.pull(Party::Fault, false);
    ASSERT_TRUE(bus.level());
  }
}

TEST_F(OneWireBusTest, DevicesAndObserversHearEachChangeOnceWithItsTime) {
  at(us(10));
  bus.master_drive(true);
  at(us(12));
  a.pull(true);  // already low: no edge
  // A repeated drive by the master is not a second pull: the one release at 16 µs ends it, and the
  // line then waits for device a alone.
  bus.master_drive(true);
  at(us(16));
  bus.master_drive(false);  // a still holds it
  at(us(40));
  a.pull(false);
  at(us(50));
  b.pull(true);
  b.pull(false);
  // Two edges at the same tick, at 50 µs, are both reported and in order.
  const std::vector<Edge> expected{{us(10), false}, {us(40), true}, {us(50), false}, {us(50), true}};
  EXPECT_EQ(a.edges, expected);
  EXPECT_EQ(b.edges, expected);
  EXPECT_EQ(observed, expected);
}

// The limit is 480 µs inclusive: one tick less is still a slot, and a low counts as one or the
// other, never both.
TEST_F(OneWireBusTest, MasterLowsCountAsResetsFromTheResetLengthOnSlotsBelow) {
  const struct {
    Ticks low;
    std::uint64_t resets, slots;
  } cases[] = {
      {us(1), 0, 1}, {us(60), 0, 1}, {us(480) - 1, 0, 1}, {us(480), 1, 0}, {ms(5), 1, 0},
  };
  for (const auto& c : cases) {
    const std::uint64_t resets = bus.resets(), slots = bus.slots();
    bus.master_drive(true);
    at(scheduler.now() + c.low);
    bus.master_drive(false);
    at(scheduler.now() + us(100));
    EXPECT_EQ(bus.resets() - resets, c.resets) << c.low;
    EXPECT_EQ(bus.slots() - slots, c.slots) << c.low;
  }
  // Devices pulling (a presence pulse) are neither.
  a.pull(true);
  at(scheduler.now() + us(120));
  a.pull(false);
  // The table's lows give these totals, 2 and 3; the device's 120 µs added nothing.
  EXPECT_EQ(bus.resets(), 2u);
  EXPECT_EQ(bus.slots(), 3u);
}

// 4.7 kΩ and 1 nF: R·C·ln(3.3 / 1.1) = 5.16 µs from release to the 2.2 V threshold.
TEST(LineRise, TimeFromPullUpAndCapacitance) {
  EXPECT_EQ(line_rise_time(4700, 1e-9),
            static_cast<Ticks>(std::llround(4.7e-6 * std::log(3.0) * kTicksPerSecond)));
  // Without capacitance the line rises at once. A pull-up of zero, a negative capacitance and a
  // NaN are refused.
  EXPECT_EQ(line_rise_time(4700, 0), 0u);
  EXPECT_THROW(line_rise_time(0, 1e-9), ScenarioError);
  EXPECT_THROW(line_rise_time(4700, -1e-12), ScenarioError);
  EXPECT_THROW(line_rise_time(std::nan(""), 1e-9), ScenarioError);
}

class SlowLine : public ::testing::Test {
 protected:
  SlowLine() {
    bus.on_level_change([this](Ticks at, bool high) { observed.push_back({at, high}); });
  }
  static constexpr Ticks kRise = us(5);
  Scheduler scheduler;
  OneWireBus bus{scheduler, kRise};
  RecordingDevice device{bus};
  std::vector<Edge> observed;
};

TEST_F(SlowLine, ReleasedLineCountsAsHighAfterItsRiseForEveryone) {
  bus.master_drive(true);
  scheduler.advance_to(us(10));
  bus.master_drive(false);
  EXPECT_FALSE(bus.level());
  scheduler.advance_to(us(10) + kRise - 1);
  EXPECT_FALSE(bus.level());
  scheduler.advance_to(us(10) + kRise);
  EXPECT_TRUE(bus.level());
  const std::vector<Edge> edges{{0, false}, {us(10) + kRise, true}};
  EXPECT_EQ(observed, edges);
  EXPECT_EQ(device.edges, edges);
}

TEST_F(SlowLine, APullBeforeTheLineHasRisenMakesNoEdge) {
  bus.master_drive(true);
  scheduler.advance_to(us(10));
  bus.master_drive(false);
  // The release at 10 µs would have brought an edge at 15 µs. The pull at 13 µs has to cancel it,
  // and the rise starts afresh from the release at 20 µs, giving 25 µs.
  scheduler.advance_to(us(13));
  device.pull(true);  // the line never reached the threshold
  scheduler.advance_to(us(20));
  device.pull(false);
  scheduler.advance_to(us(30));
  EXPECT_EQ(observed, (std::vector<Edge>{{0, false}, {us(20) + kRise, true}}));
}

TEST_F(SlowLine, TheStrongPullUpRaisesTheLineAtOnce) {
  bus.master_drive(true);
  scheduler.advance_to(us(10));
  bus.master_drive(false);
  // The edge comes at 10 µs without the scheduler moving; the resistor alone would have needed
  // until 15 µs.
  bus.master_drive_high(true);
  EXPECT_TRUE(bus.level());
  EXPECT_TRUE(bus.strong_pullup());
  EXPECT_EQ(observed, (std::vector<Edge>{{0, false}, {us(10), true}}));
}

}  // namespace
}  // namespace board
