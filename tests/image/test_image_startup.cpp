// The firmware image from reset: the data set-up before main, and the registers the clock, port, timer
// and interrupt set-up leave behind, with and without the crystal.
#include <gtest/gtest.h>

#include "tests/image/support.h"

namespace {

using image_test::ImageRun;

std::uint32_t symbol(const ImageRun& run, const char* name) {
  auto found = run.image.symbol(name);
  EXPECT_TRUE(found) << name;
  return found ? found->address : 0;
}

TEST(ImageStartup, CopiesInitialisedDataAndClearsTheRestBeforeMain) {
  REQUIRE_IMAGE();
  ImageRun run(image_test::with_sensors({image_test::ds1822()}));
  run.core.add_breakpoint(symbol(run, "main"));
  ASSERT_EQ(run.run_for(board::ms(100)).stop, emu::Stop::Breakpoint);

  std::uint32_t data = symbol(run, "_sdata"), data_end = symbol(run, "_edata"),
                initial = symbol(run, "_sidata");
  std::uint32_t bss = symbol(run, "_sbss"), bss_end = symbol(run, "_ebss");
  EXPECT_EQ(run.core.read_memory(data, data_end - data), run.core.read_memory(initial, data_end - data));
  ASSERT_GT(bss_end, bss) << "the firmware has zero-initialised data";
  // RAM starts with a pattern that is not zero, so only the start-up can have cleared it.
  EXPECT_EQ(run.core.read_memory(bss, bss_end - bss), std::vector<std::uint8_t>(bss_end - bss, 0));
  // Nothing before main touches the clocks: still the 16 MHz internal oscillator.
  EXPECT_EQ(run.board.core_hz(), 16'000'000u);
  EXPECT_EQ(run.board.read(0x40023808, 4), 0u) << "RCC_CFGR";
}

struct Register {
  const char* name;
  std::uint32_t address;
  unsigned size;
  std::uint32_t mask;
  std::uint32_t with_crystal;
  std::uint32_t without_crystal;
};

// What set-up leaves, field by field. RCC_CR: HSEON, HSERDY, PLLON, PLLRDY, and CSSON and HSEBYP off.
const Register kRegisters[] = {
    {"RCC_CR", 0x40023800, 4, 0x030F0000, 0x03030000, 0x00010000},
    {"RCC_PLLCFGR M, N, P, source, Q", 0x40023804, 4, 0x0F437FFF, 0x07405408, 0x04003010},
    {"RCC_CFGR SW, SWS, HPRE, PPRE1 /4, PPRE2 /2", 0x40023808, 4, 0x0000FCFF, 0x0000940A, 0},
    {"RCC_CIR", 0x4002380C, 4, 0xFFFFFFFF, 0, 0},
    {"PWR_CR VOS", 0x40007000, 4, 1u << 14, 1u << 14, 0},
    {"FLASH_ACR 5 wait states, caches on, prefetch off", 0x40023C00, 4, 0x707, 0x605, 0},
    {"SCB_VTOR", 0xE000ED08, 4, 0xFFFFFFFF, 0x08000000, 0x08000000},
    {"SCB_CPACR (FPU never enabled)", 0xE000ED88, 4, 0xFFFFFFFF, 0, 0},
    {"USART3_BRR", 0x40004808, 4, 0xFFFF, 0x2D5, 0x113},
    {"USART3_CR1 UE, OVER8, RXNEIE, TE, RE", 0x4000480C, 4, 0xFFFF, 0xA02C, 0xA02C},
    {"USART3_CR2 one stop bit", 0x40004810, 4, 0x3000, 0, 0},
    {"GPIOC_MODER PC10, PC11 alternate", 0x40020800, 4, 0x00F00000, 0x00A00000, 0x00A00000},
    {"GPIOC_AFRH PC10, PC11 AF7", 0x40020824, 4, 0x0000FF00, 0x00007700, 0x00007700},
    {"GPIOD_MODER PD3 output", 0x40020C00, 4, 0xC0, 0x40, 0x40},
    {"GPIOD_OTYPER PD3 open drain", 0x40020C04, 4, 0x8, 0x8, 0x8},
    {"GPIOD_OSPEEDR PD3 50 MHz", 0x40020C08, 4, 0xC0, 0x80, 0x80},
    {"GPIOD_PUPDR PD3 pull-up", 0x40020C0C, 4, 0xC0, 0x40, 0x40},
    {"GPIOD_ODR PD3 released", 0x40020C14, 4, 0x8, 0x8, 0x8},
    {"TIM7_PSC", 0x40001428, 4, 0xFFFF, 1, 1},
    {"TIM7_ARR", 0x4000142C, 4, 0xFFFF, 41, 41},
    {"TIM7_DIER UIE", 0x4000140C, 4, 0x1, 1, 1},
    {"TIM7_CR1 ARPE, stopped", 0x40001400, 4, 0x81, 0x80, 0x80},
    {"NVIC_ISER1 lines 39 and 55", 0xE000E104, 4, 0xFFFFFFFF, 0x00800080, 0x00800080},
    {"NVIC_IPR39", 0xE000E427, 1, 0xFF, 0, 0},
    {"NVIC_IPR55", 0xE000E437, 1, 0xFF, 0, 0},
};

void expect_set_up(ImageRun& run, bool crystal) {
  for (const Register& r : kRegisters) {
    EXPECT_EQ(run.board.read(r.address, r.size) & r.mask, crystal ? r.with_crystal : r.without_crystal)
        << r.name << (crystal ? " with" : " without") << " the crystal";
  }
}

TEST(ImageStartup, LeavesClocksPortsTimerAndInterruptsSetUp) {
  REQUIRE_IMAGE();
  ImageRun run(image_test::with_sensors({image_test::ds1822()}));
  run.core.add_breakpoint(symbol(run, "Delay"));  // the measuring loop's first pass
  ASSERT_EQ(run.run_for(board::ms(100)).stop, emu::Stop::Breakpoint);
  EXPECT_EQ(run.board.core_hz(), 168'000'000u);
  expect_set_up(run, true);
}

TEST(ImageStartup, WithoutTheCrystalEverythingRunsAt16MHz) {
  REQUIRE_IMAGE();
  board::Scenario scenario = image_test::with_sensors({image_test::ds1822()});
  scenario.crystal = false;
  ImageRun run(scenario);
  ASSERT_EQ(run.run_for(board::ms(200)).stop, emu::Stop::Board);
  EXPECT_EQ(run.board.core_hz(), 16'000'000u);
  expect_set_up(run, false);
}

// The crystal gets 100 ms (timed on the internal oscillator) to start: the data sheet's typical 2 ms, a
// slow one of 60 ms, one that comes too late and none at all.
TEST(ImageStartup, TheCrystalGetsAHundredMillisecondsToStart) {
  REQUIRE_IMAGE();
  const struct {
    const char* what;
    bool crystal;
    board::Ticks startup;
    std::uint64_t core_hz;
    const char* first_line;
  } cases[] = {
      {"2 ms", true, board::ms(2), 168'000'000, "21.500"},
      {"60 ms", true, board::ms(60), 168'000'000, "21.500"},
      {"150 ms", true, board::ms(150), 16'000'000, "error"},
      {"no crystal", false, 0, 16'000'000, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    board::Scenario scenario = image_test::with_sensors({image_test::ds1822()});
    scenario.crystal = c.crystal;
    scenario.crystal_startup = c.startup;
    ImageRun run(scenario);
    run.core.add_breakpoint(symbol(run, "Kal_Uart_Init"));  // SystemInit has returned
    ASSERT_EQ(run.run_for(board::ms(200)).stop, emu::Stop::Breakpoint);
    EXPECT_EQ(run.board.core_hz(), c.core_hz);
    if (c.core_hz == 168'000'000) {
      EXPECT_GT(run.board.now(), c.startup);
      EXPECT_LT(run.board.now(), c.startup + board::ms(1)) << "the PLL locks within 300 µs";
    } else {
      EXPECT_GE(run.board.now(), board::ms(100));
      EXPECT_LT(run.board.now(), board::ms(100) + board::us(100)) << "no longer than 100 ms";
    }
    EXPECT_EQ(run.board.read(0xE000E010, 4), 0u) << "SysTick stopped again";
    ASSERT_EQ(run.run_lines(1, board::seconds(1)).stop, emu::Stop::Board);
    EXPECT_EQ(run.lines().front(), c.first_line);
  }
}

}  // namespace
