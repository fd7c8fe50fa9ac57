// 1-Wire bus master, bit-banged on PD3 (open drain, pull-up) and timed by a 1 us tick that the TIM7
// update interrupt counts. Standard speed; bits travel least significant first.
#pragma once

#include <cstdint>

#include "periph/platform.h"
#include "periph/types.h"

inline constexpr std::uint8_t OW_ROM_CODE_LEN = 8;
inline constexpr std::uint8_t OW_ROM_TEXT_LEN = 16;  // two hexadecimal digits per byte, in bus order

extern "C" {

// The one ROM code buffer of the system: index 0 travels first (family code), index 7 is the CRC byte.
extern std::uint8_t one_wire_rom_code[OW_ROM_CODE_LEN];
// Set by the text parser when it meets a character that is not a hexadecimal digit.
extern std::uint8_t ow_ascii_err_flag;

// Once-only set-up of the line, TIM7 and its interrupt; clears the ROM code buffer. Later calls do nothing.
void Kal_OneWire_Init(void);

// Reset pulse and presence detection: SUCCESS when a device answered.
ErrorStatus Kal_OneWire_ResetSequenz(void);
void Kal_OneWire_WriteBitLo(void);
void Kal_OneWire_WriteBitHi(void);
BitAction Kal_OneWire_ReadBit(void);
void Kal_OneWire_WriteByte(std::uint8_t wert);
std::uint8_t Kal_OneWire_ReadByte(void);
// Read ROM of a lone device into one_wire_rom_code. ERROR without a presence (the buffer is then all
// zero) and when the received code fails its CRC or is all zero (the bytes stay as received).
ErrorStatus Kal_OneWire_ReadRomCode(void);

// Parses 16 hexadecimal digits (either case) into one_wire_rom_code. A text of another length leaves
// the buffer alone; a bad digit counts as 0, sets ow_ascii_err_flag and makes the result ERROR.
ErrorStatus Kal_OneWire_Str2RomCode(const char* rom_code);
// Writes one_wire_rom_code as 16 upper-case hexadecimal digits and a terminator (17 bytes).
void Kal_OneWire_RomCode2Str(char* rom_code);

// The 1-Wire CRC-8 (x^8 + x^5 + x^4 + 1, least significant bit first, initial value 0).
std::uint8_t Kal_OneWire_Crc8(const std::uint8_t* data, std::uint8_t length);
// SUCCESS when the last of `length` bytes is the CRC-8 of the others and not all bytes are 0 (a line
// held low reads as zeros, which pass the CRC).
ErrorStatus Kal_OneWire_CheckCrc(const std::uint8_t* data, std::uint8_t length);

void TIM7_IRQHandler(void);

// ---- line layer, private to the driver; declared for its unit tests ----------------------------
// Microsecond tick counter: zeroed by each wait before the timer starts, advanced by TIM7_IRQHandler.
extern isr_shared<std::uint32_t> ow_akt_delay;
void P_OW_DataLo(void);
void P_OW_DataHi(void);
BitAction P_OW_DataRead(void);
// Busy-waits `delay` ticks.
void P_OW_Delay_us(std::uint32_t delay);
// Watches the line for `delay` ticks and returns the length in ticks of the first low phase that
// starts at a count of 1 or more and ends inside the window; 0 when there is none.
std::uint32_t P_OW_Mess_Lo_us(std::uint32_t delay);

}  // extern "C"
