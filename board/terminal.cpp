/*
 * Plays the outside end of the board's serial lines. Levels on a port's transmit pin are decoded
 * into bytes, stored per USART and passed to the sinks; scenario input goes out as frames on the
 * receive pin. The constructor refuses bad input first, then builds a channel per port, fills the
 * queues and starts them, after which each encoder's callback takes the next byte.
 */
#include "board/terminal.h"

#include <algorithm>
#include <stdexcept>

namespace board {

namespace {
// The fastest a USART of this chip runs: 84 MHz APB2 with 8x oversampling.
constexpr std::uint32_t kMaxBaud = 10'500'000;
constexpr Ticks kLatestInput = kNever / 2;  // leaves room for the frames after it
}  // namespace

// The callbacks hold the addresses of this channel and of the terminal, so neither may move while
// they can still run.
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
  // An idle serial line is high; a frame's start bit shows as a fall from that level.
  port.port.drive_from_outside(port.rx_pin, true);
}

void Terminal::Channel::send_next() {
  if (next_input == input.size()) return;
  const Queued& q = input[next_input++];
  // Bytes of one input share its start time: with two queued for tick 1000, the first waits for
  // 1000, and the second, asked for later, starts at the current time instead of in the past.
  encoder.send(q.byte, q.clock, std::max(q.earliest, scheduler.now()));
}

Terminal::Terminal(Scheduler& scheduler, std::vector<SerialPort> ports,
                   const std::vector<SerialInput>& input) {
  for (const SerialInput& in : input) {
    if (std::none_of(ports.begin(), ports.end(), [&](const SerialPort& p) { return p.number == in.usart; })) {
      throw ScenarioError("serial input for USART" + std::to_string(in.usart) +
                          ": the board's serial ports are USART1, USART2, USART3 and USART6");
    }
    if (in.at >= kLatestInput) {
      throw ScenarioError("serial input at tick " + std::to_string(in.at) + ": later than the board can run");
    }
    if (in.baud == 0 || in.baud > kMaxBaud) {
      throw ScenarioError("serial input at " + std::to_string(in.baud) + " baud: must be 1 to " +
                          std::to_string(kMaxBaud));
    }
  }
  for (const SerialPort& p : ports) channels_.push_back(std::make_unique<Channel>(scheduler, p, *this));

  // Inputs that overlap in time go out one after the other, in the order of their start times.
  std::vector<SerialInput> sorted = input;
  // Stable, so inputs for the same tick keep the order they were given in.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  for (const SerialInput& in : sorted) {
    Channel& c = channel(in.usart);
    for (char byte : in.bytes)
      c.input.push_back({in.at, static_cast<std::uint8_t>(byte), BitClock::of_baud(in.baud)});
  }
  // Only once the queues are full: a channel that finds its queue empty sends nothing and is not
  // started again here.
  for (auto& c : channels_) c->send_next();
}

void Terminal::on_byte(Sink sink) { sinks_.push_back(std::move(sink)); }

Terminal::Channel& Terminal::channel(int usart) const {
  for (const auto& c : channels_) {
    if (c->port.number == usart) return *c;
  }
  throw std::invalid_argument("no USART" + std::to_string(usart) + " on the board (there are 1, 2, 3 and 6)");
}

const std::string& Terminal::output(int usart) const { return channel(usart).output; }
unsigned Terminal::lines(int usart) const { return channel(usart).lines; }
std::uint64_t Terminal::framing_errors(int usart) const { return channel(usart).framing_errors; }

void Terminal::received(Channel& c, std::uint8_t byte, bool framing_ok, Ticks at) {
  if (!framing_ok) {
    ++c.framing_errors;
    return;
  }
  // Stored before the sinks run, so a sink that reads the output finds its byte there.
  c.output.push_back(static_cast<char>(byte));
  if (byte == '\n') ++c.lines;
  for (const Sink& sink : sinks_) sink(c.port.number, byte, at);
}

}  // namespace board
