// A firmware image as its ELF file describes it: what its program headers load where, and its symbols.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

// The file cannot be read or is not a 32-bit little-endian ARM executable; what() says which and why.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One PT_LOAD program header: `bytes` go to `address` (its physical, i.e. load, address); the rest of
// `memory_size` is zero-filled.
struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::vector<std::uint8_t> bytes;
};

struct Symbol {
  std::string name;
  std::uint32_t address = 0;  // for functions with the Thumb bit cleared
  std::uint32_t size = 0;
  bool function = false;
  bool weak = false;
};
std::string readable_name(const Symbol& symbol);  // demangled when it is a C++ name

class ElfImage {
 public:
  // A file larger than the chip's flash (1 MB) cannot be an image for it: refused before it is read,
  // as is anything but a regular file.
  static constexpr std::size_t kMaxImageFile = 1 << 20;
  static ElfImage load(const std::string& path);
  static ElfImage parse(const std::vector<std::uint8_t>& file, const std::string& name);

  const std::vector<Segment>& segments() const { return segments_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }
  std::optional<Symbol> symbol(std::string_view name) const;
  // The symbol whose extent holds `address` (functions and objects), for messages.
  std::optional<Symbol> symbol_at(std::uint32_t address) const;
  // The 32-bit word the image loads at `address`, if any segment holds it.
  std::optional<std::uint32_t> word_at(std::uint32_t address) const;

 private:
  std::vector<Segment> segments_;
  std::vector<Symbol> symbols_;
};

}  // namespace emu
