/*
 * Formats text into a caller's array through one bounded writer that counts characters even when
 * it has no room to store them. The formatter walks the format string, sends each conversion to a
 * helper that appends to the shared writer, then uses the count to place the terminator. The
 * standalone conversion routines use the same helpers with an unbounded writer.
 */
#include "stdio/printf.h"

#include <climits>
#include <cstdint>

namespace firmware_stdio {
namespace {

// The characters of one call: those at positions from `room` on are counted but never written.
struct Area {
  char* base;
  int room;
  int size;  // characters produced so far

  void put(char c) {
    if (size < room) base[size] = c;
    ++size;
  }
};

// Turns the bound off for the standalone routines, whose callers must supply an array large enough
// for the padding and digits.
constexpr int kUnbounded = INT_MAX;
constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";

int put_text(Area& out, const char* text) {
  const int start = out.size;
  // A null text counts as empty.
  if (text != nullptr) {
    while (*text != '\0') out.put(*text++);
  }
  return out.size - start;
}

// The digits of `value`, most significant first, right-aligned in `width` with `fill`; a minus sign,
// when `negative`, counts toward the width and goes before zeros but after spaces.
int put_number(Area& out, char fill, int width, std::uint32_t value, unsigned base, const char* digits,
               bool negative) {
  // Enough for bases 10 and 16, the ones used here; a smaller base such as 2 could need 32 places.
  char reversed[10];  // 4294967295 has the most digits
  int count = 0;
  // The body runs once even for 0, which therefore prints as one digit.
  do {
    reversed[count++] = digits[value % base];
    value /= base;
  } while (value != 0);

  const int start = out.size;
  // For -42 in width 5, pad is 5 - 2 - 1 = 2, giving "-0042" with zero fill and "  -42" with
  // spaces. A width that is too small makes pad negative and adds nothing.
  int pad = width - count - (negative ? 1 : 0);
  if (negative && fill == '0') out.put('-');
  for (; pad > 0; --pad) out.put(fill);
  if (negative && fill != '0') out.put('-');
  while (count > 0) out.put(reversed[--count]);
  return out.size - start;
}

int put_unsigned(Area& out, char fill, int width, unsigned int value) {
  return put_number(out, fill, width, value, 10, kUpperDigits, false);
}

int put_signed(Area& out, char fill, int width, int value) {
  // The magnitude as unsigned, so that the most negative int has one too.
  const bool negative = value < 0;
  const unsigned int magnitude =
      negative ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
  return put_number(out, fill, width, magnitude, 10, kUpperDigits, negative);
}

int put_hexa(Area& out, char fill, int width, unsigned char maj, unsigned int value) {
  return put_number(out, fill, width, value, 16, maj != 0 ? kUpperDigits : kLowerDigits, false);
}

}  // namespace

int vsnprintf(char* pStr, std::size_t length, const char* pFormat, va_list ap) {
  if (pStr == nullptr || length == 0) return 0;
  const int limit = length > static_cast<std::size_t>(kUnbounded) ? kUnbounded : static_cast<int>(length);
  const char* format = pFormat != nullptr ? pFormat : "";
  Area out{pStr, limit, 0};
  pStr[0] = '\0';

  bool supported = true;
  // A full area ends the scan, so an unsupported conversion further on is not reached and does not
  // turn the result into -1.
  while (supported && *format != '\0' && out.size < limit) {
    if (*format != '%') {
      out.put(*format++);
      continue;
    }
    if (format[1] == '%') {
      out.put('%');
      format += 2;
      continue;
    }
    ++format;
    char fill = ' ';
    if (*format == '0') {
      fill = '0';
      ++format;
    }
    std::uint8_t width = 0;  // folds modulo 256, as a byte does
    while (*format >= '0' && *format <= '9')
      width = static_cast<std::uint8_t>(width * 10 + (*format++ - '0'));
    // Trimming the width to the room left lets leading digits survive a cut. With limit 8, 4
    // characters written and 42 under %10d, the field becomes 4 and "  42" is produced, of which
    // the terminator replaces the 2.
    const int field = width + out.size > limit ? limit - out.size : width;

    switch (*format) {
      case 'd':
      case 'i': put_signed(out, fill, field, va_arg(ap, int)); break;
      case 'u': put_unsigned(out, fill, field, va_arg(ap, unsigned int)); break;
      case 'x': put_hexa(out, fill, field, 0, va_arg(ap, unsigned int)); break;
      case 'X': put_hexa(out, fill, field, 1, va_arg(ap, unsigned int)); break;
      case 's': put_text(out, va_arg(ap, const char*)); break;
      // A char argument arrives promoted to int, so it must be fetched as one.
      case 'c': out.put(static_cast<char>(va_arg(ap, int))); break;
      // A format that ends right after the % also lands here, on its terminator, and yields -1.
      default: supported = false; break;
    }
    if (supported) ++format;
  }

  // The count can reach or pass the limit, and the last place then goes to the terminator. With
  // length 4 and "abcdef", the loop stops after "abcd", end is 3 and the result is "abc".
  const int end = out.size < limit ? out.size : limit - 1;
  pStr[end] = '\0';
  return supported ? end : -1;
}

// The bound is 100 whatever the array's real size, so a smaller array must fit the whole text and
// its terminator.
int vsprintf(char* pString, const char* pFormat, va_list ap) { return vsnprintf(pString, 100, pFormat, ap); }

int sprintf(char* pStr, const char* pFormat, ...) {
  va_list ap;
  va_start(ap, pFormat);
  const int written = vsprintf(pStr, pFormat, ap);
  va_end(ap);
  return written;
}

int PutChar(char* pStr, char c) {
  Area out{pStr, kUnbounded, 0};
  out.put(c);
  return out.size;
}

int PutString(char* pStr, const char* pSource) {
  Area out{pStr, kUnbounded, 0};
  return put_text(out, pSource);
}

int PutUnsignedInt(char* pStr, char fill, int width, unsigned int value) {
  Area out{pStr, kUnbounded, 0};
  return put_unsigned(out, fill, width, value);
}

int PutSignedInt(char* pStr, char fill, int width, int value) {
  Area out{pStr, kUnbounded, 0};
  return put_signed(out, fill, width, value);
}

int PutHexa(char* pStr, char fill, int width, unsigned char maj, unsigned int value) {
  Area out{pStr, kUnbounded, 0};
  return put_hexa(out, fill, width, maj, value);
}

}  // namespace firmware_stdio
