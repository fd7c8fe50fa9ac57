// The STM32F405/407 memory map as the emulated core sees it: every address the emulator itself names.
#pragma once

#include <cstdint>

#include "board/chip/flash.h"
#include "board/memory_map.h"

namespace emu {

using board::memory_map::kFlashBase;
using board::memory_map::kFlashSize;
using board::memory_map::kPeripheralBase;
using board::memory_map::kPeripheralSize;
using board::memory_map::kRamBase;
using board::memory_map::kRamSize;
using board::memory_map::kSystemBase;
using board::memory_map::kSystemSize;
inline constexpr std::uint32_t kBootAlias = 0;  // main flash again, as booting from it maps it
// The page of system memory with the unique ID and the flash size (read only; the OTP area in it
// reads erased).
inline constexpr std::uint32_t kSystemMemoryBase = 0x1FFF7000;
inline constexpr std::uint32_t kSystemMemorySize = 0x1000;

// Where loads and stores reach the board: the peripherals, the system control space and the debug
// unit's pages (each a whole number of 4 KB pages, as the emulator maps them).
struct DeviceWindow {
  std::uint32_t base, size;
};
inline constexpr DeviceWindow kDeviceWindows[] = {
    {kPeripheralBase, kPeripheralSize},
    {kSystemBase, kSystemSize},
    {board::memory_map::kDwt.base, board::memory_map::kDwt.size},
    {board::memory_map::kDbgmcu.base, board::memory_map::kDbgmcu.size}};
inline constexpr std::uint32_t kPrivateBusBase = 0xE0000000;

inline constexpr std::uint32_t kFlashAcr = board::memory_map::kFlash.base + board::flash::kAcr;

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
