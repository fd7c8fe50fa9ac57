// Small value types shared by the register layer and the drivers.
#pragma once

#include <cstdint>

enum ErrorStatus : std::uint8_t { ERROR = 0, SUCCESS = 1 };
enum FunctionalState : std::uint8_t { DISABLE = 0, ENABLE = 1 };
enum FlagStatus : std::uint8_t { RESET = 0, SET = 1 };
using ITStatus = FlagStatus;
// Level of a pin or value of a bus bit.
enum BitAction : std::uint8_t { Bit_RESET = 0, Bit_SET = 1 };
