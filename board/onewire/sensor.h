// A sensor as a run sets it up (family, ROM code, temperature over time, answer timing, power), and the
// text forms it is given in.
#pragma once

#include <cstdint>
#include <istream>
#include <string_view>
#include <vector>

#include "board/onewire/family.h"
#include "board/onewire/rom_code.h"
#include "board/time.h"

namespace board {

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
