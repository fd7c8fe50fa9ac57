// Replaying the firmware image to a position, as going back does: a run stepped forward one
// instruction at a time records where it stood at each step, and a second run brought from the same
// stop to any of those positions by run_to stands exactly there (registers, RAM, the peripherals as a
// debugger reads them, virtual time and cycles), across interrupt entries, returns by `bx lr` and by
// `pop {..., pc}`, and tail-chains, with the fast paths on.
#include <gtest/gtest.h>

#include <bit>
#include <sstream>
#include <vector>

#include "emu/memory_map.h"
#include "tests/image/support.h"

namespace {

// The peripheral registers a replay must find as the run left them: TIM7, USART3, the GPIO ports'
// input and output data, and the NVIC's enabled, pending and active bits.
struct Window {
  std::uint32_t address, length;
};
constexpr Window kPeripherals[] = {
    {0x40001400, 0x30}, {0x40004800, 0x1C}, {0x40020010, 8},  {0x40020410, 8},  {0x40020810, 8},
    {0x40020C10, 8},    {0xE000E100, 12},   {0xE000E200, 12}, {0xE000E300, 12},
};

struct State {
  std::uint64_t position = 0;
  std::vector<std::uint32_t> registers;
  std::vector<std::uint8_t> ram, peripherals;
  board::Ticks now = 0;
  std::uint64_t cycles = 0, instructions = 0;
  std::size_t serial = 0;

  static State of(emu::Core& core) {
    State s;
    s.position = core.position();
    for (int r = 0; r < emu::kRegisterCount; ++r)
      s.registers.push_back(core.read_register(static_cast<emu::Register>(r)));
    s.ram = core.read_memory(emu::kRamBase, emu::kRamSize);
    for (const Window& w : kPeripherals) {
      std::vector<std::uint8_t> bytes(w.length);
      EXPECT_TRUE(core.debug_read(w.address, bytes));
      s.peripherals.insert(s.peripherals.end(), bytes.begin(), bytes.end());
    }
    s.now = core.board().now();
    s.cycles = core.stats().cycles;
    s.instructions = core.stats().instructions;
    s.serial = core.board().serial_output(3).size();
    return s;
  }
  // What differs from `other`, empty when nothing does.
  std::string difference(const State& other) const {
    std::ostringstream out;
    if (position != other.position) out << " position " << position << " vs " << other.position;
    for (std::size_t r = 0; r < registers.size(); ++r) {
      if (registers[r] != other.registers[r])
        out << std::hex << " r" << std::dec << r << " 0x" << std::hex << registers[r] << " vs 0x"
            << other.registers[r] << std::dec;
    }
    if (ram != other.ram) out << " RAM";
    if (peripherals != other.peripherals) out << " peripherals";
    if (now != other.now) out << " time " << now << " vs " << other.now;
    if (cycles != other.cycles) out << " cycles " << cycles << " vs " << other.cycles;
    if (instructions != other.instructions) out << " instructions";
    if (serial != other.serial) out << " serial bytes " << serial << " vs " << other.serial;
    return out.str();
  }
};

struct Case {
  const char* what;
  std::uint64_t from_us;  // the forward run first goes to this virtual time...
  const char* symbol;     // ... then stops here
  int hit;                // at its hit number
  int steps;              // and steps this many times
  emu::Execution execution;
  bool tail_chain;  // the steps must see a handler return straight into the next (IPSR n, 0, m)
};

// Bytes come in on USART3's RX at 30 ms, each raising its interrupt as it ends (the first at 30.0828 ms,
// as TIM7's handler returns).
constexpr board::Ticks kTypedAt = board::ms(30);

// The same board each time: a sensor, and bytes typed.
struct StoppedRun {
  explicit StoppedRun(const Case& c)
      : image(image_test::with_sensors({image_test::ds1822()}), options_of(c)) {
    board::Script typed;
    typed.steps.push_back({board::step::WriteSerial{"x''y\r\n"}, kTypedAt, {}});
    image.board.run_script(typed);
    image.board.stop_at(board::ms(2000));
    // To from_us: near it by the 1-Wire delay's calls (some 70 us apart), then by the symbol's hits.
    run_while_before("P_OW_Delay_us", c.from_us - std::min<std::uint64_t>(c.from_us, 100));
    run_while_before(c.symbol, c.from_us);
    const std::uint32_t at = image.image.symbol(c.symbol)->address & ~1u;
    image.core.add_breakpoint(at);
    for (int hit = 0; hit < c.hit; ++hit) EXPECT_EQ(image.core.run().stop, emu::Stop::Breakpoint) << c.what;
    image.core.remove_breakpoint(at);
  }
  void run_while_before(const char* symbol, std::uint64_t us) {
    const std::uint32_t at = image.image.symbol(symbol)->address & ~1u;
    image.core.add_breakpoint(at);
    while (image.board.now() < board::us(us)) ASSERT_EQ(image.core.run().stop, emu::Stop::Breakpoint);
    image.core.remove_breakpoint(at);
  }
  static emu::CoreOptions options_of(const Case& c) {
    emu::CoreOptions options;
    options.execution = c.execution;
    return options;
  }
  image_test::ImageRun image;
};

unsigned handler(const State& s) { return s.registers[static_cast<int>(emu::Register::Xpsr)] & 0x1FF; }

bool starts_it_block(emu::Core& core, std::uint32_t pc) {
  const std::vector<std::uint8_t> code = core.read_memory(pc, 2);
  return code[1] == 0xBF && (code[0] & 0xF) != 0;  // IT, not a hint
}
// The IT instruction and those it covers.
std::uint64_t it_block_length(emu::Core& core, std::uint32_t pc) {
  return 1 + 4 - static_cast<unsigned>(std::countr_zero(core.read_memory(pc, 1)[0] & 0xFu));
}

State stepped_back(const Case& c, std::uint64_t from) {
  for (std::uint64_t target = from - 1;; --target) {
    StoppedRun again(c);
    again.image.core.run_to(target);
    if (again.image.core.position() < from) return State::of(again.image.core);
  }
}

TEST(Replay, AStepBackFromEachStepStandsWhereTheStepBeforeStood) {
  REQUIRE_IMAGE();
  constexpr emu::Execution kFast = emu::Execution::Fast, kReference = emu::Execution::Reference;
  const Case cases[] = {
      {"a 1-Wire read slot, TIM7 ticks in its delay loop", 0, "Kal_OneWire_ReadBit", 3, 400, kFast, false},
      {"the TIM7 handler, entered and returned by bx lr", 0, "TIM7_IRQHandler", 40, 300, kFast, false},
      {"the same on the reference engine", 0, "TIM7_IRQHandler", 40, 300, kReference, false},
      {"TIM7 returning into USART3's handler, which returns by pop {..., pc}", 30081, "TIM7_IRQHandler", 1,
       400, kFast, true},
      {"the serial output's byte loop", 0, "Kal_Uart_SendByte", 2, 200, kFast, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoppedRun forward(c);
    std::vector<State> stood{State::of(forward.image.core)};
    bool chained = false;
    for (int step = 0; step < c.steps; ++step) {
      const std::uint32_t pc = forward.image.core.read_register(emu::Register::Pc);
      ASSERT_EQ(forward.image.core.step().stop, emu::Stop::Stepped);
      stood.push_back(State::of(forward.image.core));
      chained |= stood.size() >= 3 && handler(stood[stood.size() - 3]) != 0 &&
                 handler(stood[stood.size() - 2]) == 0 && handler(stood.back()) != 0;
      // A step is one instruction (or an exception entry), an IT block the whole of it.
      const std::uint64_t advance = stood.back().position - stood[stood.size() - 2].position;
      ASSERT_EQ(advance,
                starts_it_block(forward.image.core, pc) ? it_block_length(forward.image.core, pc) : 1)
          << "step " << step << " from " << std::hex << pc;
    }
    ASSERT_EQ(chained, c.tail_chain);
    // A step back from each step, as going back makes it: the run from the stop to the position
    // before, or further back while that lands no earlier (a step goes through an IT block whole); and
    // positions reached directly from the stop, as a reverse-continue goes to a hit.
    for (std::size_t k = 0; k + 1 < stood.size(); k += k < 40 ? 1 : 29) {
      ASSERT_EQ(stepped_back(c, stood[k + 1].position).difference(stood[k]), "")
          << "back from step " << k + 1;
      StoppedRun again(c);
      again.image.core.run_to(stood[k].position);
      ASSERT_EQ(State::of(again.image.core).difference(stood[k]), "") << "straight to step " << k;
    }
  }
}

}  // namespace

namespace {

// USART_GetFlagStatus's `ite ne; movne r0, #1; moveq r0, #0`: breakpoints at either conditional
// instruction (which stop after the block) and steps from the IT instruction (which go through it
// whole) change nothing in the run.
TEST(Replay, StopsAtAnItBlockChangeNothingInTheRun) {
  REQUIRE_IMAGE();
  const Case plain{"the run undebugged", 0, "Kal_Uart_SendByte", 1, 0, emu::Execution::Fast, false};
  StoppedRun undebugged(plain);
  const std::uint32_t ite =
      (undebugged.image.image.symbol("_Z19USART_GetFlagStatusP13USART_TypeDeft").value().address & ~1u) + 4;
  const std::uint64_t end = undebugged.image.core.position() + 50'000;
  undebugged.image.core.run_to(end);
  const State wanted = State::of(undebugged.image.core);
  for (const std::uint32_t at : {ite, ite + 2, ite + 4}) {
    SCOPED_TRACE(at);
    StoppedRun debugged(plain);
    debugged.image.core.add_breakpoint(at);
    for (int hit = 0; hit < 2; ++hit) {
      const emu::RunResult stop = debugged.image.core.run();
      ASSERT_EQ(stop.stop, emu::Stop::Breakpoint) << stop.message;
      EXPECT_EQ(stop.address, at);
      const std::uint32_t pc = debugged.image.core.read_register(emu::Register::Pc);
      EXPECT_TRUE(pc == at || pc - ite >= 6)
          << "at the breakpoint, or after the IT block: " << std::hex << pc;
    }
    debugged.image.core.remove_breakpoint(at);
    for (int step = 0; step < 5; ++step) ASSERT_EQ(debugged.image.core.step().stop, emu::Stop::Stepped);
    debugged.image.core.run_to(end);
    EXPECT_EQ(State::of(debugged.image.core).difference(wanted), "");
  }
}

}  // namespace
