// The chip's resets: their causes, the reset flags each leaves in RCC_CSR, and how long the chip is held.
//
// A system reset (the NRST pin, the firmware's AIRCR.SYSRESETREQ) puts every peripheral register back
// to its reset value and restarts the core from the vector table; SRAM keeps what it held. A power-on
// reset (the board's supply back after a power cycle) does the same and also clears the reset flags
// before setting its own; SRAM has lost its contents. What lies outside the chip goes on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "board/scheduler.h"
#include "board/time.h"

namespace board {

// In the order of their reach: a restart after several resets is the one of the furthest reaching.
enum class ResetKind : std::uint8_t { Pin, Software, PowerOn };
inline constexpr std::size_t kResetKinds = 3;
inline constexpr std::array<ResetKind, kResetKinds> kAllResetKinds = {ResetKind::Pin, ResetKind::Software,
                                                                      ResetKind::PowerOn};
const char* reset_kind_name(ResetKind kind);  // "pin", "software", "power-on"

// Resets since power-up, by kind.
using ResetCounts = std::array<std::uint64_t, kResetKinds>;

namespace rcc {
inline constexpr std::uint32_t kCsr = 0x74;
inline constexpr std::uint32_t kLsion = 1u << 0, kLsirdy = 1u << 1, kRmvf = 1u << 24, kBorrstf = 1u << 25,
                               kPinrstf = 1u << 26, kPorrstf = 1u << 27, kSftrstf = 1u << 28,
                               kIwdgrstf = 1u << 29, kWwdgrstf = 1u << 30, kLpwrrstf = 1u << 31;
inline constexpr std::uint32_t kResetFlags =
    kBorrstf | kPinrstf | kPorrstf | kSftrstf | kIwdgrstf | kWwdgrstf | kLpwrrstf;
}  // namespace rcc

// The flags a reset of `kind` sets. Every reset of the chip drives its NRST pin low through the reset
// pulse, so every kind sets PINRSTF; a power-on reset sets the brown-out flag as well, the supply
// having come up through the brown-out threshold.
constexpr std::uint32_t reset_flags(ResetKind kind) {
  switch (kind) {
    case ResetKind::Pin: return rcc::kPinrstf;
    case ResetKind::Software: return rcc::kSftrstf | rcc::kPinrstf;
    case ResetKind::PowerOn: return rcc::kPorrstf | rcc::kPinrstf | rcc::kBorrstf;
  }
  return 0;
}

// The chip's reset pulse generator holds every reset at least this long on NRST; the core starts once it
// ends. A pin reset is taken to last that long too.
inline constexpr Ticks kResetPulse = us(20);
// A power cycle's time without power, when none is given.
inline constexpr Ticks kDefaultPowerOff = ms(10);

// The chip's reset line: each reset resets the chip's models at once (`reset_chip`) and holds the core
// for the reset pulse; a power cycle first takes the board's power (`power`) for its time off. The CPU
// front end restarts the core from the vector table once the hold is over.
class ResetControl : private Timed {
 public:
  ResetControl(Scheduler& scheduler, std::function<void(ResetKind)> reset_chip,
               std::function<void(bool)> power)
      : scheduler_(scheduler), reset_chip_(std::move(reset_chip)), power_(std::move(power)) {}
  void reset(ResetKind kind, Ticks power_off);
  bool held() const { return held_; }
  const std::optional<ResetKind>& pending_restart() const { return pending_; }
  void core_restarted() { pending_.reset(); }
  const ResetCounts& counts() const { return counts_; }

 private:
  void on_time(Ticks now) override;  // the power back, or the hold's end

  Scheduler& scheduler_;
  std::function<void(ResetKind)> reset_chip_;
  std::function<void(bool)> power_;
  bool unpowered_ = false;
  Ticks power_back_ = 0;  // while unpowered
  bool held_ = false;
  Ticks release_ = 0;  // while held
  std::optional<ResetKind> pending_;
  ResetCounts counts_{};
};

}  // namespace board
