// libFuzzer target: arbitrary client bytes through the packet reader and every packet through the
// protocol's command handling on a real core (the image, or the built-in probe when none is given).
// Resuming commands are only parsed: running the firmware is not the parser's business.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"
#include "emu/core.h"
#include "emu/elf_image.h"
#include "emu/gdb/packet.h"
#include "emu/gdb/protocol.h"

namespace {

struct Target {
  Target() : image(emu::ElfImage::load(TEMPNODE_IMAGE)), core(board, image) {}
  emu::ElfImage image;
  board::Board board;
  emu::Core core;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Target target;
  emu::gdb::Protocol protocol(target.core);
  // The bytes as a stream, and each line of them as a payload (which no checksum guards here).
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<emu::gdb::Input> inputs;
  emu::gdb::PacketReader().feed(bytes, inputs);
  std::vector<std::string> payloads;
  for (const emu::gdb::Input& input : inputs) {
    if (input.kind == emu::gdb::Input::Kind::Packet) payloads.push_back(input.payload);
  }
  for (std::size_t at = 0; at <= bytes.size();) {
    std::size_t end = std::min(bytes.find('\n', at), bytes.size());
    payloads.emplace_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  for (const std::string& payload : payloads) {
    std::string reply = protocol.handle(payload).reply;
    std::vector<emu::gdb::Input> echoed;
    emu::gdb::PacketReader().feed(emu::gdb::frame(reply), echoed);
    if (echoed.size() != 1 || echoed[0].payload != reply) __builtin_trap();  // framing must round-trip
  }
  protocol.clear_points();
  return 0;
}
