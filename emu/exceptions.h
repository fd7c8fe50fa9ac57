// Names of the STM32F405/407 exceptions, for the messages that end a run.
#pragma once

#include <string>

namespace emu {

inline constexpr int kHardFault = 3;
inline constexpr int kSvCall = 11;
inline constexpr int kFirstInterrupt = 16;  // exception number of IRQ 0
inline constexpr int kInterruptLines = 82;

// "HardFault (vector 3)", "IRQ 55 TIM7 (vector 71)", "reserved vector 7".
std::string exception_name(int exception);

}  // namespace emu
