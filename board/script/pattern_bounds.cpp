/*
 * Works out, without compiling it, how many positions a regular expression expands to, and throws
 * ScenarioError when that count or the pattern's length is over its bound. A recursive descent
 * does the counting: alternatives() adds up sequences, sequence() adds up atoms, and an atom that
 * is a group calls alternatives() again, while repeated() multiplies each atom by the repeats
 * behind it. All of them share one read position, next_, which only moves forward. Apart from the
 * limits it enforces, malformed text is stepped over, not reported.
 */
#include "board/script/pattern_bounds.h"

#include <algorithm>
#include <optional>
#include <string>

#include "board/script/scenario.h"

namespace board {

namespace {

// Walks the pattern once, counting the positions it compiles to with every bounded repeat expanded.
// Counts saturate just above the bound.
class Walk {
 public:
  explicit Walk(std::string_view pattern) : text_(pattern) {}

  std::size_t alternatives() {
    std::size_t total = sequence();
    while (at('|')) {
      ++next_;
      total = add(total, sequence());
    }
    return total;
  }
  bool done() const { return next_ >= text_.size(); }
  void skip() { ++next_; }

 private:
  static std::size_t add(std::size_t a, std::size_t b) { return std::min(a + b, kMaxPositions + 1); }
  // The division tests for the bound before a * n is computed: with a = 100 and n = 255, 2001 /
  // 255 is 7, so the result is 2001 at once, while 7 * 255 gives 1785. Zero is handled first
  // because n is the divisor.
  static std::size_t times(std::size_t a, std::size_t n) {
    return a == 0 || n == 0              ? 0
           : a > (kMaxPositions + 1) / n ? kMaxPositions + 1
                                         : std::min(a * n, kMaxPositions + 1);
  }
  bool at(char c) const { return next_ < text_.size() && text_[next_] == c; }

  std::size_t sequence() {
    std::size_t total = 0;
    while (!done() && !at('|') && !at(')')) total = add(total, repeated(atom()));
    return total;
  }

  // Reads a byte without testing for the end: sequence() calls it only when a byte is left that is
  // neither '|' nor ')'. A '*' that starts a sequence therefore counts as an ordinary character.
  std::size_t atom() {
    const char c = text_[next_++];
    if (c == '(') {
      // Each open group is one more round of recursion, so this also limits the stack a run of '('
      // can use.
      if (++depth_ > kMaxDepth) throw ScenarioError("groups nested deeper than " + std::to_string(kMaxDepth));
      const std::size_t inner = alternatives();
      if (at(')')) ++next_;
      --depth_;
      return std::max<std::size_t>(inner, 1);
    }
    if (c == '[') {
      skip_bracket();
    } else if (c == '\\' && next_ < text_.size()) {
      if (text_[next_] >= '1' && text_[next_] <= '9')
        throw ScenarioError("back-reference \\" + std::string(1, text_[next_]) +
                            ": matching it is unbounded");
      ++next_;
    }
    return 1;
  }

  // [...], with ] first taken literally and [:class:], [.x.], [=x=] inside.
  void skip_bracket() {
    if (at('^')) ++next_;
    if (at(']')) ++next_;
    while (!done() && !at(']')) {
      if (at('[') && next_ + 1 < text_.size() &&
          std::string_view(":.=").find(text_[next_ + 1]) != std::string_view::npos) {
        // In [[:alpha:]] the ']' of ":]" must not end the outer bracket, so the search looks for
        // the matching pair. Without one, the rest of the pattern is consumed.
        const std::size_t end = text_.find(std::string{text_[next_ + 1], ']'}, next_ + 2);
        next_ = end == std::string_view::npos ? text_.size() : end + 2;
      } else {
        ++next_;
      }
    }
    if (at(']')) ++next_;
  }

  // Stacked repeats multiply: a{3}{4} weighs 12. A '+' counts double, as x+ is x followed by x*.
  std::size_t repeated(std::size_t weight) {
    for (;;) {
      if (at('*') || at('?')) {
        ++next_;
      } else if (at('+')) {
        ++next_;
        weight = times(weight, 2);
      } else if (const auto copies = bound(); copies) {
        weight = times(weight, *copies);
      } else {
        return weight;
      }
    }
  }

  // {n}, {n,}, {n,m} or {,m}: how many copies the library makes of what it repeats.
  std::optional<std::size_t> bound() {
    if (!at('{')) return std::nullopt;
    const std::size_t close = text_.find('}', next_);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inside = text_.substr(next_ + 1, close - next_ - 1);
    // next_ has not moved yet, so a brace that is no bound is read as a plain character by the
    // next atom().
    if (inside.empty() || inside.find_first_not_of("0123456789,") != std::string_view::npos ||
        std::count(inside.begin(), inside.end(), ',') > 1)
      return std::nullopt;
    const std::size_t comma = inside.find(',');
    const std::string_view low = inside.substr(0, comma);
    const std::string_view high = comma == std::string_view::npos ? low : inside.substr(comma + 1);
    auto number = [&](std::string_view digits) -> unsigned {
      // The length is tested first, so stoul never meets a number too large for it.
      if (digits.size() > 3 || std::stoul(std::string(digits)) > kMaxRepeat)
        throw ScenarioError("repeat {" + std::string(inside) + "}: more than " + std::to_string(kMaxRepeat));
      return static_cast<unsigned>(std::stoul(std::string(digits)));
    };
    const unsigned n = low.empty() ? 0 : number(low);
    // {2,} counts 3 copies (two and a repeated one), {,5} counts 5, and {0} still counts 1.
    const unsigned m = high.empty() ? n + 1 : number(high);
    next_ = close + 1;
    return std::max<std::size_t>({n, m, 1});
  }

  static constexpr unsigned kMaxDepth = 32;
  std::string_view text_;
  std::size_t next_ = 0;
  unsigned depth_ = 0;
};

}  // namespace

void check_pattern_bounds(std::string_view pattern) {
  if (pattern.size() > kMaxPatternBytes)
    throw ScenarioError("longer than " + std::to_string(kMaxPatternBytes) + " bytes");
  Walk walk(pattern);
  std::size_t positions = walk.alternatives();
  while (!walk.done()) {  // past an unbalanced ')', which the library refuses when it compiles
    walk.skip();
    positions += walk.alternatives();
  }
  if (positions > kMaxPositions)
    throw ScenarioError("its repeats expand it to more than " + std::to_string(kMaxPositions) +
                        " positions (nested repeats multiply)");
}

}  // namespace board
