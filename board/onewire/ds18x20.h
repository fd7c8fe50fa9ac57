// DS18B20, DS1822 and DS18S20 temperature sensors, with their own supply or parasite-powered, as state
// machines on the edges of the 1-Wire line.
//
// Choices where the published behaviour leaves room:
// - The temperature is taken when a conversion starts; the result appears in the scratchpad when it ends.
// - It is clamped to -55..+125 °C and rounded to the nearest 1/16 °C (halves away from zero). At 9, 10 and
//   11 bits the undefined low bits of the temperature word keep those true 12-bit bits.
// - DS18S20: the 0.5 °C register is the 1/16 °C value rounded to the nearest half (halves up); COUNT_REMAIN
//   is then chosen so that TEMP_READ - 0.25 + (COUNT_PER_C - COUNT_REMAIN) / COUNT_PER_C gives that value.
// - Write Scratchpad takes effect byte by byte; bytes after the last register are ignored.
// - Convert T and Copy Scratchpad keep read slots at 0 until they end; a new one abandons one still
//   running. A stuck conversion never ends: resets do not end it, only a power cycle or a Convert T (stuck
//   again) or Copy Scratchpad that replaces it.
// - Copy Scratchpad writes the EEPROM when it ends; a power loss before leaves the EEPROM as it was.
// - Parasite power: a conversion or copy takes effect only if the master's strong pull-up comes on within
//   10 µs (tSPON) of the command's end (counted from the longest slot, 120 µs after its last slot's falling
//   edge) and the line does not fall again until it ends; otherwise the scratchpad or EEPROM keeps what it
//   held (the power-on +85 °C before any conversion). Read slots meanwhile are left alone (read 1): the busy
//   status is not available in this mode.
// - A falling edge that starts a slot before the device is done with the previous one leaves the device
//   silent until the next reset. Edges during its own presence sequence are ignored (other devices'
//   presence pulses).
#pragma once

#include <array>
#include <cstdint>

#include "board/onewire/bus.h"
#include "board/onewire/sensor.h"
#include "board/scheduler.h"

namespace board {

using Scratchpad = std::array<std::uint8_t, 9>;

// Linear between points, held before the first and after the last.
double temperature_at(const std::vector<TemperaturePoint>& profile, Ticks at);

// Temperature in 1/16 °C as the sensor quantises it.
int quantise(double celsius);

class Ds18x20 : public OneWireDevice, private Timed {
 public:
  // Throws common::InputError for a setup that cannot be simulated (no or unordered temperature points).
  Ds18x20(Scheduler& scheduler, OneWireBus& bus, const SensorSpec& setup, double conversion_scale = 1.0);
  ~Ds18x20();

  void attach();  // power-up: EEPROM into the scratchpad, +85 °C, waits for a reset
  void detach();  // electrically absent
  bool attached() const { return phase_ != Phase::Absent; }

  const SensorSpec& setup() const { return setup_; }
  // Changes while running: the temperature over time from now on (common::InputError as the constructor), and
  // whether conversions started from now on never end.
  void set_temperature(std::vector<TemperaturePoint> profile);
  const std::vector<TemperaturePoint>& temperature() const { return temperature_profile_; }
  void set_stuck_conversion(bool stuck) { stuck_conversion_ = stuck; }
  Scratchpad scratchpad() const;                                  // with its CRC byte
  std::array<std::uint8_t, 3> eeprom() const { return eeprom_; }  // TH, TL, configuration
  bool alarm() const { return alarm_; }
  bool busy() const { return job_ != Job::None; }

  // OneWireDevice
  void on_line(Ticks at, bool high) override;
  bool sending() const override;
  void on_strong_pullup(Ticks at, bool on) override;

 private:
  enum class Phase : std::uint8_t {
    Absent,
    Silent,  // until the next reset
    PresenceWait,
    PresencePulse,
    RomCommand,
    MatchRom,
    ReadRom,
    Search,  // per ROM bit: send it, send its complement, receive the master's choice
    FunctionCommand,
    WriteScratchpad,
    ReadScratchpad,  // nine bytes, then ones
    StatusPoll,      // 0 while busy, 1 when done
    PowerSupply,     // 1: externally powered
  };
  enum class Job : std::uint8_t { None, Convert, Copy };
  // A parasite-powered job's supply: the strong pull-up awaited, on, or missed.
  enum class JobPower : std::uint8_t { Awaited, On, Missed };

  struct JobTimer : Timed {
    explicit JobTimer(Ds18x20& owner) : owner(owner) {}
    void on_time(Ticks) override { owner.finish_job(); }
    Ds18x20& owner;
  };

  void on_time(Ticks now) override;
  void reset();
  void enter(Phase phase);
  void go_silent();
  void pull(bool low);
  void start_slot(Ticks at);
  bool slot_sends() const;
  bool bit_to_send() const;
  void bit_sent();
  void bit_received(bool bit);
  bool receive_byte_bit(bool bit);
  bool rom_bit(unsigned index) const;
  void on_rom_command(std::uint8_t code);
  void on_function_command(std::uint8_t code);
  void on_scratchpad_byte(std::uint8_t value);
  void start_job(Job job, Ticks duration);
  void finish_job();
  std::uint8_t scratchpad_byte(const ScratchpadByte& byte, std::uint16_t temperature_word) const;
  int whole_degrees() const;

  Scheduler& scheduler_;
  OneWireBus& bus_;
  const SensorSpec setup_;
  const FamilyFacts& facts_;
  const double conversion_scale_;
  const SensorTiming& windows_;
  JobTimer job_timer_{*this};
  std::vector<TemperaturePoint> temperature_profile_;
  bool stuck_conversion_;

  // Registers
  std::array<std::uint8_t, 3> eeprom_;
  std::uint8_t th_ = 0, tl_ = 0, config_ = 0;
  int temperature_ = 0;  // 1/16 °C
  bool alarm_ = false;
  Job job_ = Job::None;
  int job_temperature_ = 0;
  JobPower job_power_ = JobPower::On;
  Ticks power_deadline_ = 0;  // the strong pull-up must be on by then

  // Bus side
  Phase phase_ = Phase::Absent;
  bool pulling_ = false;
  bool in_slot_ = false;  // a slot under way: its sample or release is pending
  bool slot_sends_ = false;
  Ticks low_since_ = 0;
  unsigned bit_index_ = 0;  // within the phase
  std::uint8_t byte_ = 0;   // being received
  unsigned byte_bits_ = 0;
  Scratchpad outgoing_{};  // what Read Scratchpad sends
};

}  // namespace board
