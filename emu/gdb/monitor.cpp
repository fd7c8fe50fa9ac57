/*
 * Carries out the debugger's text commands on the emulated core and words the answers. `run` picks
 * a handler by the first word; the handler splits what is left with `words`, reads numbers with
 * `number` and checks them before it changes the core, so a mistyped command only gets an
 * explanation. A Result carries the console text, whether the core should run on, and what a
 * replay has to repeat. Resuming is only requested through that flag: the caller has to start the
 * core.
 */
#include "emu/gdb/monitor.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "board/board.h"
#include "common/text.h"
#include "emu/run_control.h"

namespace emu::gdb {

namespace {

constexpr std::string_view kHelp =
    "monitor reset [run|halt|init]  the chip reset as by its NRST pin (the sensors, virtual time,\n"
    "                               the serial line and the waveform go on), and the core running\n"
    "                               (run, the default) or halted at the reset vector (halt, init:\n"
    "                               there is no init script)\n"
    "monitor halt                   where the core stands (every command halts it)\n"
    "monitor resume [ADDR]          the core runs on (from ADDR) until the debugger's next command\n"
    "monitor step                   one instruction\n"
    "monitor mdw|mdh|mdb ADDR [N]   N words, half-words or bytes of memory from ADDR (1 by default)\n"
    "monitor mww|mwh|mwb ADDR VALUE a word, half-word or byte written to memory\n"
    "monitor reg [NAME [VALUE]]     every register, one, or one set to VALUE\n"
    "monitor time                   virtual time and core cycles so far\n"
    "monitor help                   this text\n";
// The limit counts bytes, not values: 1024 words, 2048 half-words or 4096 bytes.
constexpr std::uint32_t kMostDisplayed = 4096;  // bytes of one memory display

// The debugger's names of the registers, in its numbering.
constexpr std::string_view kRegisterNames[kRegisterCount] = {
    "r0",  "r1", "r2", "r3", "r4",   "r5",  "r6",  "r7",      "r8",      "r9",        "r10",    "r11",
    "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "basepri", "faultmask", "control"};

// A number as a probe's commands take it: 0x... in hex, else decimal (the whole word, 32 bits).
std::optional<std::uint32_t> number(std::string_view word) {
  // A bare "0x" is too short to count as hex and is then refused at its 'x', which is no decimal
  // digit.
  const bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
  if (hex) word.remove_prefix(2);
  // Leading zeros count toward the length, so "0x000000001" is refused. Ten decimal digits reach
  // 9999999999 at most, which the 64-bit sum holds without wrapping.
  if (word.empty() || word.size() > (hex ? 8u : 10u)) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : word) {
    const int digit = c >= '0' && c <= '9'          ? c - '0'
                      : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                    : -1;
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<unsigned>(digit);
  }
  // Ten digits can still exceed a word: 4294967295 passes, 4294967296 does not.
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The command's words after its first.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  for (std::size_t at = 0; at < text.size();) {
    at = text.find_first_not_of(' ', at);
    if (at == std::string_view::npos) break;
    // For the last word `find` gives npos, which `min` turns into the end of the text. Runs of
    // spaces yield no empty words.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    found.push_back(text.substr(at, end - at));
    at = end;
  }
  return found;
}

// The position in kRegisterNames is cast straight to Register, so the table has to keep the
// enumerators' order. Names match in lower case only.
std::optional<Register> register_named(std::string_view name) {
  const auto* found = std::find(std::begin(kRegisterNames), std::end(kRegisterNames), name);
  if (found == std::end(kRegisterNames)) return std::nullopt;
  return static_cast<Register>(found - std::begin(kRegisterNames));
}

}  // namespace

// Commands without arguments are compared as a whole, so "halt now" is unknown, while the others
// match on the first word and get the remainder with its leading space. The comparison is exact,
// so the caller has to trim the text first.
Monitor::Result Monitor::run(std::string_view command) {
  const std::size_t space = command.find(' ');
  const std::string_view word = command.substr(0, space);
  const std::string_view rest = space == std::string_view::npos ? std::string_view() : command.substr(space);
  if (word == "reset") return reset(rest);
  if (command == "halt") return {"the core is halted at " + hex(core_.read_register(Register::Pc)) + "\n"};
  if (word == "resume") return resume(rest);
  if (command == "step") return step();
  // Three letters give both action and size: "mdh" displays with size 2, "mwb" writes with size 1.
  if (word.size() == 3 && (word[0] == 'm') && (word[1] == 'd' || word[1] == 'w') &&
      std::string_view("whb").find(word[2]) != std::string_view::npos) {
    const unsigned size = word[2] == 'w' ? 4 : word[2] == 'h' ? 2 : 1;
    return word[1] == 'd' ? display(size, rest) : write(size, rest);
  }
  if (word == "reg") return registers(rest);
  if (command == "time") return {time()};
  if (command == "help" || command.empty()) return {std::string(kHelp)};
  return {"unknown monitor command " + common::quoted(command) + "; these are known:\n" + std::string(kHelp)};
}

// Plain `reset` runs, as a probe's does. The chip is reset as a probe's reset line (NRST) resets it:
// RCC_CSR gains PINRSTF alone, what lies outside the chip goes on, and the core starts from the vector
// table once the reset's hold is over.
Monitor::Result Monitor::reset(std::string_view how) {
  const std::vector<std::string_view> given = words(how);
  const std::string_view mode = given.empty() ? "run" : given[0];
  if (given.size() > 1 || (mode != "run" && mode != "halt" && mode != "init")) {
    // `how` holds at least one word here, since an empty one means "run" and passes the test; the
    // search for a non-space therefore succeeds.
    return {"monitor reset takes run, halt or init, not " +
            common::quoted(how.substr(how.find_first_not_of(' '))) + "\n"};
  }
  // Asked before the reset, so a refusal leaves the chip as it was and reports no effect to
  // replay.
  if (std::optional<std::string> refusal = core_.restart_refusal())
    return {"cannot reset: flash holds no image to start (" + *refusal + ")\n"};
  const std::string done =
      "pin reset: the chip back to its reset values, the sensors and the outputs going on; ";
  // Even when the run ends during the reset, the chip has been changed: the effect is still
  // Replayed, but the core is not asked to run on.
  if (!core_.reset(board::ResetKind::Pin)) {
    return {done + "the run ended while the chip was held in reset (" + core_.board().stop_reason() + ")\n",
            false, Effect::Replayed};
  }
  const std::string at = hex(core_.read_register(Register::Pc));
  return {done + (mode == "run" ? "running from " + at : "halted at the reset vector " + at) + ", " + time(),
          mode == "run", Effect::Replayed};
}

// The address goes through `number`, so hex needs its 0x: "resume 100" means decimal 100. Only a
// given address changes the core, by setting pc, and so only then is there something to replay.
Monitor::Result Monitor::resume(std::string_view address) {
  const std::vector<std::string_view> given = words(address);
  if (given.size() > 1) return {"monitor resume takes one address at most\n"};
  if (given.size() == 1) {
    const std::optional<std::uint32_t> pc = number(given[0]);
    if (!pc) return {"monitor resume: " + common::quoted(given[0]) + " is no address\n"};
    core_.write_register(Register::Pc, *pc);
  }
  return {"the core runs on from " + hex(core_.read_register(Register::Pc)) +
              " until the debugger's next command\n",
          true, given.empty() ? Effect::None : Effect::Replayed};
}

Monitor::Result Monitor::step() {
  const RunResult result = core_.step();
  // Anything other than a completed step, such as a fault or the end of the run, is told in the
  // core's own message.
  if (result.stop == Stop::Stepped) return {"stepped to " + hex(core_.read_register(Register::Pc)) + "\n"};
  return {"the step stopped: " + result.message + "\n"};
}

// mdw ADDR [COUNT]: lines of 32 bytes, each "0xADDRESS: " and the values in hex.
Monitor::Result Monitor::display(unsigned size, std::string_view arguments) {
  const std::vector<std::string_view> given = words(arguments);
  const std::optional<std::uint32_t> address = given.empty() ? std::nullopt : number(given[0]);
  // A missing count means 1, whereas one that is present but unreadable stays empty and is refused
  // below.
  const std::optional<std::uint32_t> count =
      given.size() < 2 ? std::optional<std::uint32_t>(1) : number(given[1]);
  if (!address || !count || given.size() > 2 || *count == 0) return {"memory display takes ADDR [COUNT]\n"};
  if (*address % size != 0) return {"memory display: " + hex(*address) + " is not aligned\n"};
  // Multiplied in 64 bits, because a 32-bit product could wrap past the limit: 0x40000001 words
  // would come out as 4 bytes.
  const std::uint64_t bytes = std::uint64_t{*count} * size;
  if (bytes > kMostDisplayed)
    return {"memory display: " + std::to_string(kMostDisplayed) + " bytes at most\n"};
  std::vector<std::uint8_t> memory(static_cast<std::size_t>(bytes));
  // The range may end exactly at 4 GiB, so one word at 0xFFFFFFFC is allowed, but it may not wrap
  // round to address 0.
  if (*address + bytes > 0x100000000ull || !core_.debug_read(*address, memory))
    return {"memory display: cannot read " + std::to_string(bytes) + " bytes at " + hex(*address) + "\n"};
  std::string text;
  for (std::size_t at = 0; at < memory.size(); at += size) {
    // Lines are counted from the start address, not from a multiple of 32. Each size divides 32,
    // so a line holds 8 words, 16 half-words or 32 bytes.
    if (at % 32 == 0) {
      if (at != 0) text += '\n';
      text.append(hex(*address + static_cast<std::uint32_t>(at))).push_back(':');
    }
    std::uint32_t value = 0;
    // Memory is little-endian: the bytes 78 56 34 12 show as the word 12345678.
    for (unsigned k = 0; k < size; ++k) value |= std::uint32_t{memory[at + k]} << (8 * k);
    char piece[12];
    // Two digits a byte with leading zeros; the longest piece is a space, 8 digits and the
    // terminator, 10 of the 12 characters.
    std::snprintf(piece, sizeof piece, " %0*" PRIx32, static_cast<int>(2 * size), value);
    text += piece;
  }
  return {text + "\n"};
}

// Checks the number of arguments, the value's range and the alignment before it touches memory,
// and only a write that succeeded is marked for replay.
Monitor::Result Monitor::write(unsigned size, std::string_view arguments) {
  const std::vector<std::string_view> given = words(arguments);
  const std::optional<std::uint32_t> address = given.size() == 2 ? number(given[0]) : std::nullopt;
  const std::optional<std::uint32_t> value = given.size() == 2 ? number(given[1]) : std::nullopt;
  if (!address || !value) return {"memory write takes ADDR VALUE\n"};
  // For one byte 0xFF fits, while 0x100 >> 8 leaves 1 and is refused. Words skip the test, as
  // shifting a 32-bit value by 32 is undefined.
  if (size < 4 && *value >> (8 * size) != 0)
    return {"memory write: " + common::quoted(given[1]) + " does not fit " + std::to_string(size) +
            " bytes\n"};
  if (*address % size != 0) return {"memory write: " + hex(*address) + " is not aligned\n"};
  std::uint8_t bytes[4];
  for (unsigned k = 0; k < size; ++k) bytes[k] = static_cast<std::uint8_t>(*value >> (8 * k));
  if (!core_.debug_write(*address, std::span(bytes, size)))
    return {"memory write: cannot write " + std::to_string(size) + " bytes at " + hex(*address) + "\n"};
  // Success has no text; Protocol::monitor answers it with OK.
  return {"", false, Effect::Replayed};
}

// reg: "NAME (/32): 0xVALUE" for each register, or for the one named (after setting it to VALUE).
Monitor::Result Monitor::registers(std::string_view arguments) {
  const std::vector<std::string_view> given = words(arguments);
  auto line = [&](Register r) {
    return std::string(kRegisterNames[static_cast<int>(r)]) + " (/32): " + hex(core_.read_register(r)) + "\n";
  };
  if (given.empty()) {
    std::string text;
    for (int r = 0; r < kRegisterCount; ++r) text += line(static_cast<Register>(r));
    return {text};
  }
  const std::optional<Register> r = register_named(given[0]);
  if (!r || given.size() > 2)
    return {
        "monitor reg takes [NAME [VALUE]], NAME one of r0-r12 sp lr pc xpsr msp psp primask basepri "
        "faultmask control\n"};
  if (given.size() == 1) return {line(*r)};
  const std::optional<std::uint32_t> value = number(given[1]);
  if (!value) return {"monitor reg: " + common::quoted(given[1]) + " is no value\n"};
  core_.write_register(*r, *value);
  // The register is read again after the write, so the line shows what the core now holds rather
  // than what was typed.
  return {line(*r), false, Effect::Replayed};
}

std::string Monitor::time() const {
  const std::uint64_t ns = board::to_ns(core_.board().now());
  char line[96];
  // The fraction is padded to nine digits, or 1,000,000,005 ns would print as 1.5 instead of
  // 1.000000005.
  std::snprintf(line, sizeof line, "virtual time %" PRIu64 ".%09" PRIu64 " s, %" PRIu64 " core cycles\n",
                ns / 1'000'000'000, ns % 1'000'000'000, core_.stats().cycles);
  return line;
}

}  // namespace emu::gdb
