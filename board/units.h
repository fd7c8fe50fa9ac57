// Virtual time and temperatures as text: seconds in and out, degrees Celsius in.
#pragma once

#include <string>
#include <string_view>

#include "board/time.h"

namespace board {

std::string seconds_text(Ticks t);           // "1.5 s", to the nanosecond
Ticks parse_seconds(std::string_view text);  // decimal seconds, >= 0, exact to the tick
// Degrees Celsius: an optional sign and a plain decimal number.
double parse_celsius(std::string_view text);

}  // namespace board
