// Everything the board is made of, wired together. Tests reach the models through Board::parts().
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "board/basic_timer.h"
#include "board/board.h"
#include "board/clock.h"
#include "board/flash.h"
#include "board/gpio.h"
#include "board/nvic.h"
#include "board/onewire_network.h"
#include "board/register_block.h"
#include "board/scheduler.h"
#include "board/script_runner.h"
#include "board/systick.h"
#include "board/terminal.h"
#include "board/usart.h"
#include "board/vcd.h"

namespace board {

// When and why the board asks its CPU front end to stop.
class RunControl : private Timed {
 public:
  explicit RunControl(Scheduler& scheduler) : scheduler_(scheduler) {}
  void stop_at(Ticks when);
  void stop_after_lines(std::uint64_t limit, std::uint64_t sent);
  void line_sent(std::uint64_t sent);  // USART3 sent its `sent`-th LF
  void request(std::string reason);    // the first reason given stands
  void fault(std::string reason);      // a stop for a set-up the chip cannot run
  bool requested() const { return requested_; }
  bool faulted() const { return faulted_; }
  const std::string& reason() const { return reason_; }

 private:
  void on_time(Ticks now) override;

  Scheduler& scheduler_;
  std::uint64_t line_limit_ = 0;
  bool has_line_limit_ = false;
  bool requested_ = false;
  bool faulted_ = false;
  std::string reason_;
};

// How a word address in the peripheral space finds its model: one entry per 1 KB block.
struct MappedBlock {
  RegisterBlock* block = nullptr;
  const std::uint32_t* enable = nullptr;  // the RCC enable register that gates the block
  std::uint32_t enable_bit = 0;
};

struct Board::Parts {
  explicit Parts(const Scenario& scenario);

  GpioPort& port(char name) { return gpio[static_cast<std::size_t>(name - 'A')]; }
  Usart& usart(int number);
  void run_script(Script script);
  void mark(const std::string& name);  // a named marker in the waveform, if one is recorded

  const Scenario scenario;
  Scheduler scheduler;
  Rcc rcc;
  Nvic nvic;
  Scb scb;
  SysTick systick;
  StoredRegisters pwr;
  StoredRegisters flash;
  std::array<GpioPort, 4> gpio;  // ports A to D
  BasicTimer tim6, tim7;
  Usart usart1, usart2, usart3, usart6;
  OneWireNetwork onewire;
  Terminal terminal;
  RunControl run;
  std::unique_ptr<VcdWriter> vcd;
  Counters counters;  // the bus counts are taken from the bus when asked
  ScriptBook script_book;
  std::vector<std::unique_ptr<ScriptRunner>> scripts;

  static constexpr std::uint32_t kMappedBase = 0x40000000, kMappedSpan = 0x24000, kBlockShift = 10;
  std::array<MappedBlock, (kMappedSpan >> kBlockShift)> map{};

  // Core cycles to ticks: whole ticks per cycle when HCLK divides the tick rate, else exact division
  // with the remainder carried.
  std::uint64_t ticks_per_cycle = 0;
  std::uint64_t cycle_carry = 0;
  std::uint64_t core_hz = 0;

 private:
  void map_block(std::uint32_t base, RegisterBlock& block, const std::uint32_t& enable, std::uint32_t bit);
  void wire_onewire();
  void wire_usart_pins();
  void wire_vcd_observers();
  void core_clock_changed();
  void check_flash_speed();
};

}  // namespace board
