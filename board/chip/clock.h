// Reset and clock control: the oscillators, the PLL, the system clock switch, the bus prescalers and
// the peripheral clock gates; the clock tree that every other model takes its input clock from.
// Also the power controller, which here only holds what is written to it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "board/chip/register_block.h"
#include "board/chip/reset.h"
#include "board/memory_map.h"
#include "board/scheduler.h"
#include "board/script/scenario.h"

namespace board {

inline constexpr std::uint64_t kHsiHz = 16'000'000;
inline constexpr std::uint64_t kHseHz = 8'000'000;  // the board's crystal

struct ClockTree {
  std::uint64_t sysclk_hz = kHsiHz;
  std::uint64_t hclk_hz = kHsiHz;
  std::uint64_t pclk1_hz = kHsiHz;
  std::uint64_t pclk2_hz = kHsiHz;
  std::uint64_t apb1_timer_hz = kHsiHz;  // PCLK1, or twice PCLK1 when APB1 is divided
  std::uint64_t apb2_timer_hz = kHsiHz;
  bool operator==(const ClockTree&) const = default;
};

namespace rcc {
inline constexpr std::uint32_t kCr = 0x00, kPllcfgr = 0x04, kCfgr = 0x08, kCir = 0x0C;
inline constexpr std::uint32_t kAhb1enr = 0x30, kApb1enr = 0x40, kApb2enr = 0x44, kBdcr = 0x70;
inline constexpr std::uint32_t kHsion = 1u << 0, kHsirdy = 1u << 1, kHseon = 1u << 16, kHserdy = 1u << 17,
                               kHsebyp = 1u << 18, kPllon = 1u << 24, kPllrdy = 1u << 25;
inline constexpr std::uint32_t kPllsrcHse = 1u << 22;
}  // namespace rcc

class Rcc : public RegisterBlock {
 public:
  Rcc(Scheduler& scheduler, const Scenario& scenario);

  std::optional<std::uint32_t> read(std::uint32_t offset) override;
  bool write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) override;

  const ClockTree& clocks() const { return clocks_; }
  std::uint64_t bus_hz(Bus bus) const;  // HCLK (AHB1 and the private bus), PCLK1 or PCLK2
  bool enabled(ClockGate gate) const { return (enable_register(gate.bus) >> gate.bit) & 1u; }
  // The raw enable register, for the address decoder's per-access gate test.
  const std::uint32_t& enable_register(Bus bus) const { return *enables_[static_cast<std::size_t>(bus)]; }

  // Called after any change of the clock tree or of a clock gate.
  void on_change(std::function<void()> listener);

  // Every register to its reset value, the oscillators but HSI and the PLL stopped, the system clock
  // HSI again (the listeners are told). RCC_CSR's reset flags are kept and `kind`'s added, except that
  // a power-on reset clears them first; the backup domain's BDCR loses its value only with the power.
  void reset(ResetKind kind);

 private:
  enum class Source : std::uint8_t { Hsi = 0, Hse = 1, Pll = 2 };

  // An oscillator or the PLL: ready a while after it is started, unless it never gets there.
  class Startup : public Timed {
   public:
    explicit Startup(Rcc& rcc) : rcc_(rcc) {}
    void start(Ticks delay);  // kNever: never ready
    void stop();
    bool started() const { return started_; }
    bool ready() const { return ready_; }

   private:
    void on_time(Ticks now) override;
    Rcc& rcc_;
    bool started_ = false;
    bool ready_ = false;
  };

  std::uint32_t& reg(std::uint32_t offset) { return *registers_.find(offset); }
  std::uint32_t reg(std::uint32_t offset) const { return *registers_.find(offset); }
  void write_cr(std::uint32_t next);
  void write_csr(std::uint32_t value, std::uint32_t lanes);
  bool ready(Source source) const;
  bool in_use(Source source) const;  // feeds the system clock, directly or through the PLL
  Source pll_source() const;
  std::uint64_t pll_hz() const;  // 0 for a set-up outside the PLL's working ranges
  std::uint64_t source_hz(Source source) const;
  ClockTree compute_clocks() const;
  void update();  // after any change: PLL start, clock switch, tree, listeners

  Scheduler& scheduler_;
  const Ticks crystal_startup_;  // kNever without a crystal
  const Ticks pll_lock_;
  StoredRegisters registers_;
  Startup hse_;
  Startup pll_;
  Source sws_ = Source::Hsi;
  ClockTree clocks_;
  const std::array<const std::uint32_t*, 3> enables_;  // AHB1ENR, APB1ENR, APB2ENR, by Bus
  std::array<std::uint32_t, 3> gates_;                 // their values as the listeners last saw them
  std::vector<std::function<void()>> listeners_;
};

// Power controller (PWR_CR, PWR_CSR): stored registers.
std::span<const RegisterSpec> pwr_registers();

}  // namespace board
