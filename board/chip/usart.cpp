/*
 * Connects the USART's registers to a frame encoder on TX and a frame decoder on RX. A store to DR
 * clears TXE and calls `pump`, which hands the character to the encoder once that is free;
 * `frame_done` then pumps the next one or sets TC. In the other direction the decoder passes each
 * byte to `received`, which fills DR and sets RXNE. `update_line` recomputes the interrupt line
 * from the flags and their enables after either has changed.
 */
#include "board/chip/usart.h"

namespace board {

using namespace usart;

namespace {
constexpr std::uint32_t kErrorFlags = kPe | kFe | kNf | kOre | kIdle;
constexpr std::uint32_t kClearedByZero = kRxne | kTc | (1u << 8) | (1u << 9);  // RXNE, TC, LBD, CTS
constexpr std::uint32_t kEie = 1u << 0, kDmar = 1u << 6;                       // CR3
}  // namespace

Usart::Usart(Scheduler& scheduler, const Rcc& rcc, Bus bus, ClockGate gate, InterruptLine line,
             std::function<void(bool, bool)> tx)
    : scheduler_(scheduler),
      rcc_(rcc),
      bus_(bus),
      gate_(gate),
      line_(line),
      tx_(std::move(tx)),
      encoder_(
          scheduler, [this](bool) { update_tx_output(); }, [this] { frame_done(); }),
      decoder_(
          scheduler, true, [this] { return receiving() ? bit_clock() : BitClock{}; },
          [this](std::uint8_t byte, bool framing_ok, Ticks) { received(byte, framing_ok); }) {}

std::optional<std::uint32_t> Usart::read(std::uint32_t offset) {
  switch (offset) {
    // Only the error flags visible in this read are noted, so an error that arrives between the SR
    // and the DR read survives the DR read.
    case kSr: errors_seen_ = sr_ & kErrorFlags; return sr_;
    case kDr:
      sr_ &= ~(errors_seen_ | kRxne);
      errors_seen_ = 0;
      update_line();
      return rdr_;
    case kBrr: return brr_;
    case kCr1: return cr1_;
    case kCr2: return cr2_;
    case kCr3: return cr3_;
    case kGtpr: return gtpr_;
    default: return std::nullopt;
  }
}

// SR and DR as they read, leaving RXNE and the error flags for the firmware's own reads to clear.
std::optional<std::uint32_t> Usart::peek(std::uint32_t offset) {
  switch (offset) {
    case kSr: return sr_;
    case kDr: return rdr_;
    default: return read(offset);
  }
}

bool Usart::write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  switch (offset) {
    case kSr: sr_ = clear_written_zeros(sr_, value, lanes, kClearedByZero); break;
    case kDr:
      // A store while TXE is 0 replaces the character still waiting.
      tdr_ = static_cast<std::uint16_t>(merge(tdr_, value, lanes, kDrWritable));
      // If the transmitter is free, `pump` takes the character at once and sets TXE again before
      // this store returns; otherwise TXE stays 0 and the character waits.
      sr_ &= ~(kTxe | kTc);
      pump();
      break;
    case kBrr:
      brr_ = merge(brr_, value, lanes, kBrrWritable);
      // A character stored before the baud rate was set is still waiting and can start now; the
      // CR1 store pumps for the same reason.
      pump();
      break;
    case kCr1:
      cr1_ = merge(cr1_, value, lanes, kCr1Writable);
      if (!receiving()) decoder_.abort();
      update_tx_output();
      pump();
      break;
    case kCr2: cr2_ = merge(cr2_, value, lanes, kCr2Writable); break;
    case kCr3: cr3_ = merge(cr3_, value, lanes, kCr3Writable); break;
    case kGtpr: gtpr_ = merge(gtpr_, value, lanes, kGtprWritable); break;
    default: return false;
  }
  update_line();
  return true;
}

void Usart::reset() {
  encoder_.abort();
  decoder_.abort();
  sr_ = kTxe | kTc;
  brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
  tdr_ = rdr_ = 0;
  errors_seen_ = 0;
  // Comes after the registers are cleared and the encoder is stopped, so that the output is
  // reported as no longer driven.
  update_tx_output();
  update_line();
}

// Baud = PCLK / (8 * (2 - OVER8) * USARTDIV): one bit lasts 16 * USARTDIV (or 8 * USARTDIV) clocks,
// which is BRR itself with 16x oversampling, and mantissa * 8 + fraction with 8x (BRR bit 3 unused).
BitClock Usart::bit_clock() const {
  const std::uint64_t mantissa = (brr_ >> 4) & 0xFFF;
  if (mantissa == 0) return {};
  // BRR 0x0683 has mantissa 104 and fraction 3: 1667 clocks a bit with 16x oversampling, 104 * 8 +
  // 3 = 835 with 8x.
  const std::uint64_t cycles = (cr1_ & kOver8) != 0 ? mantissa * 8 + (brr_ & 0x7) : brr_;
  return {cycles, rcc_.bus_hz(bus_)};
}

void Usart::rx_input(bool high) { decoder_.line(high); }

bool Usart::transmitting() const { return (cr1_ & (kUe | kTe)) == (kUe | kTe) && clocked(); }
bool Usart::receiving() const { return (cr1_ & (kUe | kRe)) == (kUe | kRe) && clocked(); }

void Usart::pump() {
  if (encoder_.busy() || (sr_ & kTxe) != 0 || !transmitting()) return;
  const BitClock clock = bit_clock();
  if (!clock.valid()) return;
  encoder_.send(static_cast<std::uint8_t>(tdr_), clock, scheduler_.now());
  // TXE returns as the frame starts, so that the next character can be stored while this one is
  // shifted out.
  sr_ = (sr_ | kTxe) & ~kTc;
  update_tx_output();
}

void Usart::frame_done() {
  pump();
  // TC is set only if `pump` found nothing to start, so back-to-back characters raise it once,
  // after the last.
  if (!encoder_.busy()) {
    sr_ |= kTc;
    update_tx_output();
  }
  update_line();
}

void Usart::received(std::uint8_t byte, bool framing_ok) {
  if ((sr_ & kRxne) != 0) {
    sr_ |= kOre;  // the character is lost; DR keeps the unread one
  } else {
    rdr_ = byte;
    sr_ |= kRxne | (framing_ok ? 0 : kFe);
  }
  update_line();
}

// A busy encoder keeps driving the pin, so a frame under way is finished even when TE is cleared
// in its middle.
void Usart::update_tx_output() { tx_(transmitting() || encoder_.busy(), encoder_.level()); }

void Usart::update_line() {
  auto both = [this](std::uint32_t flags, std::uint32_t enable) {
    return (sr_ & flags) != 0 && (cr1_ & enable) != 0;
  };
  // ORE has two ways to the interrupt: RXNEIE, or EIE together with DMAR.
  const bool errors = (cr3_ & (kEie | kDmar)) == (kEie | kDmar) && (sr_ & (kFe | kNf | kOre)) != 0;
  line_.set(both(kRxne | kOre, kRxneie) || both(kTxe, kTxeie) || both(kTc, kTcie) || both(kPe, kPeie) ||
            both(kIdle, kIdleie) || errors);
}

}  // namespace board
