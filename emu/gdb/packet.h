// The framing of the GDB remote serial protocol: packets "$payload#cs" cut out of the byte stream a
// client sends, and the replies framed for it; with the hex helpers its commands use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace emu::gdb {

// The longest payload taken (and announced to the client as PacketSize).
inline constexpr std::size_t kMaxPayload = 0x4000;

struct Input {
  enum class Kind {
    Packet,     // `payload` holds it, escapes undone
    BadPacket,  // bad checksum, overlong, or cut short by the next '$': the client is to send it again
    Interrupt,  // Ctrl-C (0x03) outside a packet
    Ack,        // '+'
    Nak,        // '-'
  };
  Kind kind;
  std::string payload;
};

// Takes the client's bytes as they come, in pieces of any size. Anything between packets other than
// the acknowledgements and Ctrl-C is ignored.
class PacketReader {
 public:
  void feed(std::string_view bytes, std::vector<Input>& out);
  bool inside_packet() const { return state_ != State::Idle; }

 private:
  enum class State { Idle, Payload, Escaped, Checksum, ChecksumLow };
  void finish(std::vector<Input>& out, bool good);

  State state_ = State::Idle;
  std::string payload_;
  std::size_t raw_length_ = 0;
  bool overlong_ = false;
  std::uint8_t sum_ = 0;
  std::uint8_t checksum_ = 0;
};

// The client's inputs the server has not handled yet, bounded whatever the client sends: the
// acknowledgements are not kept (the server waits for none), Ctrl-C is a flag, a run of NAKs is one.
// Packets count their payload and a fixed cost; past kMaxBytes the queue takes nothing more and
// says it overflowed (the client is then let go). Each input is taken out in constant time.
class InputQueue {
 public:
  static constexpr std::size_t kMaxBytes = 256 << 10;
  static constexpr std::size_t kCostPerInput = 64;

  void push(Input input);
  std::optional<Input> pop();
  bool empty() const { return inputs_.empty(); }
  bool overflowed() const { return overflowed_; }
  // Whether a Ctrl-C came since the last call.
  bool take_interrupt();
  void clear();

 private:
  std::deque<Input> inputs_;
  std::size_t bytes_ = 0;
  bool interrupt_ = false;
  bool overflowed_ = false;
};

// "$payload#cs", with '$', '#', '}' and '*' escaped.
std::string frame(std::string_view payload);

std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view text);
// Pairs of hex digits; empty for an odd length or anything else.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);
// A whole hex number that fits 32 bits (no sign, no prefix, 1 to 8 digits after leading zeros).
std::optional<std::uint32_t> parse_hex(std::string_view text);
// A 32-bit value as the target sends it: four bytes, least significant first, in hex.
std::string word_hex(std::uint32_t value);

}  // namespace emu::gdb
