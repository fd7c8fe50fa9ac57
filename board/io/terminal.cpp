/*
 * Joins each USART's two pins to streams of bytes. Levels on the TX pin go through the channel's
 * decoder to received(), which stores good bytes and then calls the sinks; bytes from send() wait
 * in the channel's queue until its encoder plays them onto the RX pin. Each channel has its own
 * queue, transcript and error count, while the sinks are shared.
 */
#include "board/io/terminal.h"

#include <stdexcept>

namespace board {

Terminal::Channel::Channel(Scheduler& s, const SerialPort& p, Terminal& terminal)
    : scheduler(s),
      port(p),
      decoder(
          s, p.port.level(p.tx_pin), [&usart = p.usart] { return usart.bit_clock(); },
          [this, &terminal](std::uint8_t byte, bool framing_ok, Ticks at) {
            terminal.received(*this, byte, framing_ok, at);
          }),
      encoder(
          s, [this](bool high) { port.port.drive_from_outside(port.rx_pin, high); },
          [this] { send_next(); }) {
  port.port.watch(port.tx_pin, GpioPort::Watch::Level, [this](bool high) { decoder.line(high); });
  // The line must idle high before the first byte, since a start bit is a fall from high.
  port.port.drive_from_outside(port.rx_pin, true);
}

// Runs from send() and from the encoder's callback, so one queued byte leads to the next until the
// queue is empty.
void Terminal::Channel::send_next() {
  if (input.empty()) return;
  const Queued q = input.front();
  input.pop_front();
  encoder.send(q.byte, q.clock, scheduler.now());
}

Terminal::Terminal(Scheduler& scheduler, std::vector<SerialPort> ports) {
  // The channel's callbacks hold its address, so it lives on the heap, where growth of channels_
  // does not move it.
  for (const SerialPort& p : ports) channels_.push_back(std::make_unique<Channel>(scheduler, p, *this));
}

void Terminal::send(int usart, std::string_view bytes, BitClock clock) {
  Channel& c = channel(usart);
  for (const char byte : bytes) c.input.push_back({static_cast<std::uint8_t>(byte), clock});
  // A busy encoder gets to the new bytes later through its callback.
  if (!c.encoder.busy()) c.send_next();
}

std::size_t Terminal::pending_input(int usart) const { return channel(usart).input.size(); }

void Terminal::on_byte(Sink sink) { sinks_.push_back(std::move(sink)); }

Terminal::Channel& Terminal::channel(int usart) const {
  for (const auto& c : channels_) {
    if (c->port.number == usart) return *c;
  }
  throw std::invalid_argument("no USART" + std::to_string(usart) + " on the board (there are 1, 2, 3 and 6)");
}

std::string_view Terminal::output(int usart) const { return channel(usart).output.tail(); }
std::uint64_t Terminal::bytes(int usart) const { return channel(usart).output.bytes(); }
std::uint64_t Terminal::lines(int usart) const { return channel(usart).output.lines(); }
std::uint64_t Terminal::framing_errors(int usart) const { return channel(usart).framing_errors; }

void Terminal::received(Channel& c, std::uint8_t byte, bool framing_ok, Ticks at) {
  if (!framing_ok) {
    ++c.framing_errors;
    return;
  }
  const char text = static_cast<char>(byte);
  c.output.add(std::string_view(&text, 1));
  for (const Sink& sink : sinks_) sink(c.port.number, byte, at);
}

}  // namespace board
