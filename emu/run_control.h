// How the run now going ends, and where the core goes on after it: shared by the parts that end runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "emu/core.h"
#include "emu/elf_image.h"

namespace emu {

class Engine;

class RunControl {
 public:
  RunControl(Engine& engine, const ElfImage& image) : engine_(engine), image_(image) {}

  void begin() { ending_.reset(); }
  bool ending() const { return ending_.has_value(); }
  const RunResult& result() const { return *ending_; }
  // The first reason given is the run's; the engine stops at once.
  void end(RunResult result);
  // The core stops where it stands (unless the run is ending already) and the run ends with a fault.
  void fault(int exception, std::uint32_t address, const std::string& what,
             FaultKind kind = FaultKind::Memory);
  // An address as messages give it: "0x08000124 (main+4)".
  std::string where(std::uint32_t address) const;
  // The image's symbols no longer describe flash: addresses go without them.
  void forget_symbols() { symbols_ = false; }

  std::uint32_t resume_at = 0;  // where the next run or step starts

 private:
  Engine& engine_;
  const ElfImage& image_;
  bool symbols_ = true;
  std::optional<RunResult> ending_;
};

std::string hex(std::uint32_t value);  // "0x0800012c"

}  // namespace emu
