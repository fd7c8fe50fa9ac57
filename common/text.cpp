#include "common/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace board {

namespace {

// `digits` of a fraction (after the point) in ticks, rounded to the nearest tick, halves up. Digits past
// the 18th (below an attosecond) are ignored.
Ticks fraction_ticks(std::string_view digits) {
  digits = digits.substr(0, 18);
  unsigned __int128 numerator = 0, denominator = 1;
  for (const char c : digits) {
    numerator = numerator * 10 + static_cast<unsigned>(c - '0');
    denominator *= 10;
  }
  return static_cast<Ticks>((numerator * kTicksPerSecond * 2 + denominator) / (denominator * 2));
}

}  // namespace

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

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text.substr(0, kQuotedLength)) {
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
  if (text.size() > kQuotedLength) out += " (cut, " + std::to_string(text.size()) + " characters)";
  return out;
}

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
          char escaped[5];
          std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
          out += escaped;
        }
    }
  }
  return out;
}

std::string seconds_text(Ticks t) {
  const std::uint64_t ns = to_ns(t);
  std::string text = std::to_string(ns / 1'000'000'000);
  if (const std::uint64_t fraction = ns % 1'000'000'000; fraction != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09llu", static_cast<unsigned long long>(fraction));
    std::string decimals(digits);
    decimals.erase(decimals.find_last_not_of('0') + 1);
    text += "." + decimals;
  }
  return text + " s";
}

std::string decimal_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

Ticks parse_seconds(std::string_view text) {
  const std::string what = "time " + quoted(text);
  if (!plain_decimal(text))
    throw InputError(what + ": expected a plain decimal number of seconds, like 2 or 0.5");
  const auto point = std::min(text.find('.'), text.size());
  Ticks whole = 0;
  for (const char c : text.substr(0, point)) {
    if (whole > (kNever - 1) / kTicksPerSecond / 10) throw InputError(what + ": too large");
    whole = whole * 10 + static_cast<Ticks>(c - '0');
  }
  const Ticks fraction = point < text.size() ? fraction_ticks(text.substr(point + 1)) : 0;
  if (whole > (kNever - 1 - fraction) / kTicksPerSecond) throw InputError(what + ": too large");
  return whole * kTicksPerSecond + fraction;
}

double parse_celsius(std::string_view text) {
  const std::string what = "temperature " + quoted(text);
  std::string_view number = text;
  if (!number.empty() && (number.front() == '-' || number.front() == '+')) number.remove_prefix(1);
  if (!plain_decimal(number))
    throw InputError(what + ": expected a decimal number of degrees Celsius, like 21.5 or -10");
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value))
    throw InputError(what + ": out of range");
  return text.front() == '-' ? -value : value;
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

std::string read_bounded(const std::string& path, std::size_t limit) {
  auto fail = [&](const std::string& why) { return InputError(quoted(path) + ": " + why); };
  // Non-blocking, so that a FIFO without a writer or a device that waits for a line opens at once, and
  // is then refused unread.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw fail(std::string("cannot be opened (") + std::strerror(errno) + ")");
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    throw fail("is not a regular file");
  }
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    close(fd);
    throw fail("is larger than " + std::to_string(limit) + " bytes");
  }
  std::string contents;
  char chunk[65536];
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) != 0;) {
    if (got < 0 || contents.size() + static_cast<std::size_t>(got) > limit) {
      close(fd);
      throw fail(got < 0 ? std::string("cannot be read (") + std::strerror(errno) + ")"
                         : "is larger than " + std::to_string(limit) + " bytes");
    }
    contents.append(chunk, static_cast<std::size_t>(got));
  }
  close(fd);
  return contents;
}

int open_for_writing(const std::string& path) {
  auto refuse = [&](const std::string& why) { return InputError(quoted(path) + ": " + why); };
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENXIO) throw refuse("is a FIFO that nobody reads, not a regular file or a device");
  if (fd < 0) throw refuse(unwritable(errno));
  struct stat info {};
  if (fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISCHR(info.st_mode))) {
    close(fd);
    throw refuse("is not a regular file or a device");
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string unwritable(int error) { return std::string("cannot be written (") + std::strerror(error) + ")"; }

void open_output(std::ofstream& file, const std::string& path) {
  close(open_for_writing(path));
  file.open(path, std::ios::binary | std::ios::trunc);
  if (!file) throw InputError(quoted(path) + ": " + unwritable(errno));
}

}  // namespace board
