// A 1-Wire device's 64-bit ROM code, its CRC-8 and its text form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace board {

using RomCode = std::array<std::uint8_t, 8>;  // index 0 travels first (family code), 7 is the CRC
std::uint8_t crc8(const std::uint8_t* data, std::size_t length);  // 1-Wire CRC-8 (reflected 0x8C)
std::string rom_text(const RomCode& rom);                         // 16 hex digits
RomCode parse_rom_code(std::string_view text);                    // 16 hex digits with a valid CRC byte
std::string byte_hex(std::uint8_t value);                         // two upper-case hex digits

}  // namespace board
