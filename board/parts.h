// Everything the board is made of, wired together. Board::parts() hands them to those that watch or
// drive a model directly: tests, the programs' session, the campaign and the benchmarks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "board/board.h"
#include "board/chip/basic_timer.h"
#include "board/chip/clock.h"
#include "board/chip/debug_unit.h"
#include "board/chip/flash.h"
#include "board/chip/gpio.h"
#include "board/chip/nvic.h"
#include "board/chip/register_block.h"
#include "board/chip/reset.h"
#include "board/chip/systick.h"
#include "board/chip/usart.h"
#include "board/io/sigrok_session.h"
#include "board/io/terminal.h"
#include "board/io/vcd.h"
#include "board/onewire/network.h"
#include "board/run_control.h"
#include "board/scheduler.h"
#include "board/script/script_runner.h"

namespace board {

// How a word address in the peripheral space finds its model: one entry per 1 KB block.
struct MappedBlock {
  RegisterBlock* block = nullptr;
  const std::uint32_t* enable = nullptr;  // the RCC enable register that gates the block
  std::uint32_t enable_bit = 0;
};

// The scripts' port on the board's parts.
class PartsScriptPort final : public ScriptPort {
 public:
  explicit PartsScriptPort(Board::Parts& parts) : parts_(parts) {}
  Scheduler& scheduler() override;
  std::size_t sensor_count() const override;
  Ds18x20& sensor(std::size_t index) override;
  void short_line(Ticks duration) override;
  void reset(ResetKind kind, Ticks power_off) override;
  void flip_slot(std::uint64_t number) override;
  std::uint64_t next_slot() const override;
  void send_serial(int usart, std::string_view bytes, std::uint32_t baud) override;
  bool pin_level(char port, unsigned pin) const override;
  void mark(const std::string& name) override;
  void request_stop(std::string reason) override;

 private:
  Board::Parts& parts_;
};

struct Board::Parts {
  explicit Parts(const Scenario& scenario);

  GpioPort& port(char name) { return gpio[static_cast<std::size_t>(name - 'A')]; }
  Usart& usart(int number);
  std::optional<std::size_t> run_script(Script script);
  void mark(const std::string& name);           // a named marker in the waveform, if one is recorded
  void reset(ResetKind kind, Ticks power_off);  // Board::reset
  void reset_chip(ResetKind kind);              // every model of the chip to its reset values
  UnmodelledAccess& unmodelled_at(std::uint32_t address);

  const Scenario scenario;
  Scheduler scheduler;
  Rcc rcc;
  Nvic nvic;
  Scb scb;
  std::uint64_t cycles_run = 0;  // the core's cycles the board has been run through
  DebugUnit debug_unit{cycles_run};
  SysTick systick;
  StoredRegisters pwr;
  StoredRegisters flash;
  std::array<GpioPort, 4> gpio;  // ports A to D
  BasicTimer tim6, tim7;
  Usart usart1, usart2, usart3, usart6;
  OneWireNetwork onewire;
  Terminal terminal;
  RunControl run;
  ResetControl resets;
  std::string restart_refusal;  // why the front end cannot restart the core, if it cannot
  // The waveforms being recorded: the VCD, the sigrok session.
  enum Waveform : std::size_t { kVcd, kSession };
  std::array<std::unique_ptr<WaveformRecorder>, 2> waveforms;
  std::vector<WaveformWire> waveform_wires();  // the wires' levels now
  void record(std::size_t wire, Ticks at, bool level);
  void stop_waveform(Waveform which);  // its end now
  Counters counters;                   // the bus counts are taken from the bus when asked
  std::map<std::uint32_t, UnmodelledAccess> unmodelled;
  ScriptBook script_book;
  PartsScriptPort script_port{*this};
  std::vector<std::unique_ptr<ScriptRunner>> scripts;

  static constexpr std::uint32_t kMappedBase = 0x40000000, kMappedSpan = 0x24000, kBlockShift = 10;
  std::array<MappedBlock, (kMappedSpan >> kBlockShift)> map{};

  Clock core_clock;        // HCLK
  CycleCarry core_cycles;  // the core's cycles into ticks

 private:
  void map_block(const MemoryBlock& where, RegisterBlock& model);
  void wire_onewire();
  void wire_usart_pins();
  void wire_vcd_observers();
  void core_clock_changed();
  void check_flash_speed();
};

}  // namespace board
