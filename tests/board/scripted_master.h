// A 1-Wire master for the model tests: drives the bus in virtual time with chosen slot timings and
// samples the line where a real master would.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "board/board.h"
#include "board/onewire/bus.h"
#include "board/onewire/ds18x20.h"
#include "board/onewire/network.h"
#include "board/parts.h"
#include "board/scheduler.h"
#include "board/script/scenario.h"

namespace board::test {

// The recommended standard-speed software master timing (A to J), changeable per test.
struct MasterTiming {
  Ticks write1_low = us(6), write1_rest = us(64);                             // A, B
  Ticks write0_low = us(60), write0_rest = us(10);                            // C, D
  Ticks read_low = us(6), read_sample = us(9), read_rest = us(55);            // A, E, F
  Ticks reset_low = us(480), presence_sample = us(70), reset_rest = us(410);  // H, I, J
};

class ScriptedMaster {
 public:
  ScriptedMaster(Scheduler& scheduler, OneWireBus& bus, MasterTiming timing = {})
      : timing(timing), scheduler_(scheduler), bus_(bus) {}

  void wait(Ticks duration) { scheduler_.advance_to(scheduler_.now() + duration); }
  Ticks now() const { return scheduler_.now(); }
  // Drives the line low for `low`, then releases it for `rest`.
  void pulse(Ticks low, Ticks rest);

  bool reset();  // true when the line was low at the presence sample and high again at the end
  void write_bit(bool bit);
  bool read_bit();
  void write(std::initializer_list<std::uint8_t> bytes);
  void write_byte(std::uint8_t byte);
  std::uint8_t read_byte();
  std::vector<std::uint8_t> read(std::size_t count);
  // Reset, then Match ROM for `rom` (or Skip ROM without one), then `command`. False without presence.
  bool address(const RomCode* rom, std::uint8_t command);
  // Read slots until one answers 1, at most `limit`; returns how many were made.
  unsigned poll(unsigned limit);

  MasterTiming timing;

 private:
  Scheduler& scheduler_;
  OneWireBus& bus_;
};

// Reset, address, Read Scratchpad, nine bytes, reset.
Scratchpad read_scratchpad(ScriptedMaster& master, const RomCode* rom = nullptr);
// Reset, address, Convert T, read slots until it is done (or `limit` slots), reset. Returns the slots polled.
unsigned convert(ScriptedMaster& master, const RomCode* rom = nullptr, unsigned limit = 1'000'000);
// Reset, address, Write Scratchpad with `bytes`, reset.
void write_scratchpad(ScriptedMaster& master, std::initializer_list<std::uint8_t> bytes,
                      const RomCode* rom = nullptr);

// Where a conversion was seen to end, from the moment the device took Convert T's last bit: after the
// last read slot that found it busy (nothing: none did) and by the first that found it done.
struct ConversionSeen {
  std::optional<Ticks> last_busy;
  Ticks first_done;
  // A conversion of `time` looks so to a master polling with 70 µs slots.
  bool took(Ticks time) const {
    return (!last_busy || *last_busy < time) && first_done >= time && first_done < time + us(70);
  }
};
// Reset, address, Convert T, read slots until it is done (no reset after).
ConversionSeen timed_conversion(ScriptedMaster& master, const RomCode* rom = nullptr);

// A ROM code of `family` with serial number `serial` and its CRC byte.
RomCode make_rom(Family family, std::uint64_t serial);

// A bus with the scenario's sensors and a master on it.
// The master on a whole board's line, so that the scenario's faults run as they do in any run.
struct Rig {
  explicit Rig(const Scenario& scenario)
      : board(scenario),
        scheduler(board.parts().scheduler),
        network(board.parts().onewire),
        master(scheduler, network.bus()) {}
  Board board;
  Scheduler& scheduler;
  OneWireNetwork& network;
  ScriptedMaster master;
};

// On a line without capacitance: edges exactly where the parties make them.
Scenario one_sensor(Family family, double celsius = 21.5, SlotTiming timing = SlotTiming::Typical);

// Every ROM code that answers `command` (Search ROM 0xF0 or Alarm Search 0xEC), with the usual
// discrepancy-tracking search.
std::vector<RomCode> search(ScriptedMaster& master, std::uint8_t command);

}  // namespace board::test
