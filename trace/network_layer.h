// The 1-Wire network layer: each reset's transaction decoded from its slots. Which slots are reads
// and which writes follows from the commands, since a read slot answered with 1 and a write 1 look
// alike on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/onewire/commands.h"
#include "board/onewire/rom_code.h"
#include "trace/link_layer.h"

namespace trace {

enum class SlotRole : std::uint8_t { Unknown, Write, Read };

// "Match ROM", "Read Scratchpad", ...; "unknown" for a code that is no command of its level.
std::string rom_command_name(std::uint8_t code);
std::string function_name(std::uint8_t code);

// Where a slot belongs in its transaction, for the diagram.
struct SlotPlace {
  enum class Part : std::uint8_t { RomCommand, Rom, Search, Function, Data, Unknown } part;
  std::uint32_t byte;  // within the part
  std::uint8_t bit;    // within the byte (Search: of the ROM code's byte)
  bool operator==(const SlotPlace&) const = default;
};

struct Transaction {
  std::size_t reset;  // into LinkLayer::resets
  bool presence = false;
  std::optional<std::uint8_t> rom_command;
  std::optional<board::RomCode> rom;  // complete codes only, in the order sent
  std::optional<std::uint8_t> function;
  std::vector<std::uint8_t> written;  // after the function command
  std::vector<std::uint8_t> read;     // after the function command (or Read ROM's code)
  unsigned leftover_bits = 0;         // after the last whole byte: a reset or the capture's end cut it
  std::optional<bool> crc_ok;         // of the ROM code and the scratchpad, where there is one to check
  std::optional<int> sixteenths;      // the temperature of a scratchpad read, in 1/16 °C
  bool reading_valid = false;         // a whole scratchpad that passes every check the datasheet allows
  std::size_t first_slot = 0, slot_count = 0;
  std::vector<std::string> notes;

  bool is(board::Command function_command) const { return function == board::code_of(function_command); }
};

struct NetworkLayer {
  std::vector<Transaction> transactions;
  std::vector<board::RomCode> search;  // the codes Search ROM found, in order, once each
  std::vector<SlotRole> roles;         // of each slot
  std::vector<SlotPlace> places;       // of each slot
  std::size_t slots_before_first_reset = 0;
};

NetworkLayer decode_network(const LinkLayer& link);

}  // namespace trace
