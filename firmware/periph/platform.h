// How the firmware reaches hardware. On the chip a register is volatile memory at its address and a
// word shared with an interrupt handler is a volatile variable. A host build brings its own backing on
// its include path (platform_backing.h: wrappers that reach the simulated board and let virtual time
// pass); the firmware names no file of it.
#pragma once

#include <cstdint>

#if defined(TEMPNODE_HOST)
#include "platform_backing.h"
#else
template <typename T>
using reg = volatile T;
template <typename T>
using isr_shared = volatile T;
#define TEMPNODE_BLOCK(type, address) (reinterpret_cast<type*>(address))
#endif

// Register blocks are placed by address; the layouts are checked with static_assert next to each block.
static_assert(sizeof(reg<std::uint32_t>) == 4 && sizeof(reg<std::uint16_t>) == 2);
static_assert(sizeof(isr_shared<std::uint32_t>) == 4 && sizeof(isr_shared<std::uint8_t>) == 1);
