#include "trace/scratchpad.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "board/onewire/family.h"
#include "board/onewire/rom_code.h"

namespace trace {

namespace {

using board::ScratchpadField;

// A capture's family: its row, and whether the configuration byte tells the resolution. A capture that
// names no family the table knows is read as a DS18B20 at 12 bits.
struct Reading {
  const board::FamilyFacts& facts;
  bool resolution_known;
};

Reading reading_of(FamilyCode family) {
  const board::FamilyFacts* known = family ? board::find_family(*family) : nullptr;
  if (known) return {*known, known->resolution_settable};
  return {board::family_facts(board::Family::DS18B20), false};
}

// A byte against what the datasheet fixes of it (the temperature and its range are judged as a whole).
bool byte_plausible(const board::FamilyFacts& facts, const board::ScratchpadByte& layout,
                    std::uint8_t value) {
  switch (layout.field) {
    case ScratchpadField::TemperatureMsb: {
      const std::uint8_t sign = value & facts.msb_sign;
      return sign == 0 || sign == facts.msb_sign;
    }
    case ScratchpadField::Configuration: return (value & ~facts.config_writable) == facts.config_fixed;
    case ScratchpadField::CountPerC:
    case ScratchpadField::Fixed: return value == layout.value;
    default: return true;
  }
}

}  // namespace

std::optional<int> temperature_sixteenths(FamilyCode family, std::span<const std::uint8_t> bytes) {
  const auto [facts, resolution_known] = reading_of(family);
  const std::size_t lsb = *scratchpad_index(facts, ScratchpadField::TemperatureLsb);
  const std::size_t msb = *scratchpad_index(facts, ScratchpadField::TemperatureMsb);
  if (bytes.size() <= std::max(lsb, msb)) return std::nullopt;
  const int step = 16 / facts.counts_per_degree;
  if (facts.msb_sign == 0xFF) {
    // The MSB only repeats the sign.
    const int counts = (bytes[msb] & 0x80) ? static_cast<std::int8_t>(bytes[lsb]) : bytes[lsb];
    return counts * step;
  }
  // Below the resolution the low bits are undefined: taken as 0.
  const auto word = static_cast<std::int16_t>(bytes[lsb] | bytes[msb] << 8);
  const auto config = scratchpad_index(facts, ScratchpadField::Configuration);
  const unsigned undefined_bits =
      resolution_known && config && bytes.size() > *config ? 3 - board::resolution_index(bytes[*config]) : 0;
  return (word & ~((1 << undefined_bits) - 1)) * step;
}

bool plausible_scratchpad(FamilyCode family, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 9 || board::crc8(bytes.data(), 9) != 0) return false;
  const board::FamilyFacts& facts = reading_of(family).facts;
  for (std::size_t i = 0; i < facts.scratchpad.size(); ++i)
    if (!byte_plausible(facts, facts.scratchpad[i], bytes[i])) return false;
  const int sixteenths = *temperature_sixteenths(family, bytes);
  return sixteenths >= -55 * 16 && sixteenths <= 125 * 16;
}

std::string probe_text(int sixteenths) {
  // Adding 5 rounds halves up: 1 gives 630 / 10 = 63, printed 0.063.
  const long thousandths = (std::labs(sixteenths) * 625L + 5) / 10;  // 1/16 °C is 62.5 thousandths
  char text[24];
  // The sign is printed apart because -0.063 has a whole part of 0, which would lose it.
  std::snprintf(text, sizeof text, "%s%ld.%03ld", sixteenths < 0 ? "-" : "", thousandths / 1000,
                thousandths % 1000);
  return text;
}

}  // namespace trace
