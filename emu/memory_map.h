// The STM32F405/407 memory map as the emulated core sees it: every address the emulator itself names.
#pragma once

#include <cstdint>

namespace emu {

inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::uint32_t kFlashSize = 1u << 20;
inline constexpr std::uint32_t kBootAlias = 0;  // main flash again, as booting from it maps it
inline constexpr std::uint32_t kRamBase = 0x20000000;
inline constexpr std::uint32_t kRamSize = 128u << 10;
inline constexpr std::uint32_t kPeripheralBase = 0x40000000;
inline constexpr std::uint32_t kPeripheralSize = 0x20000000;
inline constexpr std::uint32_t kSystemBase = 0xE000E000;
inline constexpr std::uint32_t kSystemSize = 0x1000;
inline constexpr std::uint32_t kPrivateBusBase = 0xE0000000;

// The peripheral buses, by the blocks behind each (for the bus timing).
inline constexpr std::uint32_t kApb1Base = 0x40000000;
inline constexpr std::uint32_t kApb1Size = 0x10000;
inline constexpr std::uint32_t kApb2Base = 0x40010000;
inline constexpr std::uint32_t kApb2Size = 0x10000;
inline constexpr std::uint32_t kAhbBase = 0x40020000;  // AHB1 and AHB2
inline constexpr std::uint32_t kAhbSize = 0x20000000;
inline constexpr std::uint32_t kRccBase = 0x40023800;  // RCC and the flash interface
inline constexpr std::uint32_t kRccAndFlashSize = 0x800;
inline constexpr std::uint32_t kFlashAcr = 0x40023C00;  // the flash interface's access control register

// Odd, so never the start of a block: "no address" where one is kept.
inline constexpr std::uint32_t kNoAddress = 1;

constexpr bool in_flash(std::uint32_t address) {
  return address - kFlashBase < kFlashSize || address - kBootAlias < kFlashSize;
}
// Loads and stores there reach the board (or the private peripheral bus), not memory.
constexpr bool in_device_space(std::uint32_t address) {
  return address - kPeripheralBase < kPeripheralSize || address >= kPrivateBusBase;
}

// Bytes from `address` to the end of the region [base, base + size), 0 outside it.
constexpr std::uint32_t left_in(std::uint32_t base, std::uint32_t size, std::uint32_t address) {
  return address - base < size ? size - (address - base) : 0;
}

}  // namespace emu
