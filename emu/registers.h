// The core's registers by name, in the order a debugger numbers them.
#pragma once

namespace emu {

enum class Register {
  R0,
  R1,
  R2,
  R3,
  R4,
  R5,
  R6,
  R7,
  R8,
  R9,
  R10,
  R11,
  R12,
  Sp,
  Lr,
  Pc,
  Xpsr,
  Msp,
  Psp,
  Primask,
  Basepri,
  Faultmask,
  Control,
  // Not a debugger's: the parts of xPSR that the CPU model keeps apart, for exception entry and return.
  Flags,    // APSR N Z C V Q and GE
  ItState,  // the IT block's condition and mask
};
// The registers a debugger sees: R0 to Control.
inline constexpr int kRegisterCount = static_cast<int>(Register::Control) + 1;

}  // namespace emu
