// Read-modify-write helpers for register fields; they work on a volatile word on the chip and on the
// host's register wrapper alike.
#pragma once

#include <cstdint>

template <typename Register>
inline void set_bits(Register& r, std::uint32_t mask) {
  r = r | mask;
}

template <typename Register>
inline void clear_bits(Register& r, std::uint32_t mask) {
  r = r & ~mask;
}

// Writes `value` into the `width` bits of `r` from bit `shift` on, leaving the other bits alone.
template <typename Register>
inline void write_field(Register& r, unsigned shift, unsigned width, std::uint32_t value) {
  const std::uint32_t mask = ((1u << width) - 1u) << shift;
  r = (r & ~mask) | ((value << shift) & mask);
}

template <typename Register>
inline void set_or_clear(Register& r, std::uint32_t mask, bool set) {
  if (set) {
    set_bits(r, mask);
  } else {
    clear_bits(r, mask);
  }
}
