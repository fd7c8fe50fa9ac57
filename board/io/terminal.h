// The serial terminal on the board's USART pins. It decodes each USART's TX pin at the baud that
// USART really runs and hands the bytes on exactly as sent (a frame with a low stop bit is counted
// as a framing error, not passed on), and it plays serial input onto the RX pins: 8N1 at the input's
// own baud, back to back in the order sent, the line idle high in between. Of what each USART sent it
// keeps only a bounded tail and the counts.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "board/chip/gpio.h"
#include "board/chip/usart.h"
#include "board/io/serial_line.h"
#include "board/io/serial_transcript.h"

namespace board {

// Where a USART meets the terminal.
struct SerialPort {
  int number;  // 1, 2, 3 or 6
  Usart& usart;
  GpioPort& port;
  unsigned tx_pin;
  unsigned rx_pin;
};

class Terminal {
 public:
  using Sink = std::function<void(int usart, std::uint8_t byte, Ticks at)>;

  Terminal(Scheduler& scheduler, std::vector<SerialPort> ports);

  void on_byte(Sink sink);
  // Queues `bytes` for the USART's RX pin, to go out from now on after what is queued already.
  void send(int usart, std::string_view bytes, BitClock clock);
  std::size_t pending_input(int usart) const;
  // For usart numbers without a port these throw std::invalid_argument.
  std::string_view output(int usart) const;  // the last SerialTranscript::kTailBytes bytes sent
  std::uint64_t bytes(int usart) const;
  std::uint64_t lines(int usart) const;  // LF bytes so far
  std::uint64_t framing_errors(int usart) const;

 private:
  struct Queued {
    std::uint8_t byte;
    BitClock clock;
  };
  // One USART's side of the terminal.
  struct Channel {
    Channel(Scheduler& scheduler, const SerialPort& port, Terminal& terminal);
    void send_next();

    Scheduler& scheduler;
    SerialPort port;
    SerialDecoder decoder;
    SerialEncoder encoder;
    std::deque<Queued> input;  // in sending order
    SerialTranscript output;
    std::uint64_t framing_errors = 0;
  };

  Channel& channel(int usart) const;
  void received(Channel& channel, std::uint8_t byte, bool framing_ok, Ticks at);

  std::vector<std::unique_ptr<Channel>> channels_;
  std::vector<Sink> sinks_;
};

}  // namespace board
