// The firmware's own small formatter: integers, characters and texts into a caller's array; no
// floating point, no stream, no heap. Conversions: %d %i %u %x %X %s %c and %%, each with an optional
// 0 flag and a decimal field width (the width applies to the number conversions only). Anything else
// (precision, length modifiers, other flags or conversions) makes the call return -1.
#pragma once

#include <cstdarg>
#include <cstddef>

// In the image these are the program's sprintf family, with C linkage, in place of the C library's.
// In host builds they stay C++ functions of this namespace, so the test process keeps its C library.
#if defined(TEMPNODE_HOST)
#define TEMPNODE_STDIO_LINKAGE
#else
#define TEMPNODE_STDIO_LINKAGE extern "C"
#endif

namespace firmware_stdio {

// Formats into pStr, which holds `length` bytes including the terminator; a longer text is cut to
// length - 1 characters and nothing is written at or beyond pStr[length]. Returns the number of
// characters before the terminator, or -1 for an unsupported conversion (what was written before it
// is still terminated). A null area or a length of 0 writes nothing and returns 0.
TEMPNODE_STDIO_LINKAGE int vsnprintf(char* pStr, std::size_t length, const char* pFormat, va_list ap);
// vsnprintf with a length of 100: at most 99 characters.
TEMPNODE_STDIO_LINKAGE int vsprintf(char* pString, const char* pFormat, va_list ap);
TEMPNODE_STDIO_LINKAGE int sprintf(char* pStr, const char* pFormat, ...);

// The conversion routines write no terminator and return the number of characters written. The
// number routines never cut a value to the width; the width only adds fill characters in front.
TEMPNODE_STDIO_LINKAGE int PutChar(char* pStr, char c);
TEMPNODE_STDIO_LINKAGE int PutString(char* pStr, const char* pSource);
TEMPNODE_STDIO_LINKAGE int PutUnsignedInt(char* pStr, char fill, int width, unsigned int value);
// With zero fill the minus sign goes before the zeros, with space fill after the spaces.
TEMPNODE_STDIO_LINKAGE int PutSignedInt(char* pStr, char fill, int width, int value);
// Upper-case digits when `maj` is non-zero, lower-case when it is 0.
TEMPNODE_STDIO_LINKAGE int PutHexa(char* pStr, char fill, int width, unsigned char maj, unsigned int value);

}  // namespace firmware_stdio
