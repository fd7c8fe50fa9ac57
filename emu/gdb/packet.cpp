/*
 * Turns the client's byte stream into inputs, holds them until the server asks, and frames the
 * replies. PacketReader works byte by byte and keeps its state between calls, so a packet may be
 * split anywhere. InputQueue bounds what may wait and keeps Ctrl-C apart from the ordered inputs,
 * so an interrupt can be seen ahead of queued packets. The hex helpers refuse malformed text with
 * an empty optional instead of returning part of it.
 */
#include "emu/gdb/packet.h"

#include <utility>

namespace emu::gdb {

namespace {

constexpr char kEscape = '}';
// Escaping and unescaping are the same XOR: '}' (0x7d) travels as '}' followed by 0x5d.
constexpr std::uint8_t kEscapeXor = 0x20;
constexpr char kInterrupt = 0x03;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

void PacketReader::feed(std::string_view bytes, std::vector<Input>& out) {
  for (char c : bytes) {
    switch (state_) {
      case State::Idle:
        if (c == '$') {
          state_ = State::Payload;
          payload_.clear();
          raw_length_ = 0;
          overlong_ = false;
          sum_ = 0;
        } else if (c == kInterrupt) {
          out.push_back({Input::Kind::Interrupt, {}});
        } else if (c == '+' || c == '-') {
          out.push_back({c == '+' ? Input::Kind::Ack : Input::Kind::Nak, {}});
        }
        break;
      case State::Payload:
      case State::Escaped:
        // The '$' is fed again from Idle to open the new packet. That nested call handles a single
        // character, so the recursion goes no deeper.
        if (c == '$') {  // the packet was cut short; a new one begins
          out.push_back({Input::Kind::BadPacket, {}});
          state_ = State::Idle;
          feed(std::string_view(&c, 1), out);
          break;
        }
        // Right after an escape, '#' is data and does not end the payload.
        if (c == '#' && state_ == State::Payload) {
          state_ = State::Checksum;
          break;
        }
        // The checksum covers the bytes as sent, so the escape character and the still-escaped
        // byte are both added.
        sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
        // The length counts raw bytes, escapes included. Past the limit nothing more is stored,
        // but reading goes on to the checksum so that the rest is not taken for new input.
        if (++raw_length_ > kMaxPayload) overlong_ = true;
        if (state_ == State::Payload && c == kEscape) {
          state_ = State::Escaped;
        } else {
          if (!overlong_) payload_ += state_ == State::Escaped ? static_cast<char>(c ^ kEscapeXor) : c;
          state_ = State::Payload;
        }
        break;
      case State::Checksum:
      case State::ChecksumLow: {
        int digit = hex_digit(c);
        if (digit < 0) {
          finish(out, false);
          break;
        }
        if (state_ == State::Checksum) {
          checksum_ = static_cast<std::uint8_t>(digit << 4);
          state_ = State::ChecksumLow;
        } else {
          checksum_ = static_cast<std::uint8_t>(checksum_ | digit);
          finish(out, checksum_ == sum_ && !overlong_);
        }
        break;
      }
    }
  }
}

// Returns to Idle either way. The clear is also needed after the move, which leaves the string in
// an unspecified state.
void PacketReader::finish(std::vector<Input>& out, bool good) {
  state_ = State::Idle;
  if (good) {
    out.push_back({Input::Kind::Packet, std::move(payload_)});
  } else {
    out.push_back({Input::Kind::BadPacket, {}});
  }
  payload_.clear();
}

void InputQueue::push(Input input) {
  switch (input.kind) {
    case Input::Kind::Ack: return;
    case Input::Kind::Interrupt: interrupt_ = true; return;
    case Input::Kind::Nak:
      // Only a NAK directly behind another is dropped; one that follows a packet keeps its place
      // in the order.
      if (!inputs_.empty() && inputs_.back().kind == Input::Kind::Nak) return;
      break;
    case Input::Kind::Packet:
    case Input::Kind::BadPacket: break;
  }
  // The fixed cost bounds inputs without payload too: at 64 bytes each, 4096 of them fill the 256
  // KiB.
  const std::size_t cost = input.payload.size() + kCostPerInput;
  // Overflow lasts until `clear`, so no later, smaller packet slips in behind a lost one.
  if (overflowed_ || bytes_ + cost > kMaxBytes) {
    overflowed_ = true;
    return;
  }
  bytes_ += cost;
  inputs_.push_back(std::move(input));
}

std::optional<Input> InputQueue::pop() {
  if (inputs_.empty()) return std::nullopt;
  Input input = std::move(inputs_.front());
  inputs_.pop_front();
  // Has to subtract the same cost that `push` added, or the count would drift from what is queued.
  bytes_ -= input.payload.size() + kCostPerInput;
  return input;
}

bool InputQueue::take_interrupt() { return std::exchange(interrupt_, false); }

void InputQueue::clear() { *this = InputQueue(); }

// The checksum is taken over the escaped text, modulo 256: "OK" sums to 0x4f + 0x4b = 0x9a and
// becomes "$OK#9a". '*' is escaped because it marks run-length encoding in replies.
std::string frame(std::string_view payload) {
  std::string framed = "$";
  std::uint8_t sum = 0;
  auto put = [&](char c) {
    framed += c;
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  };
  for (char c : payload) {
    if (c == '$' || c == '#' || c == kEscape || c == '*') {
      put(kEscape);
      put(static_cast<char>(c ^ kEscapeXor));
    } else {
      put(c);
    }
  }
  framed += '#';
  framed += kDigits[sum >> 4];
  framed += kDigits[sum & 0xF];
  return framed;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(2 * bytes.size());
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

std::string to_hex(std::string_view text) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

std::optional<std::uint32_t> parse_hex(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = hex_digit(c);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(digit);
    // Tested at each digit, so the value is below 2^32 before a shift and the 64 bits cannot
    // overflow, however many zeros lead.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// 0x08000100 becomes "00010008".
std::string word_hex(std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16),
                                 static_cast<std::uint8_t>(value >> 24)};
  return to_hex(bytes);
}

}  // namespace emu::gdb
