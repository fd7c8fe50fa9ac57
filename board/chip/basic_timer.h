// A basic timer (TIM6, TIM7): a 16-bit up-counter behind a 16-bit prescaler, clocked by the APB1
// timer clock. The counter is computed from virtual time when it is read; only the next update event
// is scheduled, so a running timer costs one wake-up per update.
#pragma once

#include <cstdint>
#include <optional>

#include "board/chip/clock.h"
#include "board/chip/nvic.h"
#include "board/chip/phase_state.h"
#include "board/chip/register_block.h"
#include "board/scheduler.h"

namespace board {

namespace tim {
inline constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kDier = 0x0C, kSr = 0x10, kEgr = 0x14, kCnt = 0x24,
                               kPsc = 0x28, kArr = 0x2C;
inline constexpr std::uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3,
                               kArpe = 1u << 7;
inline constexpr std::uint32_t kUie = 1u << 0, kUif = 1u << 0, kUg = 1u << 0;
// The bits a write can change.
inline constexpr std::uint32_t kCr1Writable = kCen | kUdis | kUrs | kOpm | kArpe;
inline constexpr std::uint32_t kCr2Writable = 0x70;             // MMS
inline constexpr std::uint32_t kDierWritable = kUie | 1u << 8;  // UIE, UDE
inline constexpr std::uint32_t kCounterWritable = 0xFFFF;       // CNT, PSC, ARR: 16 bits
}  // namespace tim

class BasicTimer : public RegisterBlock, private Timed {
 public:
  BasicTimer(Scheduler& scheduler, const Rcc& rcc, ClockGate gate, InterruptLine line);

  std::optional<std::uint32_t> read(std::uint32_t offset) override;
  bool write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) override;

  void clocks_changed();  // the timer clock or the clock gate may have changed
  void reset();           // every register and count to its reset value, no update due
  std::uint64_t clock_hz() const { return clock_.hz(); }  // 0 while gated
  const Timed& wake_up() const { return *this; }          // its update events in the scheduler

  // What the timer goes round through from update to update, against the scheduler's time: its
  // registers, shadow registers and counts, the phase of its input clock and how far its next update
  // is. Appended to `out`.
  void phase(PhaseState& out) const;
  // The timer as `span` more of counting leave it when its phase comes round in `span` (which the
  // caller has seen), before the scheduler's time moves on: false, and nothing done, unless `span`
  // is a whole number of cycles of an input clock that runs a whole number of ticks a cycle.
  bool repeat(Ticks span);

 private:
  Clock input_clock() const;         // the APB1 timer clock, or none while gated
  void on_time(Ticks now) override;  // an update event is due
  bool counting() const;
  // Brings the counter and the prescaler count up to now with the settings they ran under; a
  // change to the settings then goes through change(), which re-bases and re-schedules.
  void catch_up();
  template <typename Change>
  void change(Change apply);
  void advance(std::uint64_t cycles);
  std::uint64_t cycles_to_overflow() const;
  void overflow();
  void update_event(bool by_overflow);
  void reschedule();
  void update_line() { line_.set((sr_ & tim::kUif) != 0 && (dier_ & tim::kUie) != 0); }

  Scheduler& scheduler_;
  const Rcc& rcc_;
  const ClockGate gate_;
  InterruptLine line_;

  std::uint32_t cr1_ = 0, cr2_ = 0, dier_ = 0, sr_ = 0;
  std::uint32_t cnt_ = 0, psc_ = 0, arr_ = 0xFFFF;
  std::uint32_t psc_active_ = 0, arr_active_ = 0xFFFF;  // the shadow registers
  std::uint32_t prescaler_count_ = 0;

  Clock clock_;
  Ticks base_ = 0;                 // counting time is measured from here...
  std::uint64_t base_cycles_ = 0;  // ... and this many timer clocks since then are accounted for
};

}  // namespace board
