// The 1-Wire commands the DS18x20 sensors know, and the overdrive ones of other 1-Wire devices, which the
// DS18x20 ignore: their codes, names and what follows each on the wire. One table for the sensor model,
// which answers them, and for the tools that decode a captured bus.
#pragma once

#include <cstdint>
#include <string_view>

namespace board {

enum class Command : std::uint8_t {
  // ROM commands: the first byte after a reset, selecting the devices that take part.
  ReadRom = 0x33,
  MatchRom = 0x55,
  SkipRom = 0xCC,
  SearchRom = 0xF0,
  AlarmSearch = 0xEC,
  OverdriveSkipRom = 0x3C,  // the rest of the transaction at overdrive speed
  OverdriveMatchRom = 0x69,
  // Function commands: what the selected devices do.
  ConvertT = 0x44,
  WriteScratchpad = 0x4E,
  ReadScratchpad = 0xBE,
  CopyScratchpad = 0x48,
  RecallE2 = 0xB8,
  ReadPowerSupply = 0xB4,
};

enum class CommandLevel : std::uint8_t { Rom, Function };

// What the slots after the command byte carry.
enum class Follows : std::uint8_t {
  FunctionCommand,  // nothing more of the ROM level: every device is selected
  RomWritten,       // the master sends a 64-bit ROM code; devices whose code differs drop out
  RomRead,          // the one device on the bus sends its ROM code
  Search,           // per ROM bit: two read slots (the bit and its complement), then the master's choice
  Overdrive,        // the rest of the transaction at overdrive speed
  DataWritten,      // bytes to the devices
  ScratchpadRead,   // read slots: the scratchpad's bytes
  Status,           // read slots: 0 while the devices are busy, then 1
  PowerSupply,      // read slots: 0 while some device is powered from the line
};

struct CommandInfo {
  Command command;
  CommandLevel level;
  std::string_view name;
  Follows follows;
};

inline constexpr CommandInfo kCommands[] = {
    {Command::ReadRom, CommandLevel::Rom, "Read ROM", Follows::RomRead},
    {Command::MatchRom, CommandLevel::Rom, "Match ROM", Follows::RomWritten},
    {Command::SkipRom, CommandLevel::Rom, "Skip ROM", Follows::FunctionCommand},
    {Command::SearchRom, CommandLevel::Rom, "Search ROM", Follows::Search},
    {Command::AlarmSearch, CommandLevel::Rom, "Alarm Search", Follows::Search},
    {Command::OverdriveSkipRom, CommandLevel::Rom, "Overdrive Skip ROM", Follows::Overdrive},
    {Command::OverdriveMatchRom, CommandLevel::Rom, "Overdrive Match ROM", Follows::Overdrive},
    {Command::ConvertT, CommandLevel::Function, "Convert T", Follows::Status},
    {Command::WriteScratchpad, CommandLevel::Function, "Write Scratchpad", Follows::DataWritten},
    {Command::ReadScratchpad, CommandLevel::Function, "Read Scratchpad", Follows::ScratchpadRead},
    {Command::CopyScratchpad, CommandLevel::Function, "Copy Scratchpad", Follows::Status},
    {Command::RecallE2, CommandLevel::Function, "Recall E2", Follows::Status},
    {Command::ReadPowerSupply, CommandLevel::Function, "Read Power Supply", Follows::PowerSupply},
};

constexpr std::uint8_t code_of(Command command) { return static_cast<std::uint8_t>(command); }

// The command with this code at this level; nothing for a code the sensors do not know there.
constexpr const CommandInfo* find_command(CommandLevel level, std::uint8_t code) {
  for (const CommandInfo& info : kCommands)
    if (info.level == level && code_of(info.command) == code) return &info;
  return nullptr;
}

}  // namespace board
