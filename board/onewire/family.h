// The DS18x20 families the board models, by their ROM code's family byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace board {

enum class Family : std::uint8_t { DS18S20 = 0x10, DS1822 = 0x22, DS18B20 = 0x28 };

Family parse_family(std::string_view name);  // ds18b20, ds1822, ds18s20
std::string family_name(Family family);

}  // namespace board
