#include "emu/peripheral_bus.h"

namespace emu {

namespace {

// HCLK cycles of one APB transfer: 2 PCLK cycles and the synchronisation, rounded up.
std::uint64_t apb_transfer(std::uint64_t hclk, std::uint64_t pclk, unsigned sync_halves) {
  const std::uint64_t ratio = pclk != 0 && hclk >= pclk ? hclk / pclk : 1;
  return 2 * ratio + (ratio * sync_halves + 1) / 2;
}

}  // namespace

void PeripheralBuses::set_clocks(const board::ClockTree& clocks) {
  hclk_ = clocks.hclk_hz;
  pclk1_ = clocks.pclk1_hz;
  pclk2_ = clocks.pclk2_hz;
  transfer_[kNoWait] = 0;
  transfer_[kGpio] = timing_.gpio_access_cycles;
  transfer_[kApb1] = apb_transfer(hclk_, pclk1_, timing_.apb_sync_halves);
  transfer_[kApb2] = apb_transfer(hclk_, pclk2_, timing_.apb_sync_halves);
}

}  // namespace emu
