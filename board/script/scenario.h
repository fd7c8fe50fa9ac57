// What a run of the simulated board is made of: its sensors and the faults scheduled on it, and the
// text forms of its values (sensors, ROM codes, timings, temperature profiles).
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "board/time.h"
#include "common/text.h"

namespace board {

enum class Family : std::uint8_t { DS18S20 = 0x10, DS1822 = 0x22, DS18B20 = 0x28 };

using RomCode = std::array<std::uint8_t, 8>;  // index 0 travels first (family code), 7 is the CRC

// Where inside the published windows a sensor places its answers (presence wait and length,
// write sampling point, read hold time).
enum class SlotTiming : std::uint8_t { Typical, Earliest, Latest };

// A sensor's answers in time, each inside its published window.
struct SensorTiming {
  Ticks presence_wait;    // tPDHIGH, 15-60 µs: from the reset's rising edge to the presence pulse
  Ticks presence_length;  // tPDLOW, 60-240 µs
  Ticks write_sample;     // 15-60 µs after a write slot's falling edge the line is sampled
  Ticks read0_hold;       // 15-60 µs after a read slot's falling edge a 0 sent is let go
  bool operator==(const SensorTiming&) const = default;
};
// At Earliest a 0 is held one tick past 15 µs, so that a master sampling at exactly 15 µs still reads it.
SensorTiming sensor_timing(SlotTiming corner);

struct TemperaturePoint {
  Ticks at;
  double celsius;
};

struct SensorSpec {
  Family family = Family::DS1822;
  RomCode rom{};
  // One point: constant. Several: linear between points, held before the first and after the last.
  std::vector<TemperaturePoint> temperature{{0, 21.5}};
  SensorTiming timing = sensor_timing(SlotTiming::Typical);
  // Powered from the data line: answers Read Power Supply with 0, and converts or copies only while the
  // master holds the line high with a strong pull-up.
  bool parasite = false;
  bool attached_at_start = true;
  bool stuck_conversion = false;  // Convert T never completes
};

// Attaching or detaching sensors at a time; `sensor` < 0 means every sensor.
struct PresenceChange {
  Ticks at;
  bool attached;
  int sensor = -1;
};

// The line held low from `at` for `duration` (kNever: for the rest of the run).
struct LineHeldLow {
  Ticks at;
  Ticks duration = kNever;
};

// Bytes arriving on a USART's RX pin, sent back to back at `baud` from `at` on.
struct SerialInput {
  Ticks at;
  std::string bytes;
  int usart = 3;
  std::uint32_t baud = 115200;
};

struct Scenario {
  std::vector<SensorSpec> sensors;
  std::vector<PresenceChange> presence_changes;
  std::vector<LineHeldLow> line_held_low;
  // Bit slots on the 1-Wire bus (counted from 1 since power-up; reset pulses are not slots) whose bit
  // is inverted on the wire: in a write slot the devices read the opposite bit, in a read slot the
  // master reads the opposite of what the devices send.
  std::vector<std::uint64_t> flipped_slots;
  std::vector<SerialInput> serial_input;
  bool crystal = true;
  Ticks crystal_startup = ms(2);  // HSE ready this long after HSEON: the data sheet's typical start-up
  // PLL ready this long after PLLON: the data sheet's maximum lock time at a 432 MHz VCO, the larger of the
  // two it gives (at 100 MHz: 200 µs); the 336 MHz VCO here lies between them.
  Ticks pll_lock = us(300);
  double conversion_scale = 1.0;  // sensor conversion and copy times multiplied by this
  // The 1-Wire line's pull-up to 3.3 V and its capacitance (cable, sensors, pin): they set how long the
  // line takes to rise after the last party lets go. Default: 4.7 kΩ and a short cable.
  double pullup_ohms = 4700;
  double bus_capacitance_farads = 100e-12;
};

// The latest virtual time a fault or input may be set for: leaves room for what follows it.
inline constexpr Ticks kLatestTime = kNever / 2;
// The fastest a USART of this chip runs: 84 MHz APB2 with 8x oversampling.
inline constexpr std::uint32_t kMaxSerialBaud = 10'500'000;

// Bad scenario values, as any bad text from outside; what() names the value and why it is refused.
using ScenarioError = InputError;

std::uint8_t crc8(const std::uint8_t* data, std::size_t length);  // 1-Wire CRC-8 (reflected 0x8C)

std::string rom_text(const RomCode& rom);  // 16 hex digits

RomCode parse_rom_code(std::string_view text);  // 16 hex digits with a valid CRC byte
Family parse_family(std::string_view name);     // ds18b20, ds1822, ds18s20
std::string family_name(Family family);
// FAMILY:ROMCODE[@TEMP][/OPTION]..., OPTION a timing (see parse_sensor_timing) or "parasite".
SensorSpec parse_sensor(std::string_view text);
void check_family(const SensorSpec& sensor);  // the ROM code's family byte is the family's
// "earliest", "typical", "latest", or comma-separated KEY=MICROSECONDS over the typical values (after a
// corner: over that corner's), KEY one of pdhigh, pdlow, sample, hold; each inside its window.
SensorTiming parse_sensor_timing(std::string_view text);
// A temperature for a sensor to hold: degrees Celsius within the range the sensors publish, -55 to
// +125. What a sensor reports outside it is not published, so the board refuses to guess.
inline constexpr double kLowestCelsius = -55.0, kHighestCelsius = 125.0;
double parse_sensor_celsius(std::string_view text);
// "seconds,celsius" lines. Reads at most kMaxProfileLine characters a line and kMaxProfileLines lines.
inline constexpr std::size_t kMaxProfileLine = 256;
inline constexpr std::uint64_t kMaxProfileLines = 1'000'000;
std::vector<TemperaturePoint> parse_temperature_profile(std::istream& csv);

}  // namespace board
