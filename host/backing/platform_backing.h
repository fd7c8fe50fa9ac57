// The host's backing of the firmware's register layer (firmware/periph/platform.h finds it on the host
// build's include path): registers and words shared with interrupt handlers reach the simulated board.
#pragma once

#include "host/register.h"

template <typename T>
using reg = host::Register<T>;
template <typename T>
using isr_shared = host::Shared<T>;
#define TEMPNODE_BLOCK(type, address) (reinterpret_cast<type*>(host::shadow_of(address)))
