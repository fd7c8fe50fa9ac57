// The core's SysTick timer (SYST_CSR, SYST_RVR, SYST_CVR at 0xE000E010): a 24-bit down counter on the
// core clock (CLKSOURCE 1) or on HCLK / 8 (CLKSOURCE 0, the chip's external reference). From 0 the next
// clock loads the reload value; reaching 0 sets COUNTFLAG (cleared by a read of CSR or any write of CVR)
// and, with TICKINT, pends the SysTick exception. The count is computed from virtual time when read.
#pragma once

#include <cstdint>
#include <optional>

#include "board/chip/clock.h"
#include "board/chip/nvic.h"
#include "board/chip/register_block.h"
#include "board/scheduler.h"

namespace board {

namespace systick {
inline constexpr std::uint32_t kCsr = 0x10, kRvr = 0x14, kCvr = 0x18;
inline constexpr std::uint32_t kEnable = 1u << 0, kTickint = 1u << 1, kClksource = 1u << 2,
                               kCountflag = 1u << 16;
inline constexpr std::uint32_t kCounterMask = 0x00FFFFFF;
}  // namespace systick

class SysTick : public RegisterBlock, private Timed {
 public:
  SysTick(Scheduler& scheduler, const Rcc& rcc, Nvic& nvic);

  std::optional<std::uint32_t> read(std::uint32_t offset) override;
  bool write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) override;

  void clocks_changed();  // HCLK may have changed: the count so far runs at the old clock
  // Stopped, and the reload and current values 0 as at power-up (the architecture leaves them
  // unknown).
  void reset();

 private:
  void on_time(Ticks now) override;  // the counter reaches 0 with TICKINT set
  bool enabled() const { return (csr_ & systick::kEnable) != 0; }
  Clock input_clock() const;
  void catch_up();  // counts the clocks up to now
  void count(std::uint64_t clocks);
  void reached_zero();
  void reschedule();

  Scheduler& scheduler_;
  const Rcc& rcc_;
  Nvic& nvic_;
  std::uint32_t csr_ = 0, reload_ = 0, value_ = 0;
  bool countflag_ = false;
  Clock clock_;  // the clock the count since base_ ran at
  Ticks base_ = 0;
  TickCarry carry_;  // the part of a clock begun by base_
};

}  // namespace board
