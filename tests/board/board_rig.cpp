/*
 * Plays the part of a CPU towards the simulated board: registers are read and written at bus
 * addresses, and time passes as core cycles run between them. The clock set-up comes first in
 * normal use, because it changes the core clock by which later durations are converted to cycles.
 * Serial set-up then routes the pins and enables the USART, after which bytes can be sent. Waits
 * go through one polling loop with a virtual-time limit.
 */
#include "board_rig.h"

#include <stdexcept>

namespace board::testing {

namespace {
constexpr Ticks kHseStartupLimit = ms(100);  // as long as the firmware gives the crystal
}  // namespace

void Rig::run_for(Ticks duration) { board.run_cycles(board.core_clock().cycles_covering(duration)); }

// The value is tested before the deadline, so a condition met exactly at the limit still succeeds,
// and a zero limit still makes one read.
bool Rig::poll(std::uint32_t address, const std::function<bool(std::uint32_t)>& done, Ticks limit) {
  const Ticks end = board.now() + limit;
  while (!done(read(address))) {
    if (board.now() >= end) return false;
    board.run_cycles(1);
  }
  return true;
}

bool Rig::start_clocks() {
  using namespace rcc;
  set(kRcc + kCr, kHsion);
  // Puts the system clock back on the internal oscillator before the crystal and PLL are switched
  // off, since a source in use cannot be stopped.
  write(kRcc + kCfgr, 0);
  clear(kRcc + kCr, kHseon | (1u << 19) | kPllon);
  write(kRcc + kPllcfgr, 0x24003010);
  clear(kRcc + kCr, kHsebyp);
  write(kRcc + kCir, 0);

  set(kRcc + kCr, kHseon);
  const bool ready = poll(
      kRcc + kCr, [](std::uint32_t cr) { return (cr & kHserdy) != 0; }, kHseStartupLimit);
  if (ready) {
    enable(kApb1enr, 1u << 28);
    set(kPwr, 1u << 14);
    set(kRcc + kCfgr, 0x8000 | 0x1400);
    // The PLL accepts its configuration only while it is off, so this precedes kPllon.
    write(kRcc + kPllcfgr, 0x07405408);
    set(kRcc + kCr, kPllon);
    poll(
        kRcc + kCr, [](std::uint32_t cr) { return (cr & kPllrdy) != 0; }, ms(10));
    // Flash latency must suit the higher frequency before the core switches to it.
    write(kFlash, 0x605);
    clear(kRcc + kCfgr, 0x3);
    set(kRcc + kCfgr, 0x2);
    // The status field sits two bits above the request: 0x2 asked for reads back as 0x2 << 2 =
    // 0x8.
    poll(
        kRcc + kCfgr, [](std::uint32_t cfgr) { return (cfgr & 0xC) == 0x8; }, ms(1));
  }
  write(kSystem + 0xD08, 0x08000000);
  return ready;
}

namespace {

struct UsartPins {
  int number;
  std::uint32_t base;
  std::uint32_t enable_offset, enable_bit;
  char port;
  unsigned tx, rx, af;
};
constexpr UsartPins kUsartPins[] = {
    {1, kUsart1, rcc::kApb2enr, 1u << 4, 'A', 9, 10, 7},
    {2, kUsart2, rcc::kApb1enr, 1u << 17, 'A', 2, 3, 7},
    {3, kUsart3, rcc::kApb1enr, 1u << 18, 'C', 10, 11, 7},
    {6, kUsart6, rcc::kApb2enr, 1u << 5, 'C', 6, 7, 8},
};

const UsartPins& pins_of(int number) {
  for (const UsartPins& p : kUsartPins) {
    if (p.number == number) return p;
  }
  throw std::invalid_argument("no such USART");
}

}  // namespace

std::uint32_t Rig::usart_base(int number) { return pins_of(number).base; }

void Rig::start_usart(int number, std::uint32_t brr, bool over8) {
  const UsartPins& u = pins_of(number);
  const std::uint32_t port = gpio_base(u.port);
  enable(rcc::kAhb1enr, 1u << static_cast<unsigned>(u.port - 'A'));
  enable(u.enable_offset, u.enable_bit);
  // For pin 10, the alternate function goes in bits 8-11 of AFRH and the two-bit fields start at
  // bit 20.
  for (unsigned pin : {u.tx, u.rx}) {
    const std::uint32_t afr = port + (pin < 8 ? gpio::kAfrl : gpio::kAfrh);
    const unsigned nibble = 4 * (pin % 8);
    write(afr, (read(afr) & ~(0xFu << nibble)) | (u.af << nibble));
    const unsigned two = 2 * pin;
    write(port + gpio::kModer, (read(port + gpio::kModer) & ~(3u << two)) | (2u << two));
    write(port + gpio::kOspeedr, read(port + gpio::kOspeedr) | (3u << two));
    write(port + gpio::kPupdr, (read(port + gpio::kPupdr) & ~(3u << two)) | (1u << two));
  }
  // OVER8 and BRR are settled while the USART is still disabled; the final set keeps OVER8.
  write(u.base + usart::kCr1, over8 ? usart::kOver8 : 0);
  write(u.base + usart::kBrr, brr);
  set(u.base + usart::kCr1, usart::kUe | usart::kTe | usart::kRe);
}

void Rig::send(int number, std::uint8_t byte) {
  const std::uint32_t base = usart_base(number);
  poll(
      base + usart::kSr, [](std::uint32_t sr) { return (sr & usart::kTxe) != 0; }, seconds(1));
  write(base + usart::kDr, byte);
}

}  // namespace board::testing
