// The interrupt controller and the system control block registers around it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "board/chip/phase_state.h"
#include "board/chip/register_block.h"
#include "board/time.h"

namespace board {

class Scheduler;

inline constexpr int kIrqCount = 82;  // IRQ 0 (WWDG) to 81 (FPU)
inline constexpr int kFirstIrqException = 16;
inline constexpr int kSysTickException = 15;

// NVIC registers at their offsets in the system control space (0xE000E000 + offset). Peripherals
// drive level-sensitive lines: a line that is high makes its IRQ pending; lowering it leaves the
// pending state as latched; a line still high when its handler returns pends the IRQ again.
class Nvic : public RegisterBlock {
 public:
  std::optional<std::uint32_t> read(std::uint32_t offset) override;
  bool write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) override;

  void set_line(int irq, bool high);
  // The SysTick exception, at its reset priority 0: ahead of IRQs of equal priority (lower number).
  void pend_systick();

  // The exception (16 + IRQ) that must be taken now, or 0: enabled, pending, and of a strictly higher
  // pre-emption priority than every active exception; among those the lowest priority value, then the
  // lowest IRQ number.
  int pending_exception() const { return due_; }
  void exception_entered(int exception);
  void exception_returned(int exception);

  void set_priority_grouping(unsigned prigroup);  // AIRCR PRIGROUP, 0-7

  // Nothing enabled, pending or active, every priority 0: the lines the peripherals hold high (none
  // once they are reset themselves) pend their IRQs again.
  void reset();

  // When the exception (SysTick or an IRQ) last became pending, or was enabled while pending, by
  // `scheduler`'s clock once given.
  void stamp_requests(const Scheduler& scheduler) { clock_ = &scheduler; }
  Ticks requested_at(int exception) const;

  // What the requests of `irq` go round through when they come periodically: the NVIC's state, with
  // the time of `irq`'s last request measured back from `now`. Appended to `out`.
  void phase(int irq, Ticks now, PhaseState& out) const;
  // `irq`'s last request `span` later, as the same requests that much later would have left it.
  void shift_request(int irq, Ticks span) { requested_[static_cast<std::size_t>(irq)] += span; }

  // Whether any exception but `exception` is pending: an IRQ (enabled or not) or SysTick.
  bool pending_besides(int exception) const;
  bool enabled(int irq) const { return test(enabled_, irq); }
  bool pending(int irq) const { return test(pending_, irq); }
  bool active(int irq) const { return test(active_, irq); }
  std::uint8_t priority(int irq) const { return priority_[static_cast<std::size_t>(irq)]; }

 private:
  using Bits = std::array<std::uint32_t, 3>;
  static bool test(const Bits& bits, int irq) { return (bits[irq >> 5] >> (irq & 31)) & 1u; }
  static void assign(Bits& bits, int irq, bool on);
  std::uint32_t preemption_level(std::uint8_t priority) const;
  void repend_high_lines();
  void recompute();
  void stamp(int irq);  // a request of IRQ `irq` (-1: SysTick) now
  void stamp_new(const Bits& before);

  const Scheduler* clock_ = nullptr;
  std::array<Ticks, kIrqCount> requested_{};
  Ticks systick_requested_ = 0;

  Bits enabled_{}, pending_{}, active_{}, line_{};
  std::array<std::uint8_t, kIrqCount> priority_{};
  unsigned prigroup_ = 0;
  // System exceptions (faults, SVCall, PendSV, SysTick) in progress. Their priorities are fixed or at
  // their reset value 0 here, so while one is active no IRQ can pre-empt it.
  unsigned active_system_ = 0;
  bool systick_pending_ = false;
  int due_ = 0;
};

// SCB registers the firmware uses, stored: VTOR, AIRCR (PRIGROUP goes to the NVIC; SYSRESETREQ asks
// the board for a system reset, VECTRESET, for debuggers only, is not acted on) and CPACR, whose writes
// are counted.
class Scb : public RegisterBlock {
 public:
  static constexpr std::uint32_t kCpuid = 0xD00, kVtor = 0xD08, kAircr = 0xD0C, kCpacr = 0xD88;
  static constexpr std::uint32_t kSysresetreq = 1u << 2;

  explicit Scb(Nvic& nvic) : nvic_(nvic) {}
  std::optional<std::uint32_t> read(std::uint32_t offset) override;
  bool write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) override;
  void reset();  // the registers to their reset values (the count of CPACR's writes stays)
  // Called when the firmware writes AIRCR with its key and SYSRESETREQ set.
  void on_reset_request(std::function<void()> listener) { reset_requested_ = std::move(listener); }

  std::uint32_t vtor() const { return vtor_; }
  std::uint32_t cpacr() const { return cpacr_; }
  unsigned cpacr_writes() const { return cpacr_writes_; }

 private:
  Nvic& nvic_;
  std::uint32_t vtor_ = 0;
  std::uint32_t prigroup_ = 0;
  std::uint32_t cpacr_ = 0;
  unsigned cpacr_writes_ = 0;
  std::function<void()> reset_requested_;
};

// A peripheral's interrupt request line into the NVIC.
class InterruptLine {
 public:
  InterruptLine(Nvic& nvic, int irq) : nvic_(nvic), irq_(irq) {}
  void set(bool high) {
    if (high == high_) return;
    high_ = high;
    nvic_.set_line(irq_, high);
  }
  bool high() const { return high_; }

 private:
  Nvic& nvic_;
  int irq_;
  bool high_ = false;
};

}  // namespace board
