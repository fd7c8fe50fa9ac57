// The remote protocol's framing: packets cut out of a byte stream fed in pieces of any size.
#include <gtest/gtest.h>

#include "emu/gdb/packet.h"

namespace {

using emu::gdb::Input;
using Kind = Input::Kind;

// One reader takes every piece, so a packet split between two feeds is still put together; substr
// shortens the last piece by itself. The piece size must not be 0, or the loop would never
// advance.
std::vector<Input> read_all(const std::string& bytes, std::size_t piece) {
  emu::gdb::PacketReader reader;
  std::vector<Input> inputs;
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    reader.feed(std::string_view(bytes).substr(at, piece), inputs);
  return inputs;
}

// The payload is compared for every kind, so an ack, an interrupt or a bad packet must come with
// an empty one.
struct Expected {
  Kind kind;
  std::string payload;
};

struct Case {
  const char* what;
  std::string bytes;
  std::vector<Expected> inputs;
};

// The checksum is the sum modulo 256 of the bytes between $ and #, as sent: 'a' and Ctrl-C give
// 0x61 + 0x03 = 0x64. An escaped byte is } followed by the byte XOR 0x20, so }\x03 stands for #
// (0x23).
const Case kCases[] = {
    {"a packet", "$g#67", {{Kind::Packet, "g"}}},
    {"an empty packet", "$#00", {{Kind::Packet, ""}}},
    {"acks, Ctrl-C and junk between packets",
     "+-\x03junk$?#3F",
     {{Kind::Ack, ""}, {Kind::Nak, ""}, {Kind::Interrupt, ""}, {Kind::Packet, "?"}}},
    {"escaped bytes, checksum over the escaped form", "$X0,2:}\x03}]#7a", {{Kind::Packet, "X0,2:#}"}}},
    {"Ctrl-C inside a packet is data", "$a\x03#64", {{Kind::Packet, "a\x03"}}},
    {"a bad checksum", "$g#00$g#67", {{Kind::BadPacket, ""}, {Kind::Packet, "g"}}},
    {"a checksum digit that is not hex", "$g#6x$g#67", {{Kind::BadPacket, ""}, {Kind::Packet, "g"}}},
    {"a packet cut short by the next", "$m0,4$g#67", {{Kind::BadPacket, ""}, {Kind::Packet, "g"}}},
    {"an unfinished packet gives nothing yet", "$m0,4", {}},
    {"a NUL and high bytes in a payload",
     std::string("$\0\xff#ff", 6),
     {{Kind::Packet, std::string("\0\xff", 2)}}},
};

TEST(GdbPacketReader, CutsTheStreamIntoPacketsWhateverThePieces) {
  for (const Case& c : kCases) {
    // One byte at a time cuts at every possible place; a piece longer than the stream feeds it
    // whole.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.bytes.size() + 1}) {
      std::vector<Input> got = read_all(c.bytes, piece);
      // Stops here on a mismatch, since the loop below indexes both lists by the same count.
      ASSERT_EQ(got.size(), c.inputs.size()) << c.what << ", pieces of " << piece;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, c.inputs[i].kind) << c.what << " #" << i;
        EXPECT_EQ(got[i].payload, c.inputs[i].payload) << c.what << " #" << i;
      }
    }
  }
}

TEST(GdbPacketReader, AnOverlongPacketIsRefusedAndTheNextOneTaken) {
  // Neither 'a' nor 'b' needs escaping, so the framed payload is exactly one byte over the limit
  // here and exactly at it below.
  std::string payload(emu::gdb::kMaxPayload + 1, 'a');
  std::vector<Input> got = read_all(emu::gdb::frame(payload) + "$g#67", 4096);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, Kind::BadPacket);
  EXPECT_EQ(got[1].payload, "g");
  std::string longest(emu::gdb::kMaxPayload, 'b');
  got = read_all(emu::gdb::frame(longest), 4096);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, longest);
}

TEST(GdbPacketFrame, EscapesWhatTheFramingUsesAndTheReaderUndoesIt) {
  EXPECT_EQ(emu::gdb::frame("OK"), "$OK#9a");
  // $ (0x24) goes out as } and 0x04. The literal is split because \x04b would be read as the
  // single byte 0x4b.
  EXPECT_EQ(emu::gdb::frame("a$b"),
            "$a}\x04"
            "b#44");
  std::string every;
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  std::vector<Input> got = read_all(emu::gdb::frame(every), 7);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, every);
}

TEST(GdbHex, NumbersAndBytes) {
  EXPECT_EQ(emu::gdb::parse_hex("20000000"), 0x20000000u);
  // The value is what is limited, not the number of digits: 17 digits pass here, while 100000000,
  // one past 32 bits, fails below.
  EXPECT_EQ(emu::gdb::parse_hex("000000000ffffffff"), 0xFFFFFFFFu);
  for (const char* bad : {"", "100000000", "-1", "0x10", "1 ", "g"})
    EXPECT_FALSE(emu::gdb::parse_hex(bad)) << bad;
  // Lowest byte first, as a little-endian target's memory holds it.
  EXPECT_EQ(emu::gdb::word_hex(0x08000f71), "710f0008");
  EXPECT_EQ(emu::gdb::from_hex("00ff7A"), (std::vector<std::uint8_t>{0x00, 0xFF, 0x7A}));
  EXPECT_FALSE(emu::gdb::from_hex("abc"));
  EXPECT_FALSE(emu::gdb::from_hex("zz"));
}

}  // namespace
