// GPIO ports: pin levels from the mode, output type, output latch and pulls; BSRR; and PD3 on the
// 1-Wire line.
#include <gtest/gtest.h>

#include "board_rig.h"

namespace board::testing {
namespace {

using board::testing::PrintTo;

using namespace gpio;

constexpr std::uint32_t kPortC = gpio_base('C'), kPortD = gpio_base('D');

// Each test gets its own fixture object and so its own rig, so no register value or bus state
// carries over from one case to the next. The parameterised suites below add only their case type
// to this.
class GpioTest : public ::testing::Test {
 protected:
  // Bits 0 to 3 clock ports A to D, which covers the two ports used here. The rig member is built
  // before this body runs.
  GpioTest() { rig.enable(rcc::kAhb1enr, 0xF); }

  // Pin `pin` of the port at `base`: mode, output type, pull, output latch.
  void configure(std::uint32_t base, unsigned pin, unsigned mode, bool open_drain, unsigned pull, bool odr) {
    // The mode and pull registers hold two bits per pin, the output type register one. Pin 3 gives
    // a shift of 6, so the mask 3u << 6 clears 0xC0 and leaves the other pins as they were.
    const unsigned two = 2 * pin;
    rig.write(base + kModer, (rig.read(base + kModer) & ~(3u << two)) | (mode << two));
    rig.write(base + kOtyper, (rig.read(base + kOtyper) & ~(1u << pin)) | (unsigned{open_drain} << pin));
    rig.write(base + kPupdr, (rig.read(base + kPupdr) & ~(3u << two)) | (pull << two));
    // A half-word write to 0x18 sets the latch bit, one to 0x1A clears it, and the other pins keep
    // theirs without a read-modify-write. The latch comes last, so a pin just made an output first
    // drives whatever the latch held before.
    rig.write(base + (odr ? 0x18 : 0x1A), 1u << pin, 2);
  }
  bool idr(std::uint32_t base, unsigned pin) { return (rig.read(base + kIdr) >> pin) & 1u; }

  static Scenario instant_rise() {
    Scenario scenario;
    // Without capacitance the line is high as soon as the last party lets go. The tests read the
    // level straight after a write, without waiting out a rise time.
    scenario.bus_capacitance_farads = 0;
    return scenario;
  }
  Rig rig{instant_rise()};
};

struct OneWirePinCase {
  const char* name;
  unsigned mode;
  bool open_drain;
  bool odr;
  // Expected result: whether the pin holds the 1-Wire line low.
  bool pulls_low;
};

class OneWirePin : public GpioTest, public ::testing::WithParamInterface<OneWirePinCase> {};

TEST_P(OneWirePin, PullsTheLineLowExactlyWhenAnOutputDrivesZero) {
  const OneWirePinCase& c = GetParam();
  configure(kPortD, 3, c.mode, c.open_drain, 1, c.odr);
  OneWireBus& bus = rig.parts.onewire.bus();
  EXPECT_EQ(bus.level(), !c.pulls_low);
  // The input register follows the line except in analog mode, where it reads 0 although the line
  // is high.
  EXPECT_EQ(idr(kPortD, 3), c.mode != kAnalog && !c.pulls_low);
}

// The input, alternate and analog rows leave the latch at 0, so they fail if the latch reaches the
// line in a mode other than output. The empty first argument means the suite names get no prefix.
INSTANTIATE_TEST_SUITE_P(, OneWirePin,
                         ::testing::Values(OneWirePinCase{"open_drain_0", kOutput, true, false, true},
                                           OneWirePinCase{"open_drain_1", kOutput, true, true, false},
                                           OneWirePinCase{"push_pull_0", kOutput, false, false, true},
                                           OneWirePinCase{"push_pull_1", kOutput, false, true, false},
                                           OneWirePinCase{"input", kInput, true, false, false},
                                           OneWirePinCase{"alternate", kAlternate, true, false, false},
                                           OneWirePinCase{"analog", kAnalog, true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpioTest, OneWireInputReadsTheRealLineWhileReleasedOrDriving) {
  configure(kPortD, 3, kOutput, true, 1, true);
  OneWireBus& bus = rig.parts.onewire.bus();
  // The line is low while either party pulls it, so the device's pull shows through a pin whose
  // open-drain output is released.
  bus.pull(Party::Device, true);
  EXPECT_FALSE(idr(kPortD, 3)) << "a device holds the released line low";
  bus.pull(Party::Device, false);
  EXPECT_TRUE(idr(kPortD, 3));
  rig.write(kPortD + 0x1A, 1u << 3, 2);
  EXPECT_FALSE(idr(kPortD, 3));
  rig.write(kPortD + 0x18, 1u << 3, 2);
  EXPECT_TRUE(idr(kPortD, 3));
}

struct BsrrCase {
  const char* name;
  std::uint32_t offset;
  std::uint32_t value;
  unsigned size;
  std::uint32_t odr_after;  // from ODR 0x00F0
};

class Bsrr : public GpioTest, public ::testing::WithParamInterface<BsrrCase> {};

TEST_P(Bsrr, HalvesSetAndClearOnlyTheNamedPins) {
  const BsrrCase& c = GetParam();
  rig.write(kPortC + kOdr, 0x00F0);
  rig.write(kPortC + c.offset, c.value, c.size);
  EXPECT_EQ(rig.read(kPortC + kOdr), c.odr_after);
  EXPECT_EQ(rig.read(kPortC + kBsrr), 0u) << "write-only";
}

// From 0x00F0, word_both clears pins 4 and 5 and sets pin 0, giving 0x00C1. In set_wins both
// halves name pin 0 and it ends up set. The single byte 0x80 at 0x1A covers reset bits 0 to 7, so
// it clears pin 7 and leaves 0x0070.
INSTANTIATE_TEST_SUITE_P(, Bsrr,
                         ::testing::Values(BsrrCase{"set_half", 0x18, 0x0003, 2, 0x00F3},
                                           BsrrCase{"reset_half", 0x1A, 0x0030, 2, 0x00C0},
                                           BsrrCase{"word_both", 0x18, 0x00300001, 4, 0x00C1},
                                           BsrrCase{"set_wins", 0x18, 0x00010001, 4, 0x00F1},
                                           BsrrCase{"byte_of_reset_half", 0x1A, 0x80, 1, 0x0070}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LevelCase {
  const char* name;
  unsigned mode;
  bool open_drain;
  unsigned pull;
  bool odr;
  bool level;
};

class PinLevel : public GpioTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(PinLevel, UnconnectedPinReadsItsOutputOrItsPull) {
  const LevelCase& c = GetParam();
  configure(kPortC, 5, c.mode, c.open_drain, c.pull, c.odr);
  EXPECT_EQ(idr(kPortC, 5), c.level);
}

// Input rows set the latch opposite to the expected level, and push-pull rows set the pull against
// the output, so a level taken from the wrong source fails. With neither drive nor pull, the pin
// is expected to read 0.
INSTANTIATE_TEST_SUITE_P(, PinLevel,
                         ::testing::Values(LevelCase{"input_floating", kInput, false, 0, true, false},
                                           LevelCase{"input_pull_up", kInput, false, 1, false, true},
                                           LevelCase{"input_pull_down", kInput, false, 2, true, false},
                                           LevelCase{"push_pull_1", kOutput, false, 2, true, true},
                                           LevelCase{"push_pull_0", kOutput, false, 1, false, false},
                                           LevelCase{"open_drain_1_pull_up", kOutput, true, 1, true, true},
                                           LevelCase{"open_drain_1_floating", kOutput, true, 0, true, false},
                                           LevelCase{"open_drain_0_pull_up", kOutput, true, 1, false, false},
                                           LevelCase{"alternate_without_peripheral", kAlternate, false, 1,
                                                     false, true},
                                           LevelCase{"analog", kAnalog, false, 1, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpioTest, RegistersKeepWhatIsWritten) {
  struct Written {
    std::uint32_t offset, value, read_back;
  };
  // The output type and data registers keep 16 bits, the lock register 17. The alternate function
  // rows follow the lock row, so they also require that a single lock write does not freeze them.
  const Written table[] = {
      {kModer, 0x12345678, 0x12345678}, {kOtyper, 0xFFFFFFFF, 0xFFFF},   {kOspeedr, 0xA5A5A5A5, 0xA5A5A5A5},
      {kPupdr, 0x11111111, 0x11111111}, {kOdr, 0xFFFF1234, 0x1234},      {kLckr, 0xFFFFFFFF, 0x1FFFF},
      {kAfrl, 0x87654321, 0x87654321},  {kAfrh, 0x00007700, 0x00007700},
  };
  for (const Written& w : table) {
    rig.write(kPortC + w.offset, w.value);
    EXPECT_EQ(rig.read(kPortC + w.offset), w.read_back) << std::hex << w.offset;
  }
  // Sampled after the loop, because the mode, pull and latch values written there decide the
  // levels. Writing the complement would change every bit if the write took effect.
  const std::uint32_t idr_before = rig.read(kPortC + kIdr);
  rig.write(kPortC + kIdr, ~idr_before);
  EXPECT_EQ(rig.read(kPortC + kIdr), idr_before) << "IDR is read-only";
}

}  // namespace
}  // namespace board::testing
