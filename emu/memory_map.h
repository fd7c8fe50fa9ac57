// The STM32F405/407 memory map as the emulated core sees it.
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

constexpr bool in_flash(std::uint32_t address) {
  return address - kFlashBase < kFlashSize || address - kBootAlias < kFlashSize;
}
// Loads and stores there reach the board (or the private peripheral bus), not memory.
constexpr bool in_device_space(std::uint32_t address) {
  return address - kPeripheralBase < kPeripheralSize || address >= 0xE0000000;
}

}  // namespace emu
