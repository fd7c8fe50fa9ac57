/*
 * Turns virtual time into decimal seconds and back, and reads temperatures. Time is handled in
 * integers both ways, the whole seconds and the fraction apart, while temperatures become doubles.
 * Text of the wrong form or out of range throws an InputError that quotes it.
 */
#include "board/units.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/text.h"

namespace board {

using common::InputError;
using common::plain_decimal;
using common::quoted;

namespace {

// `digits` of a fraction (after the point) in ticks, rounded to the nearest tick, halves up. Digits past
// the 18th (below an attosecond) are ignored.
Ticks fraction_ticks(std::string_view digits) {
  // With 18 digits the products below stay near 4e27, well inside 128 bits.
  digits = digits.substr(0, 18);
  unsigned __int128 numerator = 0, denominator = 1;
  for (const char c : digits) {
    numerator = numerator * 10 + static_cast<unsigned>(c - '0');
    denominator *= 10;
  }
  // Adding half the divisor rounds to nearest: "5" gives 1,008,000,000 ticks. "9999999999" rounds
  // up to a full second, which the caller's sum carries.
  return static_cast<Ticks>((numerator * kTicksPerSecond * 2 + denominator) / (denominator * 2));
}

}  // namespace

std::string seconds_text(Ticks t) {
  const std::uint64_t ns = to_ns(t);
  std::string text = std::to_string(ns / 1'000'000'000);
  if (const std::uint64_t fraction = ns % 1'000'000'000; fraction != 0) {
    char digits[16];
    // The padding keeps leading zeros: 50,000,000 ns becomes "050000000", then "05" once the
    // trailing zeros go.
    std::snprintf(digits, sizeof digits, "%09llu", static_cast<unsigned long long>(fraction));
    std::string decimals(digits);
    decimals.erase(decimals.find_last_not_of('0') + 1);
    text += "." + decimals;
  }
  return text + " s";
}

Ticks parse_seconds(std::string_view text) {
  const std::string what = "time " + quoted(text);
  if (!plain_decimal(text))
    throw InputError(what + ": expected a plain decimal number of seconds, like 2 or 0.5");
  const auto point = std::min(text.find('.'), text.size());
  Ticks whole = 0;
  for (const char c : text.substr(0, point)) {
    // Checked before each digit, so the multiplication cannot wrap; the exact limit is tested
    // below, when the fraction is known.
    if (whole > (kNever - 1) / kTicksPerSecond / 10) throw InputError(what + ": too large");
    whole = whole * 10 + static_cast<Ticks>(c - '0');
  }
  const Ticks fraction = point < text.size() ? fraction_ticks(text.substr(point + 1)) : 0;
  // Keeps the sum below kNever, so no parsed time can be mistaken for it.
  if (whole > (kNever - 1 - fraction) / kTicksPerSecond) throw InputError(what + ": too large");
  return whole * kTicksPerSecond + fraction;
}

double parse_celsius(std::string_view text) {
  const std::string what = "temperature " + quoted(text);
  std::string_view number = text;
  // std::from_chars accepts no leading '+', so the sign is taken off here and a minus applied at
  // the end.
  if (!number.empty() && (number.front() == '-' || number.front() == '+')) number.remove_prefix(1);
  if (!plain_decimal(number))
    throw InputError(what + ": expected a decimal number of degrees Celsius, like 21.5 or -10");
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value))
    throw InputError(what + ": out of range");
  return text.front() == '-' ? -value : value;
}

}  // namespace board
