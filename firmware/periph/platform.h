// How the firmware reaches hardware. On the chip a register is volatile memory at its address and a
// word shared with an interrupt handler is a volatile variable. In host builds both are wrappers
// that reach the simulated board and let virtual time pass (host/register.h).
#pragma once

#include <cstdint>

#if defined(TEMPNODE_HOST)
#include "host/register.h"
template <typename T>
using reg = host::Register<T>;
template <typename T>
using isr_shared = host::Shared<T>;
#define TEMPNODE_BLOCK(type, address) (reinterpret_cast<type*>(host::shadow_of(address)))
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
