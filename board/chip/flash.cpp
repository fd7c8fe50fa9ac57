/*
 * Supplies the flash interface's register table and checks a core clock against the regulator's
 * ceiling, then against the wait states, returning the first fault as text.
 */
#include "board/chip/flash.h"

namespace board {

namespace {

using namespace flash;

constexpr RegisterSpec kFlashRegisters[] = {
    {kAcr, 0x00000000, kLatency | kPrften | kIcen | kDcen | kIcrst | kDcrst},
};

std::string mhz(std::uint64_t hz) {
  std::string text = std::to_string(hz / 1'000'000);
  if (const std::uint64_t rest = hz % 1'000'000; rest != 0) {
    // Adding 1,000,000 keeps the leading zeros: a rest of 50,000 becomes 1050000, then 050000,
    // then 05, so 8,050,000 Hz reads 8.05 MHz.
    std::string digits = std::to_string(1'000'000 + rest).substr(1);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  return text + " MHz";
}

}  // namespace

std::span<const RegisterSpec> flash_registers() { return kFlashRegisters; }

std::optional<std::string> flash_speed_fault(std::uint64_t hclk_hz, unsigned latency, bool scale1) {
  const std::uint64_t ceiling = scale1 ? kMaxHclkScale1 : kMaxHclkScale2;
  if (hclk_hz > ceiling) {
    return "HCLK " + mhz(hclk_hz) + " is above the " + mhz(ceiling) + " the regulator allows in scale " +
           (scale1 ? "1" : "2") + " (PWR_CR VOS " + (scale1 ? "1" : "0") + ")";
  }
  if (hclk_hz > kHzPerWaitState * (latency + 1)) {
    // The - 1 matches the inclusive limit above: exactly 150 MHz needs 149,999,999 / 30,000,000 =
    // 4 wait states, and 168 MHz needs 5.
    const std::uint64_t needed = (hclk_hz - 1) / kHzPerWaitState;
    return "HCLK " + mhz(hclk_hz) + " with FLASH_ACR LATENCY " + std::to_string(latency) +
           ": flash at 2.7-3.6 V needs " + std::to_string(needed) +
           " wait states or more for this clock (the core would read wrong instructions)";
  }
  return std::nullopt;
}

}  // namespace board
