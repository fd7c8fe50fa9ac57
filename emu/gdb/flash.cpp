/*
 * Carries out GDB's flash commands on the emulated chip: each takes its arguments as text and
 * returns the reply, "OK" or an error made by refuse. Erasing fills every sector the range touches
 * with 0xFF, and writing accepts only bytes that are erased or already hold the wanted value, so
 * an erase normally comes first. Both add to totals that done reports and clears.
 */
#include "emu/gdb/flash.h"

#include <algorithm>
#include <vector>

#include "emu/gdb/packet.h"
#include "emu/memory_map.h"
#include "emu/run_control.h"

namespace emu::gdb {

// Main flash is four 16 KB sectors, one of 64 KB and seven of 128 KB.
const std::string_view kMemoryMap = R"(<?xml version="1.0"?>
<!DOCTYPE memory-map SYSTEM "gdb-memory-map.dtd">
<memory-map>
  <memory type="rom" start="0x00000000" length="0x100000"/>
  <memory type="flash" start="0x08000000" length="0x10000">
    <property name="blocksize">0x4000</property>
  </memory>
  <memory type="flash" start="0x08010000" length="0x10000">
    <property name="blocksize">0x10000</property>
  </memory>
  <memory type="flash" start="0x08020000" length="0xe0000">
    <property name="blocksize">0x20000</property>
  </memory>
  <memory type="rom" start="0x1fff7000" length="0x1000"/>
  <memory type="ram" start="0x20000000" length="0x20000"/>
  <memory type="ram" start="0x40000000" length="0x20000000"/>
  <memory type="ram" start="0xe0001000" length="0x1000"/>
  <memory type="ram" start="0xe000e000" length="0x1000"/>
  <memory type="ram" start="0xe0042000" length="0x1000"/>
</memory-map>
)";

namespace {

constexpr std::uint32_t kSmallSector = 16u << 10, kMediumSector = 64u << 10, kLargeSector = 128u << 10;
constexpr std::uint32_t kMediumStart = kFlashBase + 4 * kSmallSector;
constexpr std::uint32_t kLargeStart = kMediumStart + kMediumSector;
// 4 x 16 + 64 + 7 x 128 = 1024 KB. kMemoryMap states the same layout to GDB, so the two must
// change together.
static_assert(kLargeStart + 7 * kLargeSector == kFlashBase + kFlashSize);

// [address, address + length) within main flash, length at least 1.
bool in_main_flash(std::uint32_t address, std::uint64_t length) {
  // The sum is 64 bits wide, so a 32-bit length such as 0xFFFFFFFF cannot wrap round into range.
  return length != 0 && address >= kFlashBase && address - kFlashBase + length <= kFlashSize;
}

std::string outside(std::uint32_t address, std::uint64_t length) {
  return std::to_string(length) + " bytes at " + hex(address) + " are not all in flash (" + hex(kFlashBase) +
         " to " + hex(kFlashBase + kFlashSize - 1) + ")";
}

}  // namespace

// An address outside main flash gives a default FlashSector.
FlashSector flash_sector_at(std::uint32_t address) {
  if (!in_main_flash(address, 1)) return {};
  if (address < kMediumStart) return {address & ~(kSmallSector - 1), kSmallSector};
  if (address < kLargeStart) return {kMediumStart, kMediumSector};
  // Counts whole large sectors from kLargeStart: 0x08050000 is 0x30000 past it, so index 1, the
  // sector at 0x08040000.
  return {kLargeStart + (address - kLargeStart) / kLargeSector * kLargeSector, kLargeSector};
}

FlashLoader::FlashLoader(Core& core, std::function<void(const std::string&)> note)
    : core_(core), note_(std::move(note)) {}

// The note is optional, but the reply carries the reason either way.
std::string FlashLoader::refuse(const std::string& why) {
  if (note_) note_("flash programming refused: " + why);
  return "E." + why;
}

std::string FlashLoader::erase(std::string_view arguments) {
  std::size_t comma = arguments.find(',');
  auto address = parse_hex(arguments.substr(0, comma));
  auto length = comma == std::string_view::npos ? std::nullopt : parse_hex(arguments.substr(comma + 1));
  if (!address || !length) return refuse("vFlashErase wants ADDRESS,LENGTH in hex");
  if (!in_main_flash(*address, *length)) return refuse("erase: " + outside(*address, *length));
  // One buffer of the largest sector size serves the smaller ones too.
  const std::vector<std::uint8_t> erased(kLargeSector, 0xFF);
  // Starts at the sector holding the address and goes on until the range is covered: 0x4000 bytes
  // at 0x08004100 erase the sectors at 0x08004000 and 0x08008000.
  for (std::uint32_t at = *address; at - *address < *length;) {
    const FlashSector sector = flash_sector_at(at);
    core_.program_flash(sector.address, std::span(erased).first(sector.size));
    erased_ += sector.size;
    at = sector.address + sector.size;
    if (at == kFlashBase + kFlashSize) break;
  }
  return "OK";
}

std::string FlashLoader::write(std::string_view arguments) {
  std::size_t colon = arguments.find(':');
  auto address = parse_hex(arguments.substr(0, colon));
  if (!address || colon == std::string_view::npos) return refuse("vFlashWrite wants ADDRESS:BYTES");
  const std::string_view data = arguments.substr(colon + 1);
  // Answered before the range check, which would refuse a length of 0.
  if (data.empty()) return "OK";
  if (!in_main_flash(*address, data.size())) return refuse("write: " + outside(*address, data.size()));
  // All bytes are compared before any is programmed, so a refused write leaves flash as it was.
  std::vector<std::uint8_t> now(data.size());
  core_.debug_read(*address, now);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The cast matters where char is signed: 0x90 would otherwise compare as -112 and never match.
    if (now[i] != 0xFF && now[i] != static_cast<std::uint8_t>(data[i])) {
      return refuse("write: flash at " + hex(*address + static_cast<std::uint32_t>(i)) +
                    " is not erased (erase its sector first)");
    }
  }
  core_.program_flash(*address, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  written_ += data.size();
  return "OK";
}

std::string FlashLoader::done() {
  if (note_ && (erased_ != 0 || written_ != 0)) {
    note_("flash programmed: " + std::to_string(erased_ >> 10) + " KiB erased, " + std::to_string(written_) +
          " bytes written; monitor reset halt runs it");
  }
  // Cleared even when there is no note, so the next session counts from zero.
  erased_ = written_ = 0;
  return "OK";
}

}  // namespace emu::gdb
