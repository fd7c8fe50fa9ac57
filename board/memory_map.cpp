/*
 * Turns an address into text: block name plus offset, such as RCC+0x30 for 0x40023830, or eight
 * hex digits outside the table's blocks.
 */
#include "board/memory_map.h"

#include <cstdio>

#include "board/board.h"

namespace board {

std::string address_name(std::uint32_t address) {
  char text[48];
  if (const MemoryBlock* block = memory_map::block_at(address)) {
    std::snprintf(text, sizeof text, "%s+0x%X", block->name, static_cast<unsigned>(address - block->base));
  } else {
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(address));
  }
  return text;
}

}  // namespace board
