// Bounds on the regular expressions of scenario steps (POSIX extended), checked before they are
// compiled: the C library expands a bounded repeat {n,m} into m copies of what it repeats, so nested
// repeats multiply, and a few bytes of pattern can take gigabytes and minutes to compile. A pattern is
// refused when it is longer than kMaxPatternBytes, when its repeats expand it beyond kMaxPositions, or
// when it holds a back-reference (which makes matching exponential in the line's length). Lines are
// matched at most ScriptBook::kLongestLine bytes long, so matching a pattern within these bounds is
// bounded too.
#pragma once

#include <cstddef>
#include <string_view>

namespace board {

inline constexpr std::size_t kMaxPatternBytes = 1024;
inline constexpr std::size_t kMaxPositions = 2000;
inline constexpr unsigned kMaxRepeat = 255;  // POSIX's least RE_DUP_MAX

// ScenarioError naming what is over its bound; patterns the C library would refuse as malformed pass
// here and are refused when compiled.
void check_pattern_bounds(std::string_view pattern);

}  // namespace board
