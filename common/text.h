// Text from outside and text for messages: quoting and escaping, numbers in and out. Shared by every
// program: the board's scenarios, the command line, scenario files, the image loader and the trace tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace common {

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
// A path for a message, the same way but whole up to the longest path the system takes (PATH_MAX): a
// user needs the whole of it, however deep the folder.
inline constexpr std::size_t kQuotedPathLength = 4096;
std::string quoted_path(std::string_view path);
// The text with its unprintable bytes (control characters, bytes outside ASCII) as \xHH, neither quoted
// nor cut: for paths in "PATH:LINE:COLUMN", and for every message as it goes out, so that it is one line.
std::string printable(std::string_view text);
// Text for XML: markup characters as entities, CR as a character reference (so that CR LF survives a
// parser), and bytes that XML 1.0 cannot hold (other control characters, anything outside ASCII, which
// need not be UTF-8) as \xHH.
std::string xml_text(std::string_view text);
std::string lower_case(std::string_view text);  // ASCII letters in lower case
std::string decimal_text(double value);         // shortest form: "0.5", "-10"

// Digits with at most one decimal point and at least one digit ("2", "0.5", ".5", "5."): no sign,
// blanks, hex or exponent.
bool plain_decimal(std::string_view text);
// Decimal digits only, from `min` to `max`; else InputError "\"TEXT\" is not WHAT from MIN to MAX".
std::uint64_t parse_whole_number(std::string_view text, std::uint64_t min, std::uint64_t max,
                                 const std::string& what);

}  // namespace common
