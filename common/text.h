// Text from outside and text for messages: quoting, times and numbers in and out, files read with a
// bound. Shared by the board's scenarios, the command line, scenario files and the image loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "board/time.h"

namespace board {

// Bad text from outside (a value, a line, a file); what() names it and why it is refused.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Text from outside for a one-line message: in double quotes, unprintable bytes escaped, and cut after
// kQuotedLength characters (saying how long it was).
inline constexpr std::size_t kQuotedLength = 60;
std::string quoted(std::string_view text);
// The text with its unprintable bytes (control characters, bytes outside ASCII) as \xHH, neither quoted
// nor cut: for paths in "PATH:LINE:COLUMN", and for every message as it goes out, so that it is one line.
std::string printable(std::string_view text);
// Text for XML: markup characters as entities, CR as a character reference (so that CR LF survives a
// parser), and bytes that XML 1.0 cannot hold (other control characters, anything outside ASCII, which
// need not be UTF-8) as \xHH.
std::string xml_text(std::string_view text);
std::string seconds_text(Ticks t);       // "1.5 s", to the nanosecond
std::string decimal_text(double value);  // shortest form: "0.5", "-10"

// Digits with at most one decimal point and at least one digit ("2", "0.5", ".5", "5."): no sign,
// blanks, hex or exponent.
bool plain_decimal(std::string_view text);
Ticks parse_seconds(std::string_view text);  // decimal seconds, >= 0, exact to the tick
double parse_celsius(std::string_view text);
// Decimal digits only, from `min` to `max`; else InputError "\"TEXT\" is not WHAT from MIN to MAX".
std::uint64_t parse_whole_number(std::string_view text, std::uint64_t min, std::uint64_t max,
                                 const std::string& what);

// The contents of a regular file of at most `limit` bytes; InputError "\"PATH\": why" otherwise (not a
// regular file, larger, unreadable), before more than `limit` bytes are read.
std::string read_bounded(const std::string& path, std::size_t limit);

// The one rule for the programs' outputs: `path` created or truncated, a regular file or a character
// device (/dev/null), opened without blocking so that a FIFO without a reader fails at once, and never a
// FIFO or a socket, which would stall the run or lose what it writes. InputError "\"PATH\": why"
// otherwise. open_for_writing returns the descriptor (blocking again); open_output opens `file` on it.
int open_for_writing(const std::string& path);
// An output of a run that cannot be opened or written: what() names the option, the path and why; the run
// ends with exit code 1.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
void open_output(std::ofstream& file, const std::string& path);
std::string unwritable(int error);  // "cannot be written (REASON)" for an errno value

}  // namespace board
