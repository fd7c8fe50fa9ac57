// The DS18x20 families, one row each of the datasheet facts that tell them apart: the sensor model
// behaves by its family's row, the parsers and help text name the rows, and the trace tool reads a
// captured scratchpad by the row of the ROM code's family byte. A new family is a new row.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "board/time.h"

namespace board {

// Each family's value is its ROM code's family byte.
enum class Family : std::uint8_t { DS18S20 = 0x10, DS1822 = 0x22, DS18B20 = 0x28 };

// What a scratchpad byte before the CRC holds.
enum class ScratchpadField : std::uint8_t {
  TemperatureLsb,
  TemperatureMsb,
  Th,             // the alarm's high threshold, EEPROM-backed
  Tl,             // its low threshold, EEPROM-backed
  Configuration,  // resolution (R1 R0), EEPROM-backed
  CountRemain,    // COUNT_REMAIN: the counts left of the last degree, for a finer reading than the register
  CountPerC,      // COUNT_PER_C: COUNT_REMAIN's counts a degree, reads `value`
  Fixed,          // reserved, reads `value`
  Unspecified,    // reserved, no value published; the model answers `value`
};

struct ScratchpadByte {
  ScratchpadField field;
  std::uint8_t value = 0;  // CountPerC, Fixed, Unspecified
};

struct FamilyFacts {
  Family family;
  std::string_view name;                     // as runs and scenario files name it
  std::array<ScratchpadByte, 8> scratchpad;  // bytes 0-7; byte 8 is their CRC-8
  // The temperature register, two's complement in bytes 0 and 1.
  int counts_per_degree;  // 16: 1/16 °C; 2: 0.5 °C
  std::uint8_t msb_sign;  // the bits of the MSB that all repeat the sign
  // The configuration register reads (written & writable) | fixed.
  std::uint8_t config_writable;
  std::uint8_t config_fixed;
  bool resolution_settable;  // by R1 R0 (bits 6 and 5): 9, 10, 11 or 12 bits
  // The maximum conversion time (tCONV) by R1 R0; a family of fixed resolution has only the first.
  std::array<Ticks, 4> conversion_time;
  std::uint8_t write_scratchpad_bytes;  // TH, TL[, configuration]
  std::array<std::uint8_t, 3> eeprom;   // TH, TL, configuration as shipped (0xFF without one)
};

// The rows, in the order help texts list them.
std::span<const FamilyFacts> families();

// The row of a family byte; nothing for one no row has.
const FamilyFacts* find_family(std::uint8_t code);
const FamilyFacts& family_facts(Family family);  // throws common::InputError for a value no row has

Family parse_family(std::string_view name);  // a row's name, in any case
std::string family_name(Family family);
// The rows' names in order, separated by commas and the last by `last_separator`.
std::string family_names(std::string_view last_separator);

// The scratchpad byte holding `field`; nothing when the family has none.
constexpr std::optional<std::size_t> scratchpad_index(const FamilyFacts& facts, ScratchpadField field) {
  for (std::size_t i = 0; i < facts.scratchpad.size(); ++i)
    if (facts.scratchpad[i].field == field) return i;
  return std::nullopt;
}
// The maximum conversion time at the resolution the configuration byte selects.
Ticks conversion_time(const FamilyFacts& facts, std::uint8_t config);
// R1 R0 of a configuration byte: 0 for 9 bits to 3 for 12.
constexpr unsigned resolution_index(std::uint8_t config) { return (config >> 5) & 3; }

}  // namespace board
