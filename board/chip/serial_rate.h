// The serial rates this chip's USARTs reach: what a run may set a line to and what a captured TX line
// may be decoded at.
#pragma once

#include <cstdint>

namespace board {

// The fastest a USART of this chip runs: 84 MHz APB2 with 8x oversampling.
inline constexpr std::uint32_t kMaxSerialBaud = 10'500'000;

}  // namespace board
