#include "board/chip/clock.h"

#include <array>

namespace board {

namespace {

using namespace rcc;

// Reset values of the registers the chip documents; the ready flags of CR and SWS of CFGR are not
// stored but derived from the oscillators and the clock switch when read.
constexpr RegisterSpec kRccRegisters[] = {
    {kCr, 0x00000081, 0x050D00F9},       // HSION, HSITRIM 16; HSEON, HSEBYP, CSSON, PLLON, PLLI2SON
    {kPllcfgr, 0x24003010, 0x0F437FFF},  // PLLM, PLLN, PLLP, PLLSRC, PLLQ
    {kCfgr, 0x00000000, 0xFFFFFCF3},     // all but SWS and the reserved bits 9:8
    {kCir, 0x00000000, 0x00003F00},      // ready interrupt enables; the flags never rise here
    {0x10, 0, 0xFFFFFFFF},               // AHB1RSTR (peripheral resets are stored, not acted on)
    {0x14, 0, 0xFFFFFFFF},               // AHB2RSTR
    {0x18, 0, 0xFFFFFFFF},               // AHB3RSTR
    {0x20, 0, 0xFFFFFFFF},               // APB1RSTR
    {0x24, 0, 0xFFFFFFFF},               // APB2RSTR
    {kAhb1enr, 0x00100000, 0xFFFFFFFF},  // CCM data RAM clocked from reset
    {0x34, 0, 0xFFFFFFFF},               // AHB2ENR
    {0x38, 0, 0xFFFFFFFF},               // AHB3ENR
    {kApb1enr, 0, 0xFFFFFFFF},           //
    {kApb2enr, 0, 0xFFFFFFFF},           //
    {0x50, 0x7E6791FF, 0xFFFFFFFF},      // AHB1LPENR
    {0x54, 0x000000F1, 0xFFFFFFFF},      // AHB2LPENR
    {0x58, 0x00000001, 0xFFFFFFFF},      // AHB3LPENR
    {0x60, 0x36FEC9FF, 0xFFFFFFFF},      // APB1LPENR
    {0x64, 0x00075F33, 0xFFFFFFFF},      // APB2LPENR
    {kBdcr, 0x00000000, 0xFFFFFFFF},     // BDCR
    {kCsr, reset_flags(ResetKind::PowerOn), kLsion},  // CSR: LSION; the reset flags, cleared by RMVF
    {0x80, 0x00000000, 0xFFFFFFFF},                   // SSCGR
    {0x84, 0x20003000, 0xFFFFFFFF},                   // PLLI2SCFGR
};

constexpr RegisterSpec kPwrRegisters[] = {
    {0x00, 0x00004000, 0x000043F3},  // CR: VOS (scale 1) set from reset
    {0x04, 0x00000000, 0x00000300},  // CSR: only EWUP and BRE are writable
};

// HPRE: 0xxx /1, then /2, /4, /8, /16, /64, /128, /256, /512 (there is no /32).
std::uint64_t ahb_divider(std::uint32_t hpre) {
  if (hpre < 8) return 1;
  return hpre <= 11 ? 2u << (hpre - 8) : 64u << (hpre - 12);
}

// PPREx: 0xx /1, then /2, /4, /8, /16.
std::uint64_t apb_divider(std::uint32_t ppre) { return ppre < 4 ? 1 : 2u << (ppre - 4); }

std::uint64_t timer_hz(std::uint64_t pclk_hz, std::uint32_t ppre) {
  return apb_divider(ppre) == 1 ? pclk_hz : 2 * pclk_hz;
}

}  // namespace

std::span<const RegisterSpec> pwr_registers() { return kPwrRegisters; }

void Rcc::Startup::start(Ticks delay) {
  started_ = true;
  ready_ = false;
  const Ticks now = rcc_.scheduler_.now();
  if (delay >= kNever - now) {
    rcc_.scheduler_.cancel(*this);
  } else {
    rcc_.scheduler_.wake(*this, now + delay);
  }
}

void Rcc::Startup::stop() {
  started_ = false;
  ready_ = false;
  rcc_.scheduler_.cancel(*this);
}

void Rcc::Startup::on_time(Ticks) {
  ready_ = true;
  rcc_.update();
}

Rcc::Rcc(Scheduler& scheduler, const Scenario& scenario)
    : scheduler_(scheduler),
      crystal_startup_(scenario.crystal ? scenario.crystal_startup : kNever),
      pll_lock_(scenario.pll_lock),
      registers_(kRccRegisters),
      hse_(*this),
      pll_(*this),
      enables_{registers_.find(kAhb1enr), registers_.find(kApb1enr), registers_.find(kApb2enr)},
      gates_{*enables_[0], *enables_[1], *enables_[2]} {}

std::optional<std::uint32_t> Rcc::read(std::uint32_t offset) {
  std::optional<std::uint32_t> value = registers_.read(offset);
  if (!value) return value;
  if (offset == kCr) {
    if (ready(Source::Hsi)) *value |= kHsirdy;
    if (hse_.ready()) *value |= kHserdy;
    if (pll_.ready()) *value |= kPllrdy;
  } else if (offset == kCfgr) {
    *value |= static_cast<std::uint32_t>(sws_) << 2;
  } else if (offset == kCsr && (*value & kLsion) != 0) {
    *value |= kLsirdy;  // the low-speed oscillator's start-up is not modelled: ready at once
  }
  return value;
}

bool Rcc::write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  const RegisterSpec* definition = registers_.definition(offset);
  if (definition == nullptr) return false;
  const std::uint32_t next = merge(reg(offset), value, lanes, definition->writable);
  if (offset == kCr) {
    write_cr(next);
  } else if (offset == kCsr) {
    write_csr(value, lanes);
  } else if (offset != kPllcfgr || (reg(kCr) & kPllon) == 0) {
    reg(offset) = next;  // the PLL set-up only changes while the PLL is off
  }
  update();
  return true;
}

void Rcc::write_cr(std::uint32_t next) {
  const std::uint32_t old = reg(kCr);
  auto keep = [&](std::uint32_t bit, bool refused) {
    if (refused) next = (next & ~bit) | (old & bit);
  };
  // A clock that feeds the system clock cannot be switched off; the bypass only changes while the
  // crystal oscillator is off.
  keep(kHsion, (next & kHsion) == 0 && in_use(Source::Hsi));
  keep(kHseon, (next & kHseon) == 0 && in_use(Source::Hse));
  keep(kPllon, (next & kPllon) == 0 && in_use(Source::Pll));
  keep(kHsebyp, (old & kHseon) != 0);
  reg(kCr) = next;
  if ((next & kHseon) == 0) {
    hse_.stop();
  } else if (!hse_.started()) {
    hse_.start(crystal_startup_);
  }
}

// RMVF is an action: written 1 it clears the reset flags, and it reads 0.
void Rcc::write_csr(std::uint32_t value, std::uint32_t lanes) {
  std::uint32_t& csr = reg(kCsr);
  csr = merge(csr, value, lanes, kLsion);
  if ((value & lanes & kRmvf) != 0) csr &= ~kResetFlags;
}

void Rcc::reset(ResetKind kind) {
  const std::uint32_t kept_flags = kind == ResetKind::PowerOn ? 0 : reg(kCsr) & kResetFlags;
  const std::uint32_t bdcr = reg(kBdcr);
  registers_.reset();
  reg(kCsr) = kept_flags | reset_flags(kind);
  if (kind != ResetKind::PowerOn) reg(kBdcr) = bdcr;
  hse_.stop();
  pll_.stop();
  sws_ = Source::Hsi;
  update();
}

Rcc::Source Rcc::pll_source() const { return (reg(kPllcfgr) & kPllsrcHse) != 0 ? Source::Hse : Source::Hsi; }

bool Rcc::ready(Source source) const {
  switch (source) {
    case Source::Hsi: return (reg(kCr) & kHsion) != 0;
    case Source::Hse: return hse_.ready();
    case Source::Pll: return pll_.ready();
  }
  return false;
}

bool Rcc::in_use(Source source) const {
  return sws_ == source || (sws_ == Source::Pll && pll_source() == source);
}

std::uint64_t Rcc::pll_hz() const {
  const std::uint32_t cfg = reg(kPllcfgr);
  const std::uint64_t m = cfg & 0x3F;
  const std::uint64_t n = (cfg >> 6) & 0x1FF;
  const std::uint64_t p = 2 * (((cfg >> 16) & 0x3) + 1);
  const std::uint64_t in = pll_source() == Source::Hse ? kHseHz : kHsiHz;
  // Outside a 1-2 MHz input and a 100-432 MHz VCO the chip gives no usable clock: such a PLL never locks.
  const bool input_ok = m >= 2 && in >= m * 1'000'000 && in <= m * 2'000'000;
  const bool vco_ok = in * n >= m * 100'000'000 && in * n <= m * 432'000'000;
  return input_ok && vco_ok ? in * n / (m * p) : 0;
}

std::uint64_t Rcc::source_hz(Source source) const {
  switch (source) {
    case Source::Hsi: return kHsiHz;
    case Source::Hse: return kHseHz;
    case Source::Pll: return pll_hz();
  }
  return 0;
}

ClockTree Rcc::compute_clocks() const {
  const std::uint32_t cfgr = reg(kCfgr);
  const std::uint32_t ppre1 = (cfgr >> 10) & 0x7;
  const std::uint32_t ppre2 = (cfgr >> 13) & 0x7;
  ClockTree t;
  t.sysclk_hz = source_hz(sws_);
  t.hclk_hz = t.sysclk_hz / ahb_divider((cfgr >> 4) & 0xF);
  t.pclk1_hz = t.hclk_hz / apb_divider(ppre1);
  t.pclk2_hz = t.hclk_hz / apb_divider(ppre2);
  t.apb1_timer_hz = timer_hz(t.pclk1_hz, ppre1);
  t.apb2_timer_hz = timer_hz(t.pclk2_hz, ppre2);
  return t;
}

void Rcc::update() {
  const bool pll_fed = (reg(kCr) & kPllon) != 0 && ready(pll_source()) && pll_hz() != 0;
  if (!pll_fed) {
    pll_.stop();
  } else if (!pll_.started()) {
    pll_.start(pll_lock_);
  }
  // The switch completes once the selected clock runs (3 selects nothing).
  const std::uint32_t sw = reg(kCfgr) & 0x3;
  if (sw != 3 && ready(static_cast<Source>(sw))) sws_ = static_cast<Source>(sw);

  const ClockTree clocks = compute_clocks();
  const std::array<std::uint32_t, 3> gates = {*enables_[0], *enables_[1], *enables_[2]};
  if (clocks == clocks_ && gates == gates_) return;
  clocks_ = clocks;
  gates_ = gates;
  for (const auto& listener : listeners_) listener();
}

std::uint64_t Rcc::bus_hz(Bus bus) const {
  switch (bus) {
    case Bus::Ahb1:
    case Bus::Ppb: return clocks_.hclk_hz;
    case Bus::Apb1: return clocks_.pclk1_hz;
    case Bus::Apb2: return clocks_.pclk2_hz;
  }
  return 0;
}

void Rcc::on_change(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

}  // namespace board
