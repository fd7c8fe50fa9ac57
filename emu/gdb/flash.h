// The chip's flash as a debugger sees and programs it: the memory map served to the client (flash with
// its sectors, the boot alias as ROM, SRAM and the device spaces as RAM) and the flash commands that
// `load` sends (vFlashErase, vFlashWrite, vFlashDone), which change the emulated flash so that the next
// reset runs what was written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "emu/core.h"

namespace emu::gdb {

// The memory map served as qXfer:memory-map:read.
extern const std::string_view kMemoryMap;

// One flash sector: the unit an erase clears.
struct FlashSector {
  std::uint32_t address = 0, size = 0;
};
// The sector of `address` in main flash (address 0 otherwise).
FlashSector flash_sector_at(std::uint32_t address);

class FlashLoader {
 public:
  // `note` takes a line for the user: what was programmed, and why a command was refused.
  FlashLoader(Core& core, std::function<void(const std::string&)> note);

  // The replies: "OK", or "E.<why>" when refused (and `note` is told why).
  std::string erase(std::string_view arguments);  // "ADDR,LENGTH": every sector it touches
  std::string write(std::string_view arguments);  // "ADDR:BYTES": onto erased flash only
  std::string done();

 private:
  std::string refuse(const std::string& why);

  Core& core_;
  std::function<void(const std::string&)> note_;
  std::uint64_t erased_ = 0, written_ = 0;  // bytes since the last done()
};

}  // namespace emu::gdb
