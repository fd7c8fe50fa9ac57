// The 1-Wire network layer: each reset's transaction decoded from its slots. Which slots are reads
// and which writes follows from the commands, since a read slot answered with 1 and a write 1 look
// alike on the wire; and from the wire, since a low longer than any sensor's hold is the master's
// write 0 wherever it falls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/onewire/commands.h"
#include "board/onewire/rom_code.h"
#include "trace/link_layer.h"

namespace trace {

// Overdrive: after an overdrive command, until the next reset; not judged at standard speed.
enum class SlotRole : std::uint8_t { Unknown, Write, Read, Overdrive };

// "Match ROM", "Read Scratchpad", ...; "unknown" for a code that is no command of its level.
std::string rom_command_name(std::uint8_t code);
std::string function_name(std::uint8_t code);

// Where a slot belongs in its transaction, for the diagram.
struct SlotPlace {
  enum class Part : std::uint8_t { RomCommand, Rom, Search, Function, Data, AfterRead, Poll, Unknown } part;
  std::uint32_t byte;  // within the part
  std::uint8_t bit;    // within the byte (Search: of the ROM code's byte)
  bool operator==(const SlotPlace&) const = default;
};

// The read slots after Convert T, Copy Scratchpad or Recall E2: 0 while the sensor is busy, 1 once done.
struct Poll {
  std::size_t slots = 0;
  std::size_t busy = 0;              // answered 0 before the first 1
  std::uint64_t first = kNoSample;   // fall of the first slot
  std::uint64_t done = kNoSample;    // fall of the first slot answered 1
  std::size_t zeros_after_done = 0;  // a sensor answers 1 once done: these say otherwise
};

struct Transaction {
  std::size_t reset;  // into LinkLayer::resets
  bool presence = false;
  std::optional<std::uint8_t> rom_command;
  std::optional<board::RomCode> rom;  // complete codes only, in the order sent
  std::optional<std::uint8_t> function;
  std::vector<std::uint8_t> written;  // after the function command
  std::vector<std::uint8_t> read;     // the read slots' bytes after the function command
  // Written after a whole scratchpad with no reset between: a sensor ignores them.
  std::vector<std::uint8_t> after_read;
  std::optional<Poll> poll;
  std::optional<bool> external_power;  // Read Power Supply: its first read slot (0: parasite-powered)
  std::size_t overdrive_slots = 0;     // after an overdrive command
  unsigned leftover_bits = 0;          // after the last whole byte: a reset or the capture's end cut it
  std::optional<bool> rom_crc_ok, scratchpad_crc_ok;  // where there is a whole one to check
  std::optional<bool> crc_ok;                         // both, as far as there are
  std::optional<int> sixteenths;                      // the temperature of a scratchpad read, in 1/16 °C
  bool reading_valid = false;  // a whole scratchpad that passes every check the datasheet allows
  std::size_t first_slot = 0, slot_count = 0;
  std::vector<std::string> notes;

  bool is(board::Command function_command) const { return function == board::code_of(function_command); }
};

// What the transaction's ROM command leads to; nothing without one, or for a code no device knows.
std::optional<board::Follows> rom_follows(const Transaction& t);

struct NetworkLayer {
  std::vector<Transaction> transactions;
  std::vector<board::RomCode> search;  // the codes Search ROM found, in order, once each
  std::vector<board::RomCode> alarm;   // and Alarm Search
  std::vector<SlotRole> roles;         // of each slot
  // Slots where a sensor was to answer but the line stayed low past any sensor's hold: the master wrote
  // 0 there and read its own bit.
  std::vector<std::size_t> reads_held_by_master;
  std::vector<SlotPlace> places;  // of each slot
  std::size_t slots_before_first_reset = 0;
};

NetworkLayer decode_network(const LinkLayer& link);

}  // namespace trace
