/*
 * Swallows the first `skip` bytes written to it and passes the rest to another stream buffer.
 */
#include "apps/output_gate.h"

#include <algorithm>

namespace apps {

OutputGate::int_type OutputGate::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char byte = traits_type::to_char_type(c);
  return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

std::streamsize OutputGate::xsputn(const char* bytes, std::streamsize count) {
  const auto n = static_cast<std::uint64_t>(count);
  // With skip 10 and given 8, a write of 5 drops 2 and forwards 3.
  const std::uint64_t dropped = given >= skip ? 0 : std::min(n, skip - given);
  given += n;
  if (dropped == n) return count;
  const auto rest = static_cast<std::streamsize>(n - dropped);
  return to_.sputn(bytes + dropped, rest) == rest ? count : 0;
}

}  // namespace apps
