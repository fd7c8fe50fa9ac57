/*
 * Reads the slots of each reset as a 1-Wire transaction: ROM command, ROM code, function command
 * and data. decode_network walks the link events in order; a reset closes the running transaction
 * and opens a new one with its own decoder, and a slot is labelled with role and place before its
 * bit is fed in. The decoder is a state machine whose next state after a command comes from the
 * board's command table. Closing a transaction adds its notes and CRC verdicts and collects the
 * ROM codes that searches found.
 */
#include "trace/network_layer.h"

#include <algorithm>

#include "trace/scratchpad.h"

namespace trace {

namespace {

// A search spends three slots on each of these bits, 192 in all.
constexpr unsigned kRomBits = 64;
constexpr std::size_t kScratchpadBytes = 9;

// Decodes one transaction slot by slot: each state knows whether the next slot is a read or a write.
class TransactionDecoder {
 public:
  // Keeps a reference, so the transaction must stay where it is until finish() has run.
  explicit TransactionDecoder(Transaction& transaction) : t_(transaction) {}

  // Describes the slot about to be taken, so it has to be asked before take(), which may change
  // the state.
  SlotRole next_role() const {
    switch (state_) {
      case State::RomCommand:
      case State::MatchRom:
      case State::FunctionCommand:
      case State::WriteData:
      case State::AfterRead: return SlotRole::Write;
      case State::ReadRom:
      case State::Scratchpad:
      case State::Poll:
      case State::PowerSupply: return SlotRole::Read;
      // Search slots come in threes: the sensors send a bit, then its complement, and the master
      // writes the direction to follow.
      case State::Search: return bit_index_ % 3 == 2 ? SlotRole::Write : SlotRole::Read;
      case State::Overdrive: return SlotRole::Overdrive;
      case State::Unknown: break;
    }
    return SlotRole::Unknown;
  }

  SlotPlace next_place() const {
    using Part = SlotPlace::Part;
    // Splits a running bit count into byte and bit: 13 is byte 1, bit 5.
    auto at = [](Part part, unsigned bit) {
      return SlotPlace{part, bit / 8, static_cast<std::uint8_t>(bit % 8)};
    };
    switch (state_) {
      case State::RomCommand: return at(Part::RomCommand, byte_bits_);
      case State::MatchRom:
      case State::ReadRom: return at(Part::Rom, bit_index_);
      // Three slots share one ROM bit, so slot 29 belongs to bit 9, which is byte 1, bit 1.
      case State::Search: return at(Part::Search, bit_index_ / 3);
      case State::FunctionCommand: return at(Part::Function, byte_bits_);
      case State::WriteData:
      case State::Scratchpad:
      case State::PowerSupply: return at(Part::Data, byte_bits_);
      case State::AfterRead: return at(Part::AfterRead, byte_bits_);
      case State::Poll: return at(Part::Poll, byte_bits_);
      case State::Overdrive:
      case State::Unknown: break;
    }
    return at(Part::Unknown, unknown_slots_);
  }

  // Consumes one slot and moves the state on when a byte, a ROM code or a scratchpad is complete.
  // The time of the fall matters only while polling.
  void take(bool bit, std::uint64_t fall) {
    switch (state_) {
      case State::RomCommand:
        if (byte_bit(bit)) on_rom_command(byte_);
        return;
      case State::MatchRom:
      case State::ReadRom:
        rom_bit(bit_index_, bit);
        if (++bit_index_ == kRomBits) rom_done();
        return;
      case State::Search: return search_bit(bit);
      case State::FunctionCommand:
        if (byte_bit(bit)) on_function(byte_);
        return;
      case State::WriteData:
        if (byte_bit(bit)) t_.written.push_back(byte_);
        return;
      case State::Scratchpad:
        read_bit(bit);
        // From the tenth byte on, bits go to after_read, and entering the state restarts the byte
        // count.
        if (t_.read.size() == kScratchpadBytes) enter(State::AfterRead);
        return;
      case State::AfterRead:
        if (byte_bit(bit)) t_.after_read.push_back(byte_);
        return;
      // The same bit is used twice: for the timing of the poll and packed into the bytes read.
      case State::Poll: poll_slot(bit, fall); return read_bit(bit);
      case State::PowerSupply:
        // The first slot carries the answer; later ones must not overwrite it.
        if (!t_.external_power) t_.external_power = bit;
        return read_bit(bit);
      case State::Overdrive: ++t_.overdrive_slots; return;
      case State::Unknown: ++unknown_slots_; return;
    }
  }

  // Call once, when no more slots will come for this transaction.
  void finish() {
    // Poll and power-supply slots are single answers without byte framing, so an incomplete byte
    // there is no remainder worth a note.
    t_.leftover_bits = state_ == State::Poll || state_ == State::PowerSupply ? 0 : byte_bits_ % 8;
    if (state_ == State::MatchRom || state_ == State::ReadRom || state_ == State::Search) {
      t_.leftover_bits = 0;
      // Whole ROM bits are counted: a search cut off after 100 slots had settled 33.
      t_.notes.push_back("the ROM code was cut off after " +
                         std::to_string(bit_index_ / (state_ == State::Search ? 3 : 1)) + " bits");
    }
    if (t_.leftover_bits != 0)
      t_.notes.push_back(std::to_string(t_.leftover_bits) + " bits after the last whole byte");
    if (state_ == State::Overdrive)
      t_.notes.push_back(std::to_string(t_.overdrive_slots) +
                         " slots at overdrive speed until the next reset, not judged at standard speed");
    check();
  }

 private:
  enum class State {
    RomCommand,
    MatchRom,
    ReadRom,
    Search,
    FunctionCommand,
    WriteData,
    Scratchpad,
    AfterRead,
    Poll,
    PowerSupply,
    Overdrive,
    Unknown
  };

  // True when the bit completed a byte.
  bool byte_bit(bool bit) {
    // Bits arrive least significant first: 0, 0, 1, 1, 0, 0, 1, 1 make 0xCC. The byte is cleared
    // when the next one starts, not when it completes, so callers can still read byte_ after a
    // true result.
    if (byte_bits_ % 8 == 0) byte_ = 0;
    byte_ |= static_cast<std::uint8_t>(bit) << (byte_bits_ % 8);
    return ++byte_bits_ % 8 == 0;
  }

  void read_bit(bool bit) {
    if (byte_bit(bit)) t_.read.push_back(byte_);
  }

  // Both counters restart with each state, because they count slots within it.
  void enter(State state) {
    state_ = state;
    bit_index_ = 0;
    byte_bits_ = 0;
  }

  // Only sets ones, relying on rom_ starting zeroed in each new decoder.
  void rom_bit(unsigned index, bool bit) {
    if (bit) rom_[index / 8] |= static_cast<std::uint8_t>(1u << (index % 8));
  }

  void search_bit(bool bit) {
    const unsigned step = bit_index_ % 3;
    if (step == 0) first_ = bit;
    // A sensor answers by pulling the line low, so 1 in both the bit and its complement means none
    // is left. Two zeros mean that sensors differ here, and the master's direction then decides.
    if (step == 1 && first_ && bit) {
      // Silence on the very first bit is a normal result for an alarm search; at a later bit, or
      // in another search, the note names the bit instead.
      t_.notes.push_back(t_.rom_command == board::code_of(board::Command::AlarmSearch) && bit_index_ == 1
                             ? "Alarm Search: no sensor is in alarm"
                             : rom_command_name(*t_.rom_command) + ": no device answered bit " +
                                   std::to_string(bit_index_ / 3));
      return enter(State::Unknown);
    }
    if (step == 2) rom_bit(bit_index_ / 3, bit);
    if (++bit_index_ == kRomBits * 3) rom_done();
  }

  // The answers 0, 0, 1, 0 give 4 slots, 2 busy, done at the fall of the third and 1 zero after
  // done.
  void poll_slot(bool bit, std::uint64_t fall) {
    Poll& poll = *t_.poll;
    if (poll.slots++ == 0) poll.first = fall;
    if (poll.done == kNoSample) {
      if (bit) poll.done = fall;
      poll.busy += !bit;
    } else {
      poll.zeros_after_done += !bit;
    }
  }

  // Reached only with all 64 bits, so a code that was cut off leaves t_.rom empty and gets no CRC
  // verdict.
  void rom_done() {
    t_.rom = rom_;
    enter(State::FunctionCommand);
  }

  void on_rom_command(std::uint8_t code) {
    // Stored before the dispatch because search_bit dereferences it for its notes.
    t_.rom_command = code;
    on_command(board::CommandLevel::Rom, code);
  }

  void on_function(std::uint8_t code) {
    t_.function = code;
    on_command(board::CommandLevel::Function, code);
  }

  void on_command(board::CommandLevel level, std::uint8_t code) {
    using board::Follows;
    const board::CommandInfo* command = board::find_command(level, code);
    if (!command) {
      t_.notes.push_back(std::string("unknown ") + (level == board::CommandLevel::Rom ? "ROM" : "function") +
                         " command: the slots after it are not classified");
      // Without a table entry, the direction of the following slots cannot be known, so they stay
      // unclassified until the next reset.
      return enter(State::Unknown);
    }
    switch (command->follows) {
      case Follows::FunctionCommand: return enter(State::FunctionCommand);
      case Follows::RomWritten: return enter(State::MatchRom);
      case Follows::RomRead: return enter(State::ReadRom);
      case Follows::Search: return enter(State::Search);
      case Follows::Overdrive: return enter(State::Overdrive);
      case Follows::DataWritten: return enter(State::WriteData);
      case Follows::ScratchpadRead: return enter(State::Scratchpad);
      // The poll record must exist before the state is entered, as poll_slot dereferences it.
      case Follows::Status: t_.poll.emplace(); return enter(State::Poll);
      case Follows::PowerSupply: return enter(State::PowerSupply);
    }
  }

  // CRC verdicts on what carries a CRC: a ROM code and a whole scratchpad.
  void check() {
    // The CRC-8 of zeros is itself zero, so a line stuck low would pass without this extra test.
    auto all_zero = [](auto begin, auto end) {
      return std::all_of(begin, end, [](std::uint8_t b) { return b == 0; });
    };
    if (t_.rom) {
      // Running the CRC over the data and its own CRC byte gives 0 when they agree.
      t_.rom_crc_ok = board::crc8(t_.rom->data(), 8) == 0 && !all_zero(t_.rom->begin(), t_.rom->end());
      if (!*t_.rom_crc_ok) t_.notes.push_back("the ROM code fails its CRC-8 (or is all zeros)");
    }
    if (t_.is(board::Command::ReadScratchpad)) {
      const FamilyCode family = t_.rom ? FamilyCode((*t_.rom)[0]) : std::nullopt;
      // Called before the length is checked, so temperature_sixteenths has to cope with fewer than
      // nine bytes.
      t_.sixteenths = temperature_sixteenths(family, t_.read);
      if (t_.read.size() == kScratchpadBytes) {
        t_.scratchpad_crc_ok =
            board::crc8(t_.read.data(), kScratchpadBytes) == 0 && !all_zero(t_.read.begin(), t_.read.end());
        if (!*t_.scratchpad_crc_ok) t_.notes.push_back("the scratchpad fails its CRC-8 (or is all zeros)");
        t_.reading_valid =
            (!t_.rom || board::crc8(t_.rom->data(), 8) == 0) && plausible_scratchpad(family, t_.read);
      }
    }
    // A missing verdict counts as a pass, but with neither present crc_ok stays empty.
    if (t_.rom_crc_ok || t_.scratchpad_crc_ok)
      t_.crc_ok = t_.rom_crc_ok.value_or(true) && t_.scratchpad_crc_ok.value_or(true);
  }

  Transaction& t_;
  State state_ = State::RomCommand;
  unsigned bit_index_ = 0;
  unsigned byte_bits_ = 0;
  std::uint8_t byte_ = 0;
  bool first_ = false;
  unsigned unknown_slots_ = 0;
  board::RomCode rom_{};
};

bool searched(const Transaction& t) { return rom_follows(t) == board::Follows::Search; }

std::string command_name(board::CommandLevel level, std::uint8_t code) {
  const board::CommandInfo* command = board::find_command(level, code);
  return command ? std::string(command->name) : "unknown";
}

}  // namespace

// Empty both when no ROM command byte was completed and when the byte is not in the table.
std::optional<board::Follows> rom_follows(const Transaction& t) {
  const board::CommandInfo* command =
      t.rom_command ? board::find_command(board::CommandLevel::Rom, *t.rom_command) : nullptr;
  return command ? std::optional(command->follows) : std::nullopt;
}

std::string rom_command_name(std::uint8_t code) { return command_name(board::CommandLevel::Rom, code); }
std::string function_name(std::uint8_t code) { return command_name(board::CommandLevel::Function, code); }

NetworkLayer decode_network(const LinkLayer& link) {
  NetworkLayer network;
  // Both lists run parallel to link.slots; slots before the first reset keep these Unknown values.
  network.roles.assign(link.slots.size(), SlotRole::Unknown);
  network.places.assign(link.slots.size(), SlotPlace{SlotPlace::Part::Unknown, 0, 0});
  std::optional<TransactionDecoder> decoder;
  // Does nothing before the first reset. Repeated search passes find the same sensors again, so a
  // ROM code is added once, in the order first found, to the alarm or the ordinary list.
  auto close = [&] {
    if (!decoder) return;
    decoder->finish();
    const Transaction& done = network.transactions.back();
    const bool alarm = done.rom_command == board::code_of(board::Command::AlarmSearch);
    auto& found = alarm ? network.alarm : network.search;
    if (done.rom && searched(done) && std::find(found.begin(), found.end(), *done.rom) == found.end())
      found.push_back(*done.rom);
    decoder.reset();
  };
  for (const LinkEvent& event : link.events) {
    if (event.kind == LinkEvent::Kind::Reset) {
      // Has to come before the new transaction is appended, since close() reads the last one in
      // the list.
      close();
      Transaction& t = network.transactions.emplace_back();
      t.reset = event.index;
      t.presence = link.resets[event.index].presence.has_value();
      decoder.emplace(t);
      continue;
    }
    if (!decoder) {
      ++network.slots_before_first_reset;
      continue;
    }
    Transaction& t = network.transactions.back();
    if (t.slot_count++ == 0) t.first_slot = event.index;
    const Slot& slot = link.slots[event.index];
    SlotRole role = decoder->next_role();
    // No sensor holds the line low this long, so the master wrote the 0 although a read was due.
    // The role changes, but the bit still goes to the decoder to keep its count in step.
    if (role == SlotRole::Read && slot.past_hold) {
      role = SlotRole::Write;
      network.reads_held_by_master.push_back(event.index);
    }
    network.roles[event.index] = role;
    network.places[event.index] = decoder->next_place();
    decoder->take(slot.bit, slot.low.fall);
  }
  // The last transaction has no reset after it to close it.
  close();
  return network;
}

}  // namespace trace
