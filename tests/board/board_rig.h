// A board with a tiny scripted CPU in front of it: register reads and writes at bus addresses and
// time passing in core cycles, as a CPU front end drives it, plus the clock set-up the firmware makes.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <ostream>

#include "board/board.h"
#include "board/memory_map.h"
#include "board/parts.h"

namespace board::testing {

// The blocks' bases, from the board's memory map.
inline constexpr std::uint32_t kRcc = memory_map::kRcc.base, kPwr = memory_map::kPwr.base,
                               kFlash = memory_map::kFlash.base;
inline constexpr std::uint32_t kTim6 = memory_map::kTim6.base, kTim7 = memory_map::kTim7.base;
inline constexpr std::uint32_t kUsart1 = memory_map::kUsart1.base, kUsart2 = memory_map::kUsart2.base,
                               kUsart3 = memory_map::kUsart3.base, kUsart6 = memory_map::kUsart6.base;
inline constexpr std::uint32_t kSystem = memory_map::kSystemBase;
inline constexpr int kTim7Irq = memory_map::kTim7.irq;
constexpr std::uint32_t gpio_base(char port) {
  return memory_map::kGpioA.base +
         (memory_map::kGpioB.base - memory_map::kGpioA.base) * static_cast<std::uint32_t>(port - 'A');
}

// Rows of a table of cases print as their name in test listings and failure messages (a test file
// brings this into its own namespace with `using board::testing::PrintTo;`).
template <typename Case>
requires requires(const Case& c) {
  { c.name } -> std::convertible_to<const char*>;
}
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Rig {
 public:
  explicit Rig(const Scenario& scenario = {}) : board(scenario), parts(board.parts()) {}

  std::uint32_t read(std::uint32_t address, unsigned size = 4) { return board.read(address, size); }
  void write(std::uint32_t address, std::uint32_t value, unsigned size = 4) {
    board.write(address, value, size);
  }
  void set(std::uint32_t address, std::uint32_t bits) { write(address, read(address) | bits); }
  void clear(std::uint32_t address, std::uint32_t bits) { write(address, read(address) & ~bits); }
  bool bits_set(std::uint32_t address, std::uint32_t bits) { return (read(address) & bits) == bits; }

  // Runs the core for whole cycles covering at least `duration`.
  void run_for(Ticks duration);
  void run_until(Ticks when) { run_for(when > board.now() ? when - board.now() : 0); }
  // Polls `address` one core cycle at a time until `done` holds for its value or `limit` has passed.
  bool poll(std::uint32_t address, const std::function<bool(std::uint32_t)>& done, Ticks limit);

  // SystemInit and SetSysClock as the firmware has them (168 MHz core, APB1 /4, APB2 /2 from the
  // crystal); false when the crystal did not start within the firmware's 100 ms.
  bool start_clocks();
  // A USART (1, 2, 3 or 6) as the firmware's serial set-up leaves it: pins in their alternate
  // function with pull-up, OVER8 as given, BRR, then UE, TE, RE.
  void start_usart(int number, std::uint32_t brr, bool over8);
  // Waits for TXE, then hands `byte` to the USART.
  void send(int number, std::uint8_t byte);
  static std::uint32_t usart_base(int number);

  // Sets clock-enable bits (the register at `offset` in the RCC).
  void enable(std::uint32_t rcc_offset, std::uint32_t bits) { set(kRcc + rcc_offset, bits); }

  Board board;
  Board::Parts& parts;
};

}  // namespace board::testing
