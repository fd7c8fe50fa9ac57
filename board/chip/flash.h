// The flash interface register (FLASH_ACR) and the rule that its wait states suit the core clock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "board/chip/register_block.h"

namespace board {

namespace flash {
inline constexpr std::uint32_t kAcr = 0x00;
inline constexpr std::uint32_t kLatency = 0x7, kPrften = 1u << 8, kIcen = 1u << 9, kDcen = 1u << 10,
                               kIcrst = 1u << 11, kDcrst = 1u << 12;
}  // namespace flash

// FLASH_ACR: LATENCY, PRFTEN, ICEN, DCEN and the two cache resets; stored.
std::span<const RegisterSpec> flash_registers();

// The board's supply is 3.3 V: the 2.7-3.6 V column of the wait-state table, 30 MHz per wait state,
// HCLK at most 168 MHz with the regulator in scale 1 (PWR_CR VOS = 1), 144 MHz in scale 2.
inline constexpr std::uint64_t kHzPerWaitState = 30'000'000;
inline constexpr std::uint64_t kMaxHclkScale1 = 168'000'000, kMaxHclkScale2 = 144'000'000;

// What is wrong with running the core at `hclk_hz` from flash with `latency` wait states and the
// regulator in scale 1 or 2, or nothing. On the chip the core would read wrong instructions and data.
std::optional<std::string> flash_speed_fault(std::uint64_t hclk_hz, unsigned latency, bool scale1);

}  // namespace board
