// Resets of the chip on the board: every register back to its reset value, RCC_CSR's reset flags as each
// kind of reset leaves them, the core held for the reset pulse (a power cycle's time off first), and what
// lies outside the chip going on: the sensors, the line, time.
#include <gtest/gtest.h>

#include <optional>

#include "board/chip/reset.h"
#include "board_rig.h"
#include "scripted_master.h"

namespace board::testing {
namespace {

using board::testing::PrintTo;

// Base addresses for the offsets in the table below: kNvic is ISER0, so kNvic + 0x104 is ISPR1,
// and kScb + 0x0C is AIRCR.
constexpr std::uint32_t kNvic = kSystem + 0x100, kSysTick = kSystem + 0x10, kScb = kSystem + 0xD00;
constexpr std::uint32_t kAircrKey = 0x05FA0000;

// A register, what the test writes to it (none: the clock set-up has changed it already) and what a
// reset of any kind leaves in it. Every block is clocked again before the values are read back.
struct RegisterCase {
  const char* name;
  std::uint32_t address;
  // An empty optional means no write at all, which differs from writing 0: the USART3_SR row does
  // write 0, to clear TC.
  std::optional<std::uint32_t> written;
  // Has to differ from what the register reads after the write, or the check before the reset
  // fails.
  std::uint32_t after_reset;
};

// clang-format off
constexpr RegisterCase kRegisters[] = {
    {"RCC_CR",        kRcc + rcc::kCr,      std::nullopt, 0x00000083},  // HSION, HSIRDY, HSITRIM 16
    {"RCC_PLLCFGR",   kRcc + rcc::kPllcfgr, std::nullopt, 0x24003010},
    {"RCC_CFGR",      kRcc + rcc::kCfgr,    std::nullopt, 0x00000000},
    {"RCC_CIR",       kRcc + rcc::kCir,     0x00003F00,   0x00000000},
    {"RCC_APB1RSTR",  kRcc + 0x20,          0x00000020,   0x00000000},
    {"PWR_CR",        kPwr,                 0x00004001,   0x00004000},
    {"FLASH_ACR",     kFlash,               0x00000705,   0x00000000},
    {"GPIOA_MODER",   gpio_base('A') + 0x00, 0x00000055,  0xA8000000},
    {"GPIOA_OSPEEDR", gpio_base('A') + 0x08, 0x00000003,  0x0C000000},
    {"GPIOA_PUPDR",   gpio_base('A') + 0x0C, 0x00000001,  0x64000000},
    {"GPIOB_MODER",   gpio_base('B') + 0x00, 0x00000001,  0x00000280},
    {"GPIOC_AFRH",    gpio_base('C') + 0x24, 0x00007700,  0x00000000},
    {"GPIOD_MODER",   gpio_base('D') + 0x00, 0x00000040,  0x00000000},
    {"GPIOD_OTYPER",  gpio_base('D') + 0x04, 0x00000008,  0x00000000},
    {"GPIOD_PUPDR",   gpio_base('D') + 0x0C, 0x00000040,  0x00000000},
    {"GPIOD_ODR",     gpio_base('D') + 0x14, 0x00000008,  0x00000000},
    {"GPIOD_LCKR",    gpio_base('D') + 0x1C, 0x00000008,  0x00000000},
    {"TIM7_CR1",      kTim7 + 0x00,         0x00000081,   0x00000000},
    {"TIM7_DIER",     kTim7 + 0x0C,         0x00000001,   0x00000000},
    {"TIM7_PSC",      kTim7 + 0x28,         0x00000001,   0x00000000},
    {"TIM7_ARR",      kTim7 + 0x2C,         0x00000029,   0x0000FFFF},
    {"TIM6_CNT",      kTim6 + 0x24,         0x00001234,   0x00000000},
    {"USART3_BRR",    kUsart3 + 0x08,       0x000002D5,   0x00000000},
    {"USART3_CR1",    kUsart3 + 0x0C,       0x0000A02C,   0x00000000},
    {"USART3_CR2",    kUsart3 + 0x10,       0x00001000,   0x00000000},
    {"USART3_SR",     kUsart3 + 0x00,       0x00000000,   0x000000C0},  // TC cleared by the write
    {"USART1_CR3",    kUsart1 + 0x14,       0x00000001,   0x00000000},
    {"USART6_GTPR",   kUsart6 + 0x18,       0x00000101,   0x00000000},
    {"NVIC_ISER1",    kNvic + 0x04,         0x00800000,   0x00000000},  // TIM7
    {"NVIC_ISPR1",    kNvic + 0x104,        0x00800000,   0x00000000},
    {"NVIC_IPR13",    kNvic + 0x334,        0x0000F000,   0x00000000},
    {"SCB_VTOR",      kScb + 0x08,          std::nullopt, 0x00000000},
    {"SCB_AIRCR",     kScb + 0x0C,          kAircrKey | 0x500, 0xFA050000},
    {"SCB_CPACR",     kScb + 0x88,          0x00F00000,   0x00000000},
    {"SYST_CSR",      kSysTick + 0x00,      0x00000005,   0x00000000},
    {"SYST_RVR",      kSysTick + 0x04,      0x00001000,   0x00000000},
};
// clang-format on

// Every clock gate of the blocks the table reads, as the firmware would open them again.
void open_gates(Rig& rig) {
  // Needed twice in a test that reads the table: before the writes, and again after the reset,
  // which has closed these gates.
  rig.enable(rcc::kAhb1enr, 0xF);
  rig.enable(rcc::kApb1enr, (1u << 4) | (1u << 5) | (1u << 17) | (1u << 18) | (1u << 28));
  rig.enable(rcc::kApb2enr, (1u << 4) | (1u << 5));
}

// One way to cause a reset and the kind the board must then report. The causes are lambdas without
// captures, so they convert to plain function pointers and the table can be constexpr.
struct ResetWay {
  const char* name;
  ResetKind kind;
  void (*cause)(Rig& rig);
};
// The software reset goes through AIRCR's SYSRESETREQ, bit 2, as firmware would ask for it, while
// the other two call the board. The 3 ms without power are counted again in the test of the hold's
// length.
constexpr ResetWay kResetWays[] = {
    {"pin", ResetKind::Pin, [](Rig& rig) { rig.board.reset(ResetKind::Pin); }},
    {"sysresetreq", ResetKind::Software, [](Rig& rig) { rig.write(kScb + 0x0C, kAircrKey | 0x4); }},
    {"power_cycle", ResetKind::PowerOn, [](Rig& rig) { rig.board.reset(ResetKind::PowerOn, ms(3)); }},
};

// The chip let go after a reset: the board run through the hold and the core restarted, as a front end
// does.
void restart(Rig& rig) {
  // A failed ASSERT leaves only this helper, not the test that called it. The hold has to pass
  // before the core is reported as restarted, and that report is what empties pending_restart().
  ASSERT_TRUE(rig.board.pending_restart());
  rig.board.pass_reset_hold();
  EXPECT_FALSE(rig.board.held_in_reset());
  rig.board.core_restarted();
}

// Each test of this suite runs once for every entry of kResetWays.
class ResetRegisters : public ::testing::TestWithParam<ResetWay> {};

TEST_P(ResetRegisters, LeaveEveryRegisterAtItsResetValue) {
  Rig rig;
  // Beyond starting the clocks, this moves the registers without a written value, such as
  // RCC_CFGR, away from their reset values.
  ASSERT_TRUE(rig.start_clocks());
  open_gates(rig);
  for (const RegisterCase& c : kRegisters) {
    if (c.written) rig.write(c.address, *c.written);
  }
  // Proves that each register holds something else before the reset. Without this, a register that
  // the reset forgot, or a write that never arrived, could pass the comparison below.
  for (const RegisterCase& c : kRegisters)
    ASSERT_NE(rig.read(c.address), c.after_reset) << c.name << ": the write left the reset value";

  GetParam().cause(rig);
  restart(rig);
  EXPECT_EQ(rig.board.core_hz(), kHsiHz);
  // The gates are read before open_gates() changes them. AHB1ENR does not reset to 0: bit 20, the
  // CCM RAM clock, stays on.
  EXPECT_EQ(rig.read(kRcc + rcc::kAhb1enr), 0x00100000u);
  EXPECT_EQ(rig.read(kRcc + rcc::kApb1enr), 0u);
  EXPECT_EQ(rig.read(kRcc + rcc::kApb2enr), 0u);
  open_gates(rig);
  for (const RegisterCase& c : kRegisters) EXPECT_EQ(rig.read(c.address), c.after_reset) << c.name;
  // The table enabled and pended IRQ 55 through ISER1 and ISPR1, so a request that survived would
  // show up here.
  EXPECT_EQ(rig.board.pending_exception(), 0);
  EXPECT_FALSE(rig.board.stop_requested()) << rig.board.stop_reason();
}

TEST_P(ResetRegisters, HoldTheCoreForThePulseAndLetTimeGoOn) {
  Rig rig;
  // Starting from a time other than 0 shows that the reset does not set the clock of the
  // simulation back.
  rig.run_for(ms(1));
  const Ticks at = rig.board.now();
  GetParam().cause(rig);
  EXPECT_TRUE(rig.board.held_in_reset());
  EXPECT_EQ(rig.board.pending_restart(), GetParam().kind);
  restart(rig);
  // Only the power cycle has time off, the 3 ms given in kResetWays. The reset pulse follows it in
  // each case.
  const Ticks off = GetParam().kind == ResetKind::PowerOn ? ms(3) : 0;
  EXPECT_EQ(rig.board.now(), at + off + kResetPulse);
  EXPECT_FALSE(rig.board.pending_restart());
  Counters counts = rig.board.counters();
  EXPECT_EQ(counts.resets[static_cast<std::size_t>(GetParam().kind)], 1u);
}

TEST_P(ResetRegisters, IgnoreTheCoreUntilItHasRestarted) {
  Rig rig;
  rig.enable(rcc::kAhb1enr, 0x8);
  GetParam().cause(rig);
  rig.write(kRcc + rcc::kAhb1enr, 0xF);
  // RCC_CR would read 0x83 after a reset, so 0 shows that reads are not answered either while the
  // core is held.
  EXPECT_EQ(rig.read(kRcc + rcc::kCr), 0u);
  restart(rig);
  // Neither the 0x8 from before the reset nor the 0xF written during it is left. The dropped write
  // does not count as unmodelled.
  EXPECT_EQ(rig.read(kRcc + rcc::kAhb1enr), 0x00100000u);
  EXPECT_EQ(rig.board.counters().unmodelled_writes, 0u);
}

// GoogleTest expands the suite at start-up, so the TEST_P of ResetRegisters further down is
// included as well.
INSTANTIATE_TEST_SUITE_P(Reset, ResetRegisters, ::testing::ValuesIn(kResetWays));

// RCC_CSR after a sequence of resets, RMVF written (R) between some of them.
struct FlagsCase {
  const char* name;
  const char* sequence;  // p: pin, s: software, o: power cycle, R: RMVF, L: LSION
  std::uint32_t csr;
};
// Bits 25 to 28 are the brown-out, pin, power-on and software flags. A power-up sets 25-27,
// 0x0E000000, and a software reset sets 26 and 28, 0x14000000. Without RMVF between them they add
// up to 0x1E000000, but a power cycle starts again from 0x0E000000. LSION and its ready bit are
// bits 0 and 1.
constexpr FlagsCase kFlags[] = {
    {"power_up", "", 0x0E000000},
    {"rmvf_clears_them_and_reads_0", "R", 0x00000000},
    {"pin", "Rp", 0x04000000},
    {"software_drives_the_pin_too", "Rs", 0x14000000},
    {"power_on_adds_brown_out", "Ro", 0x0E000000},
    {"flags_add_up", "Rsp", 0x14000000},
    {"power_on_clears_the_others", "so", 0x0E000000},
    {"a_system_reset_keeps_the_power_on_flags", "s", 0x1E000000},
    {"lsion_reads_ready", "RL", 0x00000003},
    {"a_system_reset_stops_the_lsi", "RLp", 0x04000000},
};

class ResetFlags : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(ResetFlags, AreThoseTheChipSets) {
  Rig rig;
  constexpr std::uint32_t kCsr = kRcc + rcc::kCsr;
  for (const char step : std::string_view(GetParam().sequence)) {
    switch (step) {
      case 'R': rig.set(kCsr, rcc::kRmvf); break;
      case 'L': rig.set(kCsr, rcc::kLsion); break;
      case 'p': rig.board.reset(ResetKind::Pin); break;
      case 's': rig.write(kScb + 0x0C, kAircrKey | 0x4); break;
      case 'o': rig.board.reset(ResetKind::PowerOn, ms(1)); break;
    }
    // R and L leave nothing to restart. After a reset the core has to be running again before the
    // next step, since its writes are ignored until then.
    if (rig.board.pending_restart()) restart(rig);
  }
  EXPECT_EQ(rig.read(kCsr), GetParam().csr);
}

INSTANTIATE_TEST_SUITE_P(Reset, ResetFlags, ::testing::ValuesIn(kFlags));

// The debugger's registers (DEMCR, DWT) outlive a system reset, as a probe's set-up must; a power-on
// clears them.
TEST_P(ResetRegisters, ClearTheDebugRegistersOnlyAtPowerOn) {
  Rig rig;
  constexpr std::uint32_t kDemcr = 0xE000EDFC, kDwtCtrl = 0xE0001000, kTrcena = 1u << 24;
  // TRCENA comes first, because it switches on the trace blocks that DWT belongs to.
  rig.write(kDemcr, kTrcena);
  rig.write(kDwtCtrl, 1);
  GetParam().cause(rig);
  restart(rig);
  const bool kept = GetParam().kind != ResetKind::PowerOn;
  EXPECT_EQ(rig.read(kDemcr), kept ? kTrcena : 0u);
  // Only bit 0, the cycle counter's enable, is compared; DWT_CTRL also has read-only bits that
  // describe the hardware.
  EXPECT_EQ(rig.read(kDwtCtrl) & 1u, kept ? 1u : 0u);
}

TEST(Reset, AResetDuringTheHoldExtendsItAndRestartsAsTheFurthestReaching) {
  Rig rig;
  rig.board.reset(ResetKind::PowerOn, ms(2));
  rig.run_for(ms(1));
  // By itself this pin reset would end at 1 ms plus the pulse. The power cycle's later end, 2 ms
  // plus the pulse, stands, and so does its kind.
  rig.board.reset(ResetKind::Pin);
  EXPECT_EQ(rig.board.pending_restart(), ResetKind::PowerOn);
  rig.board.pass_reset_hold();
  EXPECT_EQ(rig.board.now(), ms(2) + kResetPulse);
}

TEST(Reset, AStopDuringTheHoldEndsItsPassage) {
  Rig rig;
  rig.board.stop_at(ms(1));
  rig.board.reset(ResetKind::PowerOn, ms(5));
  // Returns at the stop, 1 ms, with most of the 5 ms still to go. A caller therefore cannot take
  // the chip as released just because this call came back.
  rig.board.pass_reset_hold();
  EXPECT_TRUE(rig.board.stop_requested());
  EXPECT_EQ(rig.board.now(), ms(1));
  EXPECT_TRUE(rig.board.held_in_reset());
}

// The first three writes each lack one condition: the key, the full word width, and bit 2 itself.
// None of them may leave a restart pending.
TEST(Reset, AResetRequestNeedsTheKeyAndAWholeWord) {
  Rig rig;
  rig.write(kScb + 0x0C, 0x04);
  rig.write(kScb + 0x0C, kAircrKey | 0x4, 2);
  rig.write(kScb + 0x0C, kAircrKey | 0x1);  // VECTRESET: for debuggers, not acted on
  EXPECT_FALSE(rig.board.pending_restart());
  rig.write(kScb + 0x0C, kAircrKey | 0x4);
  EXPECT_EQ(rig.board.pending_restart(), ResetKind::Software);
}

}  // namespace
}  // namespace board::testing

namespace board::test {
namespace {

TEST(Reset, ASensorConvertingKeepsConvertingAcrossAPinReset) {
  Scenario scenario = one_sensor(Family::DS18B20, 30.0);
  Rig rig(scenario);
  ASSERT_TRUE(rig.master.address(nullptr, 0x44));  // Convert T: 750 ms at 12 bits
  rig.master.wait(ms(300));
  Ds18x20& sensor = rig.network.sensor(0);
  ASSERT_TRUE(sensor.busy());
  rig.board.reset(ResetKind::Pin);
  rig.board.pass_reset_hold();
  rig.board.core_restarted();
  EXPECT_TRUE(sensor.busy());
  // Together with the 300 ms before the reset this makes 760 ms, past the 750 ms needed. A
  // conversion begun anew after the reset would still have 290 ms to run.
  rig.master.wait(ms(460));
  EXPECT_FALSE(sensor.busy());
  const Scratchpad bytes = read_scratchpad(rig.master);
  // The temperature is in sixteenths of a degree, low byte first: 30 °C is 480, 0x01E0.
  EXPECT_EQ(bytes[0] | bytes[1] << 8, 30 * 16);
}

TEST(Reset, APowerCycleTakesTheScratchpadAndTheConversionAndLeavesTheEeprom) {
  Scenario scenario = one_sensor(Family::DS18B20, 30.0);
  scenario.conversion_scale = 0.01;
  Rig rig(scenario);
  write_scratchpad(rig.master, {0x11, 0x22, 0x3F});
  ASSERT_TRUE(rig.master.address(nullptr, 0x48));  // Copy Scratchpad
  rig.master.wait(ms(20));
  // These values are never copied to the EEPROM, so after the power cycle the scratchpad must show
  // the earlier 0x11, 0x22 and 0x3F instead.
  write_scratchpad(rig.master, {0x7E, 0x80, 0x7F});
  // Puts a measured temperature in the scratchpad, so that 85 °C afterwards can only come from the
  // power-up. The conversion started next is the one that the power cycle cuts off.
  convert(rig.master);
  ASSERT_TRUE(rig.master.address(nullptr, 0x44));
  Ds18x20& sensor = rig.network.sensor(0);
  ASSERT_TRUE(sensor.busy());

  rig.board.reset(ResetKind::PowerOn, ms(10));
  // The power goes as soon as reset() is called, and the sensor is back once the hold has passed.
  EXPECT_FALSE(sensor.attached());
  EXPECT_FALSE(rig.network.bus().level()) << "an unpowered pull-up leaves the line low";
  rig.board.pass_reset_hold();
  EXPECT_TRUE(sensor.attached());
  EXPECT_FALSE(sensor.busy());
  // Gives the pull-up time to raise the line again.
  rig.master.wait(ms(1));
  EXPECT_TRUE(rig.network.bus().level());
  const Scratchpad bytes = read_scratchpad(rig.master);
  // 85 × 16 = 1360, 0x0550.
  EXPECT_EQ(bytes[0] | bytes[1] << 8, 85 * 16) << "the power-up temperature";
  EXPECT_EQ(bytes[2], 0x11);
  EXPECT_EQ(bytes[3], 0x22);
  EXPECT_EQ(bytes[4], 0x3F);
}

TEST(Reset, APowerCycleLeavesADetachedSensorDetached) {
  Scenario scenario = one_sensor(Family::DS1822);
  Rig rig(scenario);
  // The power cycle detaches and re-attaches sensors itself, so it has to leave alone one that was
  // already off the line.
  rig.network.sensor(0).detach();
  rig.board.reset(ResetKind::PowerOn, ms(1));
  rig.board.pass_reset_hold();
  EXPECT_FALSE(rig.network.sensor(0).attached());
}

}  // namespace
}  // namespace board::test
