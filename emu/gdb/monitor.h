// The monitor commands (GDB's `monitor`, the protocol's qRcmd) after a debug probe's conventions:
// reset, halt, resume and step, memory display and write by word, half-word and byte, the registers
// by name, and the virtual time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "emu/core.h"

namespace emu::gdb {

// What a command did beside its reply, for the history of reverse execution.
enum class Effect {
  None,      // nothing a replay must repeat: reads, points, resuming
  Replayed,  // memory or registers written, the chip reset: a replay makes it again where it came
  Restarts,  // flash programmed, which no replay repeats
};

class Monitor {
 public:
  explicit Monitor(Core& core) : core_(core) {}

  struct Result {
    std::string text;     // for the debugger's console
    bool resume = false;  // the core runs on until the debugger's next command
    Effect effect = Effect::None;
  };
  Result run(std::string_view command);

 private:
  Result reset(std::string_view how);
  Result resume(std::string_view address);
  Result step();
  Result display(unsigned size, std::string_view arguments);
  Result write(unsigned size, std::string_view arguments);
  Result registers(std::string_view arguments);
  std::string time() const;

  Core& core_;
};

}  // namespace emu::gdb
