// How long the core's loads and stores to peripherals take, by the bus each one crosses: the GPIO
// ports on AHB1 at HCLK, the APB1 and APB2 bridges at the ratios of HCLK to PCLK1 and PCLK2 that the RCC
// registers set, every APB transfer 2 PCLK cycles plus the bridge's synchronisation. The RCC and
// flash interface registers and the private peripheral bus (NVIC, SCB) add no wait. A load waits for
// its data; a store is posted (the core goes on while the bus carries it), and the next access to the
// same bus waits until it is done.
#pragma once

#include <array>
#include <cstdint>

#include "board/chip/clock.h"
#include "emu/isa/cycle_model.h"
#include "emu/memory_map.h"

namespace emu {

class PeripheralBuses {
 public:
  explicit PeripheralBuses(const TimingAssumptions& timing) : timing_(timing) {}

  struct Transfer {
    std::uint64_t stall;  // cycles the core waits
    std::uint64_t done;   // core cycle at which the peripheral sees the access
  };
  // An access whose data phase would be core cycle `at`, with the bus clocks `clocks`.
  Transfer access(std::uint32_t address, bool write, std::uint64_t at, const board::ClockTree& clocks) {
    if (clocks.hclk_hz != hclk_ || clocks.pclk1_hz != pclk1_ || clocks.pclk2_hz != pclk2_) set_clocks(clocks);
    const Port port = port_of(address);
    const std::uint64_t wait = busy_until_[port] > at ? busy_until_[port] - at : 0;
    const std::uint64_t done = at + wait + transfer_[port];
    busy_until_[port] = done;
    return {write ? wait : wait + transfer_[port], done};
  }

  // No transfer under way any more: a reset ended them.
  void reset() { busy_until_ = {}; }
  // No transfer is under way at core cycle `at`: what comes next does not depend on what went before.
  bool idle_at(std::uint64_t at) const {
    for (std::uint64_t busy : busy_until_)
      if (busy > at) return false;
    return true;
  }

 private:
  enum Port : std::uint8_t { kNoWait, kGpio, kApb1, kApb2, kPorts };
  static Port port_of(std::uint32_t address) {
    namespace map = board::memory_map;
    if (map::kApb1Span.contains(address)) return kApb1;
    if (map::kApb2Span.contains(address)) return kApb2;
    if (address - kRccBase < kRccAndFlashSize) return kNoWait;
    if (map::kAhbSpan.contains(address)) return kGpio;
    return kNoWait;  // private peripheral bus
  }
  // The RCC and the flash interface, side by side on AHB1, answer with no wait.
  static constexpr std::uint32_t kRccBase = board::memory_map::kRcc.base;
  static constexpr std::uint32_t kRccAndFlashSize =
      board::memory_map::kFlash.base + board::memory_map::kFlash.size - kRccBase;
  void set_clocks(const board::ClockTree& clocks);

  const TimingAssumptions timing_;
  std::uint64_t hclk_ = 0, pclk1_ = 0, pclk2_ = 0;  // the clocks the transfer times are for
  std::array<std::uint64_t, kPorts> transfer_{};    // core cycles per transfer
  std::array<std::uint64_t, kPorts> busy_until_{};
};

}  // namespace emu
