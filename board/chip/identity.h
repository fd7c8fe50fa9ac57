// What the chip says of itself, as firmware and debuggers read it: the core's CPUID, the MCU's
// DBGMCU_IDCODE, the 96-bit unique ID and the flash size. The unique ID differs from chip to chip; this
// board's is a fixed one. The revision is rev 2's (REV_ID 0x1007).
#pragma once

#include <cstdint>

namespace board::identity {

inline constexpr std::uint32_t kCpuid = 0x410FC241;  // Cortex-M4 r0p1 (SCB CPUID, 0xE000ED00)
inline constexpr std::uint32_t kIdcode =
    0x10076413;  // REV_ID 0x1007, DEV_ID 0x413 (F405/407/415/417), at DBGMCU's base
inline constexpr std::uint32_t kUniqueIdAddress = 0x1FFF7A10;
inline constexpr std::uint32_t kUniqueId[3] = {0x0033002B, 0x3436510A, 0x37383633};
inline constexpr std::uint32_t kFlashSizeAddress = 0x1FFF7A22;
inline constexpr std::uint16_t kFlashSizeKb = 1024;

}  // namespace board::identity
