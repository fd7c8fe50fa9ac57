// The memory a tick wait's period is run on by the wait interpreter, and what is compared of the
// runs: RAM as a period or a loop pass meets it, the board's answers from the recorded calls.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "emu/fast/tick_wait.h"
#include "emu/fast/wait_interpreter.h"
#include "emu/memory_map.h"

namespace emu::tick_period {

// A halfword of code in flash, or none outside it.
std::optional<std::uint16_t> halfword_of(std::span<const std::uint8_t> code, std::uint32_t address);

// RAM as the interpreter sees it: the RAM in use as it stood at the first boundary (the counted
// word, if any, replaced by the count and marked as counted), the words written since on top; the
// board's values from the recorded calls, in order.
class PeriodMemory final : public InterpreterMemory {
 public:
  PeriodMemory(std::span<const std::uint8_t> ram, std::span<const std::uint8_t> code,
               std::optional<std::uint32_t> counted, std::uint32_t count, std::span<const PeriodCall> calls)
      : ram_(ram), code_(code), counted_(counted), count_(count), calls_(calls) {}

  std::optional<std::uint16_t> fetch(std::uint32_t address) override { return halfword_of(code_, address); }

  bool load(std::uint32_t address, unsigned size, Traced& value) override {
    value = {};
    if (in_device_space(address)) return board_value(PeriodCall::Read, address, size, value);
    if (address - kFlashBase < code_.size() && code_.size() - (address - kFlashBase) >= size) {
      std::memcpy(&value.value, code_.data() + (address - kFlashBase), size);
      return true;
    }
    if (!in_ram(address, size) || !room_for(address, size)) return false;
    const bool whole = size == 4 && address % 4 == 0;
    bool affine = whole;
    TracedWord* held = nullptr;
    for (unsigned i = 0; i < size; ++i) {
      const std::uint32_t at = address + i;
      if (held == nullptr || held->address != (at & ~3u)) held = &entry(at & ~3u);
      TracedWord& word = *held;
      const std::uint8_t bit = byte_bit(at & 3);
      std::uint32_t byte;
      if ((word.written & bit) != 0) {
        byte = (word.value >> (8 * (at & 3))) & 0xFF;
        value.counted = value.counted || word.counted;
        value.from |= word.from;
        if (word.address != counted_) loaded_written_ = true;
        affine = affine && word.affine;
      } else {
        word.read_first |= bit;
        const bool in_count = word.address == counted_;
        byte = in_count ? (count_ >> (8 * (at & 3))) & 0xFF : ram_[at - kRamBase];
        value.counted = value.counted || in_count;
        if (!in_count) value.from |= kFromRam;
        affine = affine && in_count;
      }
      value.value |= byte << (8 * i);
    }
    value.affine = affine && value.counted;
    if (whole && held->written == kWholeWord) value.origin = held->origin;
    return true;
  }

  bool store(std::uint32_t address, unsigned size, Traced value) override {
    if (in_device_space(address)) {
      depends_ |= value.from;
      Traced expected;
      return !value.counted && board_value(PeriodCall::Write, address, size, expected) &&
             expected.value == value.value;
    }
    if (!in_ram(address, size) || !room_for(address, size)) return false;
    const bool whole = size == 4 && address % 4 == 0;
    TracedWord* held = nullptr;
    for (unsigned i = 0; i < size; ++i) {
      const std::uint32_t at = address + i;
      if (held == nullptr || held->address != (at & ~3u)) held = &entry(at & ~3u);
      TracedWord& word = *held;
      const unsigned shift = 8 * (at & 3);
      word.value = (word.value & ~(0xFFu << shift)) | ((value.value >> (8 * i)) & 0xFF) << shift;
      word.written |= byte_bit(at & 3);
      word.counted = whole ? value.counted : word.counted || value.counted;
      word.affine = whole && value.affine;
      word.from = whole ? value.from : word.from | value.from;
      word.origin = whole ? value.origin : std::int8_t{-1};
    }
    return true;
  }

  bool all_calls_used() const {
    return std::none_of(
        calls_.begin() + static_cast<std::ptrdiff_t>(next_call_), calls_.end(),
        [](const PeriodCall& c) { return c.kind == PeriodCall::Read || c.kind == PeriodCall::Write; });
  }
  std::span<const TracedWord> words() const { return std::span(words_).first(words_used_); }
  std::uint32_t depends() const { return depends_; }
  // Whether a load since forget_loads() found a byte written here, other than the counted word's.
  bool loaded_written_byte() const { return loaded_written_; }
  void forget_loads() { loaded_written_ = false; }

 private:
  bool in_ram(std::uint32_t address, unsigned size) const {
    return address >= kRamBase && address - kRamBase <= ram_.size() &&
           size <= ram_.size() - (address - kRamBase);
  }

  TracedWord* find(std::uint32_t word) {
    for (std::size_t i = 0; i < words_used_; ++i)
      if (words_[i].address == word) return &words_[i];
    return nullptr;
  }
  // Whether the words of an access are held or can be.
  bool room_for(std::uint32_t address, unsigned size) {
    unsigned missing = 0;
    for (std::uint32_t word = address & ~3u; word < address + size; word += 4)
      missing += find(word) == nullptr ? 1 : 0;
    return words_used_ + missing <= words_.size();
  }
  TracedWord& entry(std::uint32_t word) {
    if (TracedWord* held = find(word)) return *held;
    words_[words_used_] = TracedWord{word};
    return words_[words_used_++];
  }

  // The next recorded load or store of the board, which must be this one.
  bool board_value(PeriodCall::Kind kind, std::uint32_t address, unsigned size, Traced& value) {
    while (next_call_ < calls_.size() && calls_[next_call_].kind != PeriodCall::Read &&
           calls_[next_call_].kind != PeriodCall::Write) {
      ++next_call_;
    }
    if (next_call_ == calls_.size()) return false;
    const PeriodCall& call = calls_[next_call_++];
    if (call.kind != kind || call.address != address || call.size != size) return false;
    value = {static_cast<std::uint32_t>(call.value), false, false, 0, -1};
    return true;
  }

  std::span<const std::uint8_t> ram_, code_;
  std::optional<std::uint32_t> counted_;
  std::uint32_t count_;
  std::span<const PeriodCall> calls_;
  std::size_t next_call_ = 0;
  std::array<TracedWord, 48> words_;  // in the order first touched
  std::size_t words_used_ = 0;
  std::uint32_t depends_ = 0;  // of the values stored to the board
  bool loaded_written_ = false;
};

// Memory as a pass through the loop alone sees it: RAM as it stands, the counted word holding a
// given count; the loop stores nothing and does not touch the board.
class LoopMemory final : public InterpreterMemory {
 public:
  LoopMemory(std::span<const std::uint8_t> ram, std::span<const std::uint8_t> code, std::uint32_t counted,
             std::uint32_t count)
      : ram_(ram), code_(code), counted_(counted), count_(count) {}

  std::optional<std::uint16_t> fetch(std::uint32_t address) override { return halfword_of(code_, address); }
  bool load(std::uint32_t address, unsigned size, Traced& value) override {
    value = {};
    if (address == counted_ && size == 4) {
      value = {count_, true, true, 0, -1};
      return true;
    }
    if (address + size > counted_ && address < counted_ + 4) return false;  // part of the count
    const std::span<const std::uint8_t> memory = address >= kRamBase ? ram_ : code_;
    const std::uint32_t offset = address - (address >= kRamBase ? kRamBase : kFlashBase);
    if (offset >= memory.size() || memory.size() - offset < size) return false;
    std::memcpy(&value.value, memory.data() + offset, size);
    return true;
  }
  bool store(std::uint32_t, unsigned, Traced) override { return false; }

 private:
  std::span<const std::uint8_t> ram_, code_;
  std::uint32_t counted_, count_;
};

enum class Pass { GoesOn, Leaves, Fails };

// One pass through the loop block from its start: back at the start (goes on), out of it, or not
// to be followed. Only its last branch may depend on the count.
Pass loop_pass(Machine& m, InterpreterMemory& memory, std::uint32_t loop, std::uint32_t size,
               std::uint32_t& depends);
// The registers as the inputs of a run: each register its own, the flags theirs.
Machine as_inputs(const Machine& m);
bool same_values(const Machine& a, const Machine& b);
// Each register and flag either derives from the count at both ends or at neither, and then holds
// the same value.
bool alike_registers(const Machine& start, const Machine& end);
// The bytes the ticks read before writing them are as they found them, but the counted word's.
bool keeps_what_it_reads(const std::vector<TracedWord>& words, std::span<const std::uint8_t> ram,
                         std::optional<std::uint32_t> counted);
std::set<std::uint32_t> written_words(const std::vector<TracedWord>& words);
void write_back(const std::vector<TracedWord>& words, std::span<std::uint8_t> ram);

}  // namespace emu::tick_period
