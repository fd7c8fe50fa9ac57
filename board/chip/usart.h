// A USART in asynchronous mode. Frames are always 8N1 whatever M, PCE/PS and STOP say (the system
// only uses 8N1); no idle frame is sent when TE is set, and the IDLE, NF and LIN/IrDA/smartcard
// functions are not modelled. The bit clock is latched at the start of each frame.
// The receiver decodes its RX input like the chip's, one sample in the middle of each bit: a sender
// more than about 4% off the USART's baud gives a wrong character, a framing error (FE, with the
// character in DR as the chip does), or both.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "board/chip/clock.h"
#include "board/chip/nvic.h"
#include "board/chip/register_block.h"
#include "board/io/serial_line.h"

namespace board {

namespace usart {
inline constexpr std::uint32_t kSr = 0x00, kDr = 0x04, kBrr = 0x08, kCr1 = 0x0C, kCr2 = 0x10, kCr3 = 0x14,
                               kGtpr = 0x18;
inline constexpr std::uint32_t kPe = 1u << 0, kFe = 1u << 1, kNf = 1u << 2, kOre = 1u << 3, kIdle = 1u << 4,
                               kRxne = 1u << 5, kTc = 1u << 6, kTxe = 1u << 7;
inline constexpr std::uint32_t kRe = 1u << 2, kTe = 1u << 3, kIdleie = 1u << 4, kRxneie = 1u << 5,
                               kTcie = 1u << 6, kTxeie = 1u << 7, kPeie = 1u << 8, kUe = 1u << 13,
                               kOver8 = 1u << 15;
// The bits a write can change.
inline constexpr std::uint32_t kDrWritable = 0x1FF;     // up to 9 data bits
inline constexpr std::uint32_t kBrrWritable = 0xFFFF;   // DIV_Mantissa, DIV_Fraction
inline constexpr std::uint32_t kCr1Writable = 0xBFFF;   // OVER8 and bits 13-0 (bit 14 is reserved)
inline constexpr std::uint32_t kCr2Writable = 0x7F6F;   // LINEN, STOP, CLKEN..LBCL, LBDIE, LBDL, ADD
inline constexpr std::uint32_t kCr3Writable = 0x0FFF;   // ONEBIT .. EIE
inline constexpr std::uint32_t kGtprWritable = 0xFFFF;  // GT, PSC
}  // namespace usart

class Usart : public RegisterBlock {
 public:
  // `tx` gets the TX output: whether the transmitter drives the pin, and its level.
  Usart(Scheduler& scheduler, const Rcc& rcc, Bus bus, ClockGate gate, InterruptLine line,
        std::function<void(bool drives, bool high)> tx);

  std::optional<std::uint32_t> read(std::uint32_t offset) override;
  std::optional<std::uint32_t> peek(std::uint32_t offset) override;
  bool write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) override;

  // Every register to its reset value: a frame under way on either pin is dropped.
  void reset();

  // The bit period BRR and OVER8 give at the current bus clock; invalid with a zero mantissa.
  BitClock bit_clock() const;
  void rx_input(bool high);  // the level at the RX input changed

 private:
  bool clocked() const { return rcc_.enabled(gate_); }
  bool transmitting() const;
  bool receiving() const;
  void pump();  // starts the next frame when the transmitter is free
  void frame_done();
  void received(std::uint8_t byte, bool framing_ok);
  void update_tx_output();
  void update_line();

  Scheduler& scheduler_;
  const Rcc& rcc_;
  const Bus bus_;
  const ClockGate gate_;
  InterruptLine line_;
  std::function<void(bool, bool)> tx_;
  SerialEncoder encoder_;
  SerialDecoder decoder_;

  std::uint32_t sr_ = usart::kTxe | usart::kTc;
  std::uint32_t brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
  std::uint16_t tdr_ = 0, rdr_ = 0;
  std::uint32_t errors_seen_ = 0;  // error flags an SR read saw; the next DR read clears them
};

}  // namespace board
