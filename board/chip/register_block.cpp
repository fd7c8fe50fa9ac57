/*
 * A register bank driven by a table: values_ runs parallel to specs_, so a register's place in the
 * table is also the place of its value.
 */
#include "board/chip/register_block.h"

namespace board {

StoredRegisters::StoredRegisters(std::span<const RegisterSpec> specs) : specs_(specs) {
  values_.reserve(specs.size());
  for (const RegisterSpec& s : specs) values_.push_back(s.reset);
}

void StoredRegisters::reset() {
  for (std::size_t i = 0; i < specs_.size(); ++i) values_[i] = specs_[i].reset;
}

const RegisterSpec* StoredRegisters::definition(std::uint32_t offset) const {
  for (const RegisterSpec& s : specs_) {
    if (s.offset == offset) return &s;
  }
  return nullptr;
}

const std::uint32_t* StoredRegisters::find(std::uint32_t offset) const {
  const RegisterSpec* s = definition(offset);
  return s == nullptr ? nullptr : &values_[static_cast<std::size_t>(s - specs_.data())];
}

std::uint32_t* StoredRegisters::find(std::uint32_t offset) {
  // This overload runs on a non-const object, so removing the const that the shared lookup added
  // is allowed.
  return const_cast<std::uint32_t*>(static_cast<const StoredRegisters*>(this)->find(offset));
}

std::optional<std::uint32_t> StoredRegisters::read(std::uint32_t offset) {
  const std::uint32_t* value = find(offset);
  if (value == nullptr) return std::nullopt;
  return *value;
}

bool StoredRegisters::write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  const RegisterSpec* s = definition(offset);
  if (s == nullptr) return false;
  std::uint32_t& stored = values_[static_cast<std::size_t>(s - specs_.data())];
  stored = merge(stored, value, lanes, s->writable);
  // Called after the store, for each write to a known offset even if no bit changes; reset() does
  // not call it.
  if (written_) written_();
  return true;
}

}  // namespace board
