/*
 * Puts one transaction into a single line of text, in the order things happened on the bus:
 * presence, ROM command, function, data, and what followed. transaction_line appends a part for
 * each field that is set, and the helpers word the parts that need more than a number. The
 * separators belong to the parts themselves, so a new part must bring its own.
 */
#include "trace/transaction_text.h"

#include <algorithm>
#include <span>

#include "trace/report_text.h"

namespace trace {

namespace {

constexpr std::size_t kShownBytes = 24;  // of a transaction's data in one line

// Long data is cut but its full length kept: 30 bytes show the first 24, then "... (30 bytes)".
// The early return also ensures first() has enough bytes to take.
std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() <= kShownBytes) return hex_bytes(bytes);
  return hex_bytes(std::span(bytes).first(kShownBytes)) + "... (" + std::to_string(bytes.size()) + " bytes)";
}

std::string code_text(std::uint8_t code) { return " (" + hex_bytes(std::span(&code, 1)) + ")"; }

// Tests whether there is a verdict before reading it: an empty optional means no CRC result and
// adds nothing, which differs from a failed one.
std::string crc_text(const std::optional<bool>& ok) {
  if (!ok) return "";
  return *ok ? " (CRC ok)" : " (CRC FAILS)";
}

std::string count_text(std::size_t count, const char* what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

std::string poll_text(const Capture& capture, const Poll& poll) {
  if (poll.slots == 0) return ": no read slot (the master waited without polling)";
  std::string text = ": " + count_text(poll.slots, "read slot");
  // With no done sample the busy time is counted to the end of the capture, so it is an upper
  // limit. Dividing by 1000 turns microseconds into milliseconds.
  if (poll.done == kNoSample)
    return text + ", busy in every one (" + fixed(capture.us(capture.samples - poll.first) / 1000, 3) +
           " ms to the end of the capture at the most): never seen done";
  text += ", busy " + fixed(capture.us(poll.done - poll.first) / 1000, 3) + " ms, done at " +
          fixed(capture.seconds(poll.done), 6) + " s";
  if (poll.zeros_after_done)
    text += ", then " + count_text(poll.zeros_after_done, "slot") + " answered 0 again";
  return text;
}

// Expects at least one byte, which the caller checks, since all_of is true for an empty list. A
// single byte other than 0xFF makes the whole run count as written by the master.
std::string after_read_text(const std::vector<std::uint8_t>& bytes) {
  const bool ones = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
  if (ones)
    return "; then " + count_text(bytes.size(), "byte") +
           " of 1s past the whole scratchpad (a sensor answers read slots there with 1)";
  return "; then the master wrote " + bytes_text(bytes) +
         " after the whole scratchpad with no reset: a sensor ignores them (it takes no command before a "
         "reset)";
}

}  // namespace

std::string transaction_line(const Capture& capture, const Transaction& t) {
  std::string text = t.presence ? "" : "no presence; ";
  if (t.rom_command) text += rom_command_name(*t.rom_command) + code_text(*t.rom_command);
  if (t.rom) text += " " + hex_bytes(*t.rom) + crc_text(t.rom_crc_ok);
  if (t.function) text += ", " + function_name(*t.function) + code_text(*t.function);
  if (!t.written.empty()) text += " wrote " + bytes_text(t.written);
  // At most one of these branches speaks, so a transaction with a poll shows the poll and not its
  // read bytes.
  if (t.poll) {
    text += poll_text(capture, *t.poll);
  } else if (t.is(board::Command::ReadPowerSupply)) {
    // The first test asks whether an answer was read at all, the second what it was.
    text += !t.external_power   ? ": no read slot"
            : *t.external_power ? ": externally powered (its read slot answered 1)"
                                : ": parasite-powered (its read slot answered 0)";
  } else if (!t.read.empty()) {
    text += " read " + bytes_text(t.read) + crc_text(t.scratchpad_crc_ok);
  }
  // Dividing by 16.0 keeps the fraction, and four decimals hold a sixteenth exactly: 401 gives
  // 25.0625.
  if (t.sixteenths) text += ", " + fixed(*t.sixteenths / 16.0, 4) + " C";
  if (!t.after_read.empty()) text += after_read_text(t.after_read);
  for (const std::string& note : t.notes) text += "; " + note;
  // Reached with presence seen and no other part adding text.
  if (text.empty()) text = "reset only";
  return text;
}

}  // namespace trace
