// The clock tree from the RCC registers, oscillator and PLL start-up, clock gates, the stored system
// registers, and what the bus does with addresses nothing sits at.
#include <gtest/gtest.h>

#include "board_rig.h"

namespace board::testing {
namespace {

using board::testing::PrintTo;

using namespace rcc;

// One outcome of the clock set-up. The cycle count is HCLK in megahertz, that is, the number of
// core cycles that make up 1 µs.
struct ClockCase {
  const char* name;
  bool crystal;
  ClockTree expected;
  std::uint64_t cycles_per_us;
};

class ClockSetUp : public ::testing::TestWithParam<ClockCase> {};

// start_clocks reports whether the crystal came up, so its result has to equal the scenario's
// flag. Without a crystal the chip stays on the 16 MHz HSI with undivided buses, and 16 cycles
// last 1 µs, as 168 do on the PLL.
TEST_P(ClockSetUp, FirmwareSequenceGivesTheDocumentedTree) {
  const ClockCase& c = GetParam();
  Scenario scenario;
  scenario.crystal = c.crystal;
  Rig rig(scenario);

  EXPECT_EQ(rig.start_clocks(), c.crystal);
  EXPECT_EQ(rig.parts.rcc.clocks(), c.expected);
  EXPECT_EQ(rig.board.core_hz(), c.expected.hclk_hz);
  const Ticks before = rig.board.now();
  rig.board.run_cycles(c.cycles_per_us);
  EXPECT_EQ(rig.board.now() - before, us(1));
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, ClockSetUp,
    ::testing::Values(ClockCase{"crystal",
                                true,
                                {168'000'000, 168'000'000, 42'000'000, 84'000'000, 84'000'000, 168'000'000},
                                168},
                      ClockCase{"no_crystal",
                                false,
                                {16'000'000, 16'000'000, 16'000'000, 16'000'000, 16'000'000, 16'000'000},
                                16}),
    [](const auto& info) { return std::string(info.param.name); });

// The PLL word decodes as M 8, N 336, P 2 and Q 7 with the crystal as source: 8 MHz / 8 * 336 / 2
// is 168 MHz. The flash word 0x605 is five wait states with both caches on, and 0x08000000 in VTOR
// puts the vector table at the start of flash.
TEST(ClockSetUp, CrystalSetUpLeavesTheRegistersAsTheFirmwareWroteThem) {
  Rig rig;
  ASSERT_TRUE(rig.start_clocks());
  EXPECT_TRUE(rig.bits_set(kRcc + kCr, kHsion | kHsirdy | kHseon | kHserdy | kPllon | kPllrdy));
  EXPECT_EQ(rig.read(kRcc + kCfgr), 0x940Au);         // PPRE2 /2, PPRE1 /4, SW and SWS = PLL
  EXPECT_EQ(rig.read(kRcc + kPllcfgr), 0x27405408u);  // reserved bit 29 keeps its reset value 1
  EXPECT_EQ(rig.read(kFlash), 0x605u);
  EXPECT_EQ(rig.read(kPwr), 0x4000u);
  EXPECT_EQ(rig.read(kSystem + 0xD08), 0x08000000u);
}

TEST(Oscillators, NoCrystalNeverBecomesReady) {
  Scenario scenario;
  scenario.crystal = false;
  Rig rig(scenario);
  rig.set(kRcc + kCr, kHseon);
  // One second is ten times the 100 ms the firmware waits, so a flag that was merely slow would
  // have shown up.
  rig.run_for(seconds(1));
  EXPECT_FALSE(rig.bits_set(kRcc + kCr, kHserdy));
  // Nor does a PLL fed by it, nor a switch to either.
  rig.write(kRcc + kPllcfgr, 0x07405408);
  rig.set(kRcc + kCr, kPllon);
  rig.write(kRcc + kCfgr, 0x1);
  rig.run_for(ms(10));
  EXPECT_FALSE(rig.bits_set(kRcc + kCr, kPllrdy));
  EXPECT_EQ(rig.read(kRcc + kCfgr) & 0xC, 0u);
  EXPECT_EQ(rig.board.core_hz(), 16'000'000u);
}

TEST(Oscillators, ReadyFlagsRiseAfterTheScenarioStartUpTimes) {
  Scenario scenario;
  scenario.crystal_startup = us(300);
  scenario.pll_lock = us(50);
  Rig rig(scenario);
  rig.write(kRcc + kPllcfgr, 0x07405408);
  rig.set(kRcc + kCr, kPllon | kHseon);  // PLL on before its input runs: it locks only after the crystal
  const Ticks start = rig.board.now();
  // Each poll step is one 16 MHz cycle, so the flag is seen less than a cycle after it rises. That
  // gives the bounds below: 300 µs for the crystal, then 300 + 50 = 350 µs for the PLL, whose lock
  // time starts once its input runs.
  auto time_until = [&](std::uint32_t flag) {
    EXPECT_TRUE(rig.poll(
        kRcc + kCr, [flag](std::uint32_t cr) { return (cr & flag) != 0; }, ms(1)));
    return rig.board.now() - start;
  };
  const Ticks cycle = kTicksPerSecond / 16'000'000;
  const Ticks hse = time_until(kHserdy);
  EXPECT_GE(hse, us(300));
  EXPECT_LT(hse, us(300) + cycle);
  const Ticks pll = time_until(kPllrdy);
  EXPECT_GE(pll, us(350));
  EXPECT_LT(pll, us(350) + cycle);
}

TEST(Oscillators, SwitchWaitsForTheSelectedClockAndSourcesInUseStayOn) {
  Rig rig;
  rig.write(kRcc + kPllcfgr, 0x07405408);
  rig.write(kRcc + kCfgr, 0x2);  // PLL selected while it is off
  rig.run_for(ms(1));
  EXPECT_EQ(rig.read(kRcc + kCfgr) & 0xC, 0u);
  // CFGR is not written again: the earlier selection takes effect by itself once the PLL has
  // locked.
  rig.set(kRcc + kCr, kHseon | kPllon);
  rig.run_for(ms(3));
  EXPECT_EQ(rig.read(kRcc + kCfgr) & 0xC, 0x8u);
  EXPECT_EQ(rig.board.core_hz(), 168'000'000u);

  rig.clear(kRcc + kCr, kHseon | kPllon | kHsion);  // HSI is free to stop, the others feed SYSCLK
  EXPECT_EQ(rig.read(kRcc + kCr) & (kHseon | kPllon | kHsion), kHseon | kPllon);
  EXPECT_EQ(rig.board.core_hz(), 168'000'000u);
}

// The 2 MHz input is within limits, so it is the VCO, above the chip's 432 MHz maximum, that keeps
// the ready flag down.
TEST(Oscillators, PllOutsideItsWorkingRangeNeverLocks) {
  Rig rig;
  rig.write(kRcc + kPllcfgr, (1u << 22) | (336u << 6) | 4);  // 2 MHz in, but a 672 MHz VCO
  rig.set(kRcc + kCr, kHseon | kPllon);
  rig.run_for(ms(5));
  EXPECT_FALSE(rig.bits_set(kRcc + kCr, kPllrdy));
}

struct PrescalerCase {
  const char* name;
  std::uint32_t cfgr;  // prescaler fields on the 16 MHz HSI
  std::uint64_t hclk, pclk1, pclk2, apb1_timer, apb2_timer;
};

class Prescalers : public ::testing::TestWithParam<PrescalerCase> {};

// The table's values leave SW at 0, so SYSCLK stays the 16 MHz HSI and the results show the
// dividers alone. The tree follows the register write at once; no time has to pass.
TEST_P(Prescalers, DivideAsTheFieldsSay) {
  const PrescalerCase& c = GetParam();
  Rig rig;
  rig.write(kRcc + kCfgr, c.cfgr);
  const ClockTree& t = rig.parts.rcc.clocks();
  EXPECT_EQ(t.hclk_hz, c.hclk);
  EXPECT_EQ(t.pclk1_hz, c.pclk1);
  EXPECT_EQ(t.pclk2_hz, c.pclk2);
  EXPECT_EQ(t.apb1_timer_hz, c.apb1_timer);
  EXPECT_EQ(t.apb2_timer_hz, c.apb2_timer);
}

constexpr std::uint64_t k16 = 16'000'000, k8 = 8'000'000, k2 = 2'000'000, k1 = 1'000'000;

// HPRE is bits 4 to 7 and divides only when its top bit is set: 0x7 gives 1, 0x8 gives 2, and 0xC
// gives 64, as there is no 32. In the last row PPRE1 = 4 halves APB1 to 8 MHz with timers at 16
// MHz, and PPRE2 = 7 gives 1 MHz with timers at 2 MHz.
INSTANTIATE_TEST_SUITE_P(
    , Prescalers,
    ::testing::Values(PrescalerCase{"ahb_0xxx_is_1", 0x0070, k16, k16, k16, k16, k16},
                      PrescalerCase{"ahb_2", 0x0080, k8, k8, k8, k8, k8},
                      PrescalerCase{"ahb_16", 0x00B0, k1, k1, k1, k1, k1},
                      PrescalerCase{"ahb_64_no_32", 0x00C0, 250'000, 250'000, 250'000, 250'000, 250'000},
                      PrescalerCase{"ahb_512", 0x00F0, 31'250, 31'250, 31'250, 31'250, 31'250},
                      PrescalerCase{"apb_0xx_is_1", 0x0C00, k16, k16, k16, k16, k16},
                      // a divided APB runs its timers at twice its clock
                      PrescalerCase{"apb1_2_apb2_16", 0x1000 | 0xE000, k16, k8, k1, k16, k2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoreTime, CyclesOfAClockWithoutWholeTicksCarryTheRemainder) {
  Rig rig;
  // HSI / 16 * 105 / 8 = 13.125 MHz: 153.6 ticks per cycle.
  rig.write(kRcc + kPllcfgr, 16 | (105u << 6) | (3u << 16));
  rig.set(kRcc + kCr, kPllon);
  rig.write(kRcc + kCfgr, 0x2);
  rig.run_for(ms(1));
  ASSERT_EQ(rig.board.core_hz(), 13'125'000u);
  const Ticks start = rig.board.now();
  // One cycle per call is the hard case: dropping the 0.6 tick each time would lose 7,875 ticks
  // over 13,125 calls, yet the sum has to be exactly 1 ms.
  for (int i = 0; i < 13125; ++i) rig.board.run_cycles(1);
  EXPECT_EQ(rig.board.now() - start, ms(1));
  rig.board.run_cycles(5);
  EXPECT_EQ(rig.board.now() - start, ms(1) + 768);
}

// A register behind a clock gate, with the RCC register offset and the bit that open it. The value
// must consist of bits the register stores, as it is expected to read back unchanged.
struct GateCase {
  const char* name;
  std::uint32_t address;
  std::uint32_t reset;
  std::uint32_t value;  // differs from the reset value
  std::uint32_t enable_offset;
  std::uint32_t enable_bit;
};

class ClockGates : public ::testing::TestWithParam<GateCase> {};

// The first write has to come before the gate opens: the read after enabling then tells a dropped
// write from one that was kept. These accesses hit modelled registers, so the unmodelled count
// stays at zero.
TEST_P(ClockGates, UnclockedPeripheralIgnoresWritesAndReadsZero) {
  const GateCase& c = GetParam();
  Rig rig;
  rig.write(c.address, c.value);
  EXPECT_EQ(rig.read(c.address), 0u);
  rig.enable(c.enable_offset, c.enable_bit);
  EXPECT_EQ(rig.read(c.address), c.reset) << "the write while unclocked was kept";
  rig.write(c.address, c.value);
  EXPECT_EQ(rig.read(c.address), c.value);
  rig.clear(kRcc + c.enable_offset, c.enable_bit);
  EXPECT_EQ(rig.read(c.address), 0u);
  EXPECT_EQ(rig.board.counters().unmodelled_reads, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    , ClockGates,
    ::testing::Values(GateCase{"tim7_psc", kTim7 + 0x28, 0, 0x41, kApb1enr, 1u << 5},
                      GateCase{"tim6_arr", kTim6 + 0x2C, 0xFFFF, 0x41, kApb1enr, 1u << 4},
                      GateCase{"usart3_brr", kUsart3 + 0x08, 0, 0x2D5, kApb1enr, 1u << 18},
                      GateCase{"usart2_cr1", kUsart2 + 0x0C, 0, 0x8000, kApb1enr, 1u << 17},
                      GateCase{"usart1_brr", kUsart1 + 0x08, 0, 0x2D9, kApb2enr, 1u << 4},
                      GateCase{"usart6_brr", kUsart6 + 0x08, 0, 0x2D9, kApb2enr, 1u << 5},
                      GateCase{"gpiod_moder", gpio_base('D'), 0, 0x40, kAhb1enr, 1u << 3},
                      GateCase{"gpioc_odr", gpio_base('C') + 0x14, 0, 0x400, kAhb1enr, 1u << 2},
                      GateCase{"pwr_cr", kPwr, 0x4000, 0x0001, kApb1enr, 1u << 28}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResetValues, RegistersStartAsTheChipDocuments) {
  Rig rig;
  // The ports, PWR, USART3 and TIM7 read zero until clocked, so their gates open first. That is
  // why AHB1ENR is expected as its reset value 0x00100000 plus the four port bits 0xF.
  rig.enable(kAhb1enr, 0xF);
  rig.enable(kApb1enr, (1u << 28) | (1u << 18) | (1u << 5));
  struct Expected {
    std::uint32_t address, value;
  };
  const Expected table[] = {
      {kRcc + kCr, 0x00000083},
      {kRcc + kPllcfgr, 0x24003010},
      {kRcc + kCfgr, 0},
      {kRcc + kAhb1enr, 0x0010000F},
      {kPwr, 0x00004000},
      {kFlash, 0},
      {gpio_base('A'), 0xA8000000},
      {gpio_base('A') + 0x0C, 0x64000000},
      {gpio_base('B'), 0x00000280},
      {gpio_base('C'), 0},
      {gpio_base('D'), 0},
      {kUsart3, 0xC0},
      {kTim7 + 0x2C, 0xFFFF},
      {kSystem + 0xD0C, 0xFA050000},
      {kSystem + 0xD88, 0},
  };
  for (const Expected& e : table) EXPECT_EQ(rig.read(e.address), e.value) << std::hex << e.address;
}

// The vector table offset loses the 0x7F written into its low bits. CPACR keeps bits 20 to 23, the
// FPU's access fields, and counts the write.
TEST(SystemControl, StoredRegistersKeepTheirWritableBitsAndCpacrWritesAreCounted) {
  Rig rig;
  EXPECT_EQ(rig.parts.scb.cpacr_writes(), 0u);
  rig.write(kSystem + 0xD08, 0x0800007F);
  EXPECT_EQ(rig.read(kSystem + 0xD08), 0x08000000u);
  rig.write(kSystem + 0xD88, 0xFFFFFFFF);
  EXPECT_EQ(rig.read(kSystem + 0xD88), 0x00F00000u);
  EXPECT_EQ(rig.parts.scb.cpacr_writes(), 1u);
  rig.write(kSystem + 0xD0C, 0x00000500);  // no key: ignored
  EXPECT_EQ(rig.read(kSystem + 0xD0C), 0xFA050000u);
  // AIRCR takes a write whose upper half is the key 0x05FA but reads back 0xFA05 there, so it is
  // the low half, 0x0500, that shows what was stored.
  rig.write(kSystem + 0xD0C, 0x05FA0500);
  EXPECT_EQ(rig.read(kSystem + 0xD0C), 0xFA050500u);
  rig.write(kFlash, 0xFFFFFFFF);
  EXPECT_EQ(rig.read(kFlash), 0x1F07u);  // LATENCY, PRFTEN, ICEN, DCEN, ICRST, DCRST
}

TEST(Bus, UnmodelledAccessesReadZeroAndAreCounted) {
  Rig rig;
  rig.enable(kApb1enr, (1u << 19) | (1u << 18));  // UART4 and USART3 clocked
  struct Access {
    std::uint32_t address;
    unsigned size;
    const char* name;  // as --stats names it
  };
  const Access table[] = {
      // by address, as the board lists them
      {0x20000000, 4, "0x20000000"},        // RAM is not the board's
      {kUsart3 + 0x1C, 4, "USART3+0x1C"},   // past the USART's registers
      {0x40004C00, 4, "0x40004C00"},        // UART4
      {kRcc, 3, "RCC+0x0"},                 // no such size
      {kRcc + 1, 2, "RCC+0x1"},             // misaligned
      {0x40023800 + 0x28, 4, "RCC+0x28"},   // a hole in the RCC
      {0x50000000, 4, "0x50000000"},        // USB OTG FS
      {kSystem + 0x01C, 4, "SysTick+0xC"},  // SysTick CALIB
      {kSystem + 0xD04, 4, "SCB+0x4"},      // ICSR
  };
  // Each address gets one read and one write and the table has no duplicates, so both totals equal
  // its length. A new row has to go in at its address's place, because the lists are compared
  // index by index.
  for (const Access& a : table) {
    EXPECT_EQ(rig.board.read(a.address, a.size), 0u);
    rig.board.write(a.address, 0xFFFFFFFF, a.size);
  }
  EXPECT_EQ(rig.board.counters().unmodelled_reads, std::size(table));
  EXPECT_EQ(rig.board.counters().unmodelled_writes, std::size(table));
  const std::vector<UnmodelledAccess> named = rig.board.unmodelled_accesses();
  ASSERT_EQ(named.size(), std::size(table));
  for (std::size_t i = 0; i < named.size(); ++i) {
    EXPECT_EQ(named[i].address, table[i].address);
    EXPECT_EQ(address_name(named[i].address), table[i].name);
    EXPECT_EQ(named[i].reads, 1u);
    EXPECT_EQ(named[i].writes, 1u);
  }
  EXPECT_EQ(rig.read(kRcc + kCr), 0x83u) << "the misaligned store reached the register";
}

// Port C's MODER resets to 0, unlike those of ports A and B, so the untouched byte 0 reads as 00.
// Little-endian order puts 0xAB in bits 8 to 15 and 0x1234 in bits 16 to 31, which makes
// 0x1234AB00.
TEST(Bus, NarrowAccessesTouchOnlyTheirBytes) {
  Rig rig;
  rig.enable(kAhb1enr, 1u << 2);
  const std::uint32_t moder = gpio_base('C');
  rig.write(moder + 1, 0xAB, 1);
  rig.write(moder + 2, 0x1234, 2);
  EXPECT_EQ(rig.read(moder), 0x1234AB00u);
  EXPECT_EQ(rig.read(moder + 1, 1), 0xABu);
  EXPECT_EQ(rig.read(moder + 2, 2), 0x1234u);
}

}  // namespace
}  // namespace board::testing
