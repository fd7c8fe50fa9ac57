// The firmware's own formatter: conversions, widths and fill, the bound of the area, unsupported input.
#include "stdio/printf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>

namespace {

// What a call returned together with the text it left, so that a test can check the two against
// each other.
struct Formatted {
  int result;
  std::string text;
};

template <typename... Args>
Formatted format(const char* fmt, Args... args) {
  // Larger than the 99 characters sprintf may write, which leaves room to see a text that runs
  // past that limit.
  char area[160];
  std::memset(area, '#', sizeof area);
  const int result = firmware_stdio::sprintf(area, fmt, args...);
  // strnlen stops at the end of the area if no terminator was written. The text would then contain
  // '#' and fail the comparison.
  return {result, std::string(area, strnlen(area, sizeof area))};
}

// vsnprintf takes a va_list, so this wrapper turns ordinary arguments into one and passes the
// bound through unchanged.
int bounded(char* area, std::size_t length, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int result = firmware_stdio::vsnprintf(area, length, fmt, ap);
  va_end(ap);
  return result;
}

struct Case {
  const char* what;
  Formatted got;
  std::string text;
};

TEST(Printf, ConversionsWidthsAndFill) {
  // The width includes the sign: -42 in %5d gets two blanks, and in %05d the zeros go after the
  // sign, giving -0042. A width of 300 is kept modulo 256 as 44, hence 43 blanks and the 5.
  // INT_MIN is there because its magnitude does not fit in an int.
  const Case cases[] = {
      {"%d.%03d 21 62", format("%d.%03d", 21, 62), "21.062"},
      {"%d.%03d -1000 0", format("%d.%03d", -1000, 0), "-1000.000"},
      {"%d.%03d 0 5", format("%d.%03d", 0, 5), "0.005"},
      {"%02X 14", format("%02X", 14), "0E"},
      {"%02X 187", format("%02X", 187), "BB"},
      {"%02X 0", format("%02X", 0), "00"},
      {"%x 255", format("%x", 255), "ff"},
      {"%X 255", format("%X", 255), "FF"},
      {"%x 0xDEADBEEF", format("%x", 0xDEADBEEFu), "deadbeef"},
      {"%03d wider than the field", format("%03d", 1234), "1234"},
      {"%5d -42", format("%5d", -42), "  -42"},
      {"%05d -42", format("%05d", -42), "-0042"},
      {"%3d -42 exactly fills", format("%3d", -42), "-42"},
      {"%i", format("%i", -7), "-7"},
      {"%d INT_MIN", format("%d", INT_MIN), "-2147483648"},
      {"%u UINT_MAX", format("%u", UINT_MAX), "4294967295"},
      {"%10u", format("%10u", 42u), "        42"},
      {"%%", format("100%%"), "100%"},
      {"%05s ignores width", format("[%05s]", "ab"), "[ab]"},
      {"%3c ignores width", format("[%3c]", 'x'), "[x]"},
      {"%s empty", format("[%s]", ""), "[]"},
      {"width folds modulo 256", format("%300d", 5), std::string(43, ' ') + "5"},
      {"empty format", format(""), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.text, c.text) << c.what;
    // The return value is the number of characters written, without the terminator.
    EXPECT_EQ(c.got.result, static_cast<int>(c.text.size())) << c.what;
  }
}

TEST(Printf, UnsupportedConversionGivesMinusOneAndATerminatedText) {
  // Each format starts with "ab", so the text shows that output before the bad conversion is kept
  // and nothing is added after it. The first one ends straight after the percent sign.
  for (const char* fmt :
       {"ab%", "ab%.2d", "ab%ld", "ab%-5d", "ab%+d", "ab% d", "ab%#x", "ab%f", "ab%o", "ab%p"}) {
    const Formatted got = format(fmt, 1);
    EXPECT_EQ(got.result, -1) << fmt;
    EXPECT_EQ(got.text, "ab") << fmt;
  }
}

TEST(Printf, SprintfIsBoundAt99Characters) {
  const std::string exact(99, 'a');
  const std::string longer(150, 'b');
  const Formatted fits = format(exact.c_str());
  EXPECT_EQ(fits.result, 99);
  EXPECT_EQ(fits.text, exact);
  const Formatted cut = format(longer.c_str());
  // The result is the number of characters stored, 99, and not the 150 the whole text would need
  // as the standard snprintf would report. A caller cannot detect a cut from it.
  EXPECT_EQ(cut.result, 99);
  EXPECT_EQ(cut.text, longer.substr(0, 99));
}

TEST(Printf, NothingIsWrittenAtOrBeyondTheBound) {
  struct Bound {
    const char* what;
    std::size_t length;
    // Each case wraps its own call because the arguments differ in number and type.
    std::function<int(char*, std::size_t)> call;
    const char* text;
  };
  // The length includes the terminator, so 6 leaves five characters and "ab" with 123456 becomes
  // "ab123". In the width case five of ten places are left after "abcde": the width 8 drops to 5,
  // which gives 00042, and the last place goes to the terminator, leaving 0004.
  const Bound bounds[] = {
      {"literal that fits", 6, [](char* a, std::size_t n) { return bounded(a, n, "abcde"); }, "abcde"},
      {"literal one too long", 6, [](char* a, std::size_t n) { return bounded(a, n, "abcdef"); }, "abcde"},
      {"number crossing the bound", 6, [](char* a, std::size_t n) { return bounded(a, n, "ab%d", 123456); },
       "ab123"},
      {"width lowered to the room left", 10,
       [](char* a, std::size_t n) { return bounded(a, n, "abcde%08d", 42); }, "abcde0004"},
      {"text crossing the bound", 4, [](char* a, std::size_t n) { return bounded(a, n, "x%s", "longer"); },
       "xlo"},
      {"length 1 holds only the terminator", 1, [](char* a, std::size_t n) { return bounded(a, n, "abc"); },
       ""},
  };
  for (const Bound& b : bounds) {
    char area[32];
    std::memset(area, '#', sizeof area);
    EXPECT_EQ(b.call(area, b.length), static_cast<int>(std::strlen(b.text))) << b.what;
    EXPECT_STREQ(area, b.text) << b.what;
    // Checks the rest of the area from the bound onwards, where the '#' filling must be untouched.
    for (std::size_t i = b.length; i < sizeof area; ++i) EXPECT_EQ(area[i], '#') << b.what << " at " << i;
  }
}

TEST(Printf, NullAreaOrZeroLengthWritesNothing) {
  EXPECT_EQ(bounded(nullptr, 10, "abc"), 0);
  char area[4] = {'#', '#', '#', '#'};
  // With a length of 0 there is no room even for a terminator, so the first cell keeps its '#'.
  EXPECT_EQ(bounded(area, 0, "abc"), 0);
  EXPECT_EQ(area[0], '#');
}

TEST(Printf, ConversionRoutinesWriteNoTerminator) {
  char area[16];
  auto run = [&](auto routine) {
    std::memset(area, '#', sizeof area);
    const int n = routine();
    // Takes one character more than the routine reported. That character must still be '#', which
    // shows that the count is right and that no terminator was written.
    return std::pair<int, std::string>{n, std::string(area, static_cast<std::size_t>(n + 1))};
  };
  using namespace firmware_stdio;
  EXPECT_EQ(run([&] { return PutChar(area, 'q'); }), (std::pair<int, std::string>{1, "q#"}));
  EXPECT_EQ(run([&] { return PutString(area, "abc"); }), (std::pair<int, std::string>{3, "abc#"}));
  EXPECT_EQ(run([&] { return PutUnsignedInt(area, '0', 4, 7); }), (std::pair<int, std::string>{4, "0007#"}));
  EXPECT_EQ(run([&] { return PutSignedInt(area, ' ', 5, -42); }), (std::pair<int, std::string>{5, "  -42#"}));
  // The argument before the value selects the digits: 0 gives lower case and 1 upper case. A width
  // of 0, as in the next line, means no padding.
  EXPECT_EQ(run([&] { return PutHexa(area, '0', 3, 0, 0xAB); }), (std::pair<int, std::string>{3, "0ab#"}));
  EXPECT_EQ(run([&] { return PutHexa(area, ' ', 0, 1, 0xAB); }), (std::pair<int, std::string>{2, "AB#"}));
}

}  // namespace
