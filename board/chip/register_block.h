// The bus side of a peripheral model: word registers at offsets from the block's base.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace board {

// The board splits every load and store into one word access: `offset` is word aligned, and a store
// of fewer than 4 bytes touches only the byte lanes set in `lanes` (0xFF per byte written).
class RegisterBlock {
 public:
  // Empty / false when no register sits at `offset` (the board counts the access as unmodelled).
  virtual std::optional<std::uint32_t> read(std::uint32_t offset) = 0;
  virtual bool write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) = 0;
  // What `read` returns, without its side effects: a debugger's look. Blocks whose reads change
  // something (a flag cleared by reading) override it.
  virtual std::optional<std::uint32_t> peek(std::uint32_t offset) { return read(offset); }

 protected:
  ~RegisterBlock() = default;
};

// The bits of `old` that a store of `value` on `lanes` leaves, with the writable ones replaced.
constexpr std::uint32_t merge(std::uint32_t old, std::uint32_t value, std::uint32_t lanes,
                              std::uint32_t writable = 0xFFFFFFFF) {
  const std::uint32_t changed = lanes & writable;
  return (old & ~changed) | (value & changed);
}

// "Write 0 to clear" flags: a store clears those of `clearable` that it writes as 0.
constexpr std::uint32_t clear_written_zeros(std::uint32_t flags, std::uint32_t value, std::uint32_t lanes,
                                            std::uint32_t clearable) {
  return flags & ~(~value & lanes & clearable);
}

struct RegisterSpec {
  std::uint32_t offset;
  std::uint32_t reset;
  std::uint32_t writable;
};

// Registers that only hold what is written to their writable bits.
class StoredRegisters : public RegisterBlock {
 public:
  explicit StoredRegisters(std::span<const RegisterSpec> specs);

  std::optional<std::uint32_t> read(std::uint32_t offset) override;
  bool write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) override;

  // The register at `offset`, or nullptr when the block has none there.
  std::uint32_t* find(std::uint32_t offset);
  const std::uint32_t* find(std::uint32_t offset) const;
  const RegisterSpec* definition(std::uint32_t offset) const;
  // Called after every write that lands on one of the registers.
  void on_write(std::function<void()> listener) { written_ = std::move(listener); }
  // Every register back to its reset value (no listener is called).
  void reset();

 private:
  std::span<const RegisterSpec> specs_;
  std::vector<std::uint32_t> values_;
  std::function<void()> written_;
};

}  // namespace board
