#include "trace/scratchpad.h"

#include <cstdio>
#include <cstdlib>

#include "board/onewire/family.h"
#include "board/onewire/rom_code.h"

namespace trace {

namespace {

bool ds18s20(FamilyCode family) { return family == static_cast<std::uint8_t>(board::Family::DS18S20); }
bool resolution_known(FamilyCode family) {
  return family == static_cast<std::uint8_t>(board::Family::DS18B20) ||
         family == static_cast<std::uint8_t>(board::Family::DS1822);
}

}  // namespace

std::optional<int> temperature_sixteenths(FamilyCode family, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  if (ds18s20(family)) {
    // 0.5 °C a count; the MSB only repeats the sign.
    const int halves = (bytes[1] & 0x80) ? static_cast<std::int8_t>(bytes[0]) : bytes[0];
    return halves * 8;
  }
  const auto word = static_cast<std::int16_t>(bytes[0] | bytes[1] << 8);
  const unsigned undefined_bits =
      resolution_known(family) && bytes.size() >= 5 ? 3 - ((bytes[4] >> 5) & 3) : 0;
  return word & ~((1 << undefined_bits) - 1);
}

bool plausible_scratchpad(FamilyCode family, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 9 || board::crc8(bytes.data(), 9) != 0) return false;
  const std::uint8_t sign_mask = ds18s20(family) ? 0xFF : 0xF8;
  const std::uint8_t sign = bytes[1] & sign_mask;
  const bool config_ok = ds18s20(family) ? bytes[4] == 0xFF : (bytes[4] & 0x9F) == 0x1F;
  if ((sign != 0 && sign != sign_mask) || !config_ok || bytes[5] != 0xFF || bytes[7] != 0x10) return false;
  const int sixteenths = *temperature_sixteenths(family, bytes);
  return sixteenths >= -55 * 16 && sixteenths <= 125 * 16;
}

std::string probe_text(int sixteenths) {
  const long thousandths = (std::labs(sixteenths) * 625L + 5) / 10;  // 1/16 °C is 62.5 thousandths
  char text[24];
  std::snprintf(text, sizeof text, "%s%ld.%03ld", sixteenths < 0 ? "-" : "", thousandths / 1000,
                thousandths % 1000);
  return text;
}

}  // namespace trace
