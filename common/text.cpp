#include "common/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace common {

bool plain_decimal(std::string_view text) {
  const auto points = std::count(text.begin(), text.end(), '.');
  const auto digits = std::count_if(text.begin(), text.end(), is_digit);
  return points <= 1 && digits >= 1 && static_cast<std::size_t>(points + digits) == text.size();
}

namespace {
void append_escaped(std::string& out, char c) {
  char escaped[5];
  std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
  out += escaped;
}
}  // namespace

std::string lower_case(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += c;
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

namespace {
std::string quoted_up_to(std::string_view text, std::size_t length) {
  std::string out = "\"";
  for (const char c : text.substr(0, length)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c >= 0x20 && c < 0x7F) {
      out += c;
    } else {
      append_escaped(out, c);
    }
  }
  out += '"';
  if (text.size() > length) out += " (cut, " + std::to_string(text.size()) + " characters)";
  return out;
}
}  // namespace

std::string quoted(std::string_view text) { return quoted_up_to(text, kQuotedLength); }
std::string quoted_path(std::string_view path) { return quoted_up_to(path, kQuotedPathLength); }

std::string xml_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#13;"; break;
      default:
        if ((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t') {
          out += c;
        } else {
          append_escaped(out, c);
        }
    }
  }
  return out;
}

std::string decimal_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::uint64_t parse_whole_number(std::string_view text, std::uint64_t min, std::uint64_t max,
                                 const std::string& what) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < min || value > max)
    throw InputError(quoted(text) + " is not " + what + " from " + std::to_string(min) + " to " +
                     std::to_string(max));
  return value;
}

}  // namespace common
