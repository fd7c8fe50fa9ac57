// What a scratchpad read means: its temperature in the format of the sensor's family, whether it
// passes the checks the datasheets allow, and the line the probe prints for it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace trace {

// The family byte of the selected ROM code; nothing after Skip ROM. A family byte that names no
// family in board/onewire/family.h, or none, is read as a DS18B20 at 12 bits.
using FamilyCode = std::optional<std::uint8_t>;

// In 1/16 °C, from the temperature register in the family's format (and the configuration byte where
// it sets the resolution: the low bits below it are undefined and taken as 0); nothing when the bytes
// end before the register does.
std::optional<int> temperature_sixteenths(FamilyCode family, std::span<const std::uint8_t> bytes);

// Nine bytes whose CRC-8 is right, with the bytes the family's datasheet fixes, a consistent sign and
// a temperature within -55..+125 °C.
bool plausible_scratchpad(FamilyCode family, std::span<const std::uint8_t> bytes);

// "21.500", "-0.063": three decimals, halves rounded away from zero, as the probe prints them.
std::string probe_text(int sixteenths);
inline constexpr const char* kProbeErrorText = "-1000.000";

}  // namespace trace
