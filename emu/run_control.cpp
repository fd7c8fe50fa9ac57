/*
 * Keeps the first reason given for a run's end, stops the engine, and puts addresses into words
 * for messages.
 */
#include "emu/run_control.h"

#include <cstdio>

#include "emu/engine.h"

namespace emu {

void RunControl::end(RunResult result) {
  if (!ending_) ending_ = std::move(result);
  engine_.stop();
}

void RunControl::fault(int exception, std::uint32_t address, const std::string& what, FaultKind kind) {
  // Tested before end(), which fills ending_: after it the PC would never be saved in resume_at.
  if (!ending_) resume_at = engine_.read(Register::Pc);
  end({Stop::Fault, what, exception, address, kind});
}

std::string RunControl::where(std::uint32_t address) const {
  std::string text = hex(address);
  if (auto symbol = symbols_ ? image_.symbol_at(address) : std::nullopt) {
    text += " (";
    text += readable_name(*symbol);
    if (address != symbol->address) {
      text += '+';
      text += std::to_string(address - symbol->address);
    }
    text += ')';
  }
  return text;
}

std::string hex(std::uint32_t value) {
  // Holds "0x", eight digits and the terminating null: 2 + 8 + 1.
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

}  // namespace emu
