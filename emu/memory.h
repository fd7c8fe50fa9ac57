// The chip's flash and SRAM as the host keeps them, at the addresses the core sees.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "board/chip/identity.h"
#include "emu/memory_map.h"

namespace emu {

class Memory {
 public:
  // Flash erased, and SRAM holding `ram_fill` (it has no defined value at power-up).
  explicit Memory(std::uint8_t ram_fill)
      : flash_(kFlashSize, kErasedFlash), ram_(kRamSize, ram_fill), system_(system_memory()) {}

  // Where the host keeps [address, address + length): null unless it lies all in flash or all in RAM.
  std::uint8_t* at(std::uint32_t address, std::uint32_t length) {
    return const_cast<std::uint8_t*>(std::as_const(*this).at(address, length));
  }
  const std::uint8_t* at(std::uint32_t address, std::uint32_t length) const {
    auto inside = [&](std::uint32_t base, std::uint32_t size) {
      return address >= base && address - base <= size && length <= size - (address - base);
    };
    if (inside(kFlashBase, kFlashSize)) return flash_.data() + (address - kFlashBase);
    if (inside(kBootAlias, kFlashSize)) return flash_.data() + address;
    if (inside(kRamBase, kRamSize)) return ram_.data() + (address - kRamBase);
    if (inside(kSystemMemoryBase, kSystemMemorySize)) return system_.data() + (address - kSystemMemoryBase);
    return nullptr;
  }
  std::optional<std::uint32_t> word(std::uint32_t address) const {
    const std::uint8_t* bytes = at(address, 4);
    if (bytes == nullptr) return std::nullopt;
    std::uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
  }

  std::uint8_t* flash() { return flash_.data(); }
  std::uint8_t* ram() { return ram_.data(); }
  std::uint8_t* system() { return system_.data(); }

 private:
  static constexpr std::uint8_t kErasedFlash = 0xFF;
  // Erased but for the chip's unique ID and flash size.
  static std::vector<std::uint8_t> system_memory() {
    std::vector<std::uint8_t> page(kSystemMemorySize, kErasedFlash);
    std::memcpy(page.data() + (board::identity::kUniqueIdAddress - kSystemMemoryBase),
                board::identity::kUniqueId, sizeof board::identity::kUniqueId);
    std::memcpy(page.data() + (board::identity::kFlashSizeAddress - kSystemMemoryBase),
                &board::identity::kFlashSizeKb, sizeof board::identity::kFlashSizeKb);
    return page;
  }
  std::vector<std::uint8_t> flash_;
  std::vector<std::uint8_t> ram_;
  std::vector<std::uint8_t> system_;
};

}  // namespace emu
