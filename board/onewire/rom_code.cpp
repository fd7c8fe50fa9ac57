/*
 * Converts ROM codes between eight bytes and 16 hex digits. parse_rom_code builds the bytes digit
 * by digit, then accepts them only if crc8 over the first seven gives the eighth, so one mistyped
 * digit is enough to have the code refused.
 */
#include "board/onewire/rom_code.h"

#include <cstdio>

#include "common/text.h"

namespace board {

namespace {

int hex_value(char c) {
  if (common::is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string byte_hex(std::uint8_t value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

std::string rom_text(const RomCode& rom) {
  std::string text;
  for (const std::uint8_t byte : rom) text += byte_hex(byte);
  return text;
}

// Works bit by bit, lowest first: when the low bit is set, it is shifted out and 0x8C is folded
// in. The single byte 0x01 passes through 8C, 46, 23, 9D, C2, 61 and BC to end at 5E.
std::uint8_t crc8(const std::uint8_t* data, std::size_t length) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8C : crc >> 1;
  }
  return crc;
}

RomCode parse_rom_code(std::string_view text) {
  const std::string what = "ROM code " + common::quoted(text);
  if (text.size() != 16)
    throw common::InputError(what + ": expected 16 hex digits, got " + std::to_string(text.size()) +
                             " characters");
  RomCode rom{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int value = hex_value(text[i]);
    if (value < 0)
      throw common::InputError(what + ": character " + std::to_string(i + 1) + " " +
                               common::quoted(text.substr(i, 1)) + " is not a hex digit");
    // The first digit of a pair is the high half: for "28" the byte goes from 0 to 0x02 to 0x28.
    rom[i / 2] = static_cast<std::uint8_t>(rom[i / 2] << 4 | value);
  }
  const std::uint8_t expected = crc8(rom.data(), 7);
  if (rom[7] != expected)
    throw common::InputError(what + ": CRC byte is " + byte_hex(rom[7]) + ", expected " + byte_hex(expected));
  return rom;
}

}  // namespace board
