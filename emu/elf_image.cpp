/*
 * Turns the bytes of an ELF file into memory segments and symbols, then answers lookups on them.
 * Loading reads the file whole and hands it to parse, which checks the header before following its
 * offsets to the program and section headers. Offsets taken from the file are checked against its
 * size before use, and a failed check throws ImageError. The result holds its own copies, so the
 * file's bytes may go once parse returns. Lookups scan in file order and the first match wins.
 */
#include "emu/elf_image.h"

#include <cxxabi.h>
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/files.h"
#include "common/text.h"

namespace emu {

namespace {

// Holds references only: the bytes and the name must outlive it, as they do within parse.
class Reader {
 public:
  Reader(const std::vector<std::uint8_t>& file, const std::string& name) : file_(file), name_(name) {}

  template <typename T>
  T at(std::uint64_t offset) const {
    require(offset, sizeof(T), "a header");
    T value;
    // Copied out rather than cast in place, as the offset may not be aligned for T.
    std::memcpy(&value, file_.data() + offset, sizeof(T));
    return value;
  }

  void require(std::uint64_t offset, std::uint64_t length, const char* what) const {
    // Compares by subtraction so that no sum can wrap. In a 100-byte file, offset 96 with length 8
    // fails because 8 exceeds the 4 bytes left.
    if (offset > file_.size() || length > file_.size() - offset) {
      fail(std::string(what) + " lies beyond the end of the file");
    }
  }

  [[noreturn]] void fail(const std::string& why) const {
    throw ImageError(common::quoted_path(name_) + ": " + why);
  }

  // Unchecked: call require for the whole range first.
  const std::uint8_t* data(std::uint64_t offset) const { return file_.data() + offset; }

 private:
  const std::vector<std::uint8_t>& file_;
  const std::string& name_;
};

void check_header(const Reader& in, const Elf32_Ehdr& header) {
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) in.fail("not an ELF file");
  if (header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
    in.fail("not a 32-bit little-endian ELF file");
  }
  if (header.e_machine != EM_ARM) in.fail("not an ARM image");
  if (header.e_type != ET_EXEC) in.fail("not an executable (relocatable or shared object)");
  if (header.e_phentsize != sizeof(Elf32_Phdr)) in.fail("unexpected program header size");
}

std::vector<Segment> load_segments(const Reader& in, const Elf32_Ehdr& header) {
  std::vector<Segment> segments;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    auto ph = in.at<Elf32_Phdr>(header.e_phoff + std::uint64_t{i} * sizeof(Elf32_Phdr));
    // Empty segments are dropped here, so a file with no others fails below as having none.
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    if (ph.p_filesz > ph.p_memsz) in.fail("a program header holds more file bytes than memory");
    in.require(ph.p_offset, ph.p_filesz, "a loadable segment");
    // The sum is taken in 64 bits. A segment at 0xFFFFFFF0 may be 0x10 bytes long, ending exactly
    // at 4 GB, but not 0x11.
    if (std::uint64_t{ph.p_paddr} + ph.p_memsz > 0x1'0000'0000) in.fail("a segment runs past 4 GB");
    const std::uint8_t* bytes = in.data(ph.p_offset);
    segments.push_back({ph.p_paddr, ph.p_memsz, std::vector<std::uint8_t>(bytes, bytes + ph.p_filesz)});
  }
  if (segments.empty()) in.fail("no loadable segment");
  return segments;
}

std::vector<Symbol> load_symbols(const Reader& in, const Elf32_Ehdr& header) {
  // Without a section table there are no symbols, which is no error: the image still loads.
  if (header.e_shoff == 0) return {};
  if (header.e_shentsize != sizeof(Elf32_Shdr)) in.fail("unexpected section header size");
  auto section = [&](unsigned index) {
    if (index >= header.e_shnum) in.fail("a section index is out of range");
    return in.at<Elf32_Shdr>(header.e_shoff + std::uint64_t{index} * sizeof(Elf32_Shdr));
  };
  std::vector<Symbol> symbols;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Elf32_Shdr table = section(i);
    if (table.sh_type != SHT_SYMTAB) continue;
    Elf32_Shdr strings = section(table.sh_link);
    in.require(table.sh_offset, table.sh_size, "the symbol table");
    in.require(strings.sh_offset, strings.sh_size, "the symbol names");
    // A partial entry at the end is ignored: with 16-byte entries, a 40-byte table yields those at
    // 0 and 16.
    for (std::uint32_t at = 0; at + sizeof(Elf32_Sym) <= table.sh_size; at += sizeof(Elf32_Sym)) {
      auto sym = in.at<Elf32_Sym>(table.sh_offset + at);
      unsigned type = ELF32_ST_TYPE(sym.st_info);
      // Unusable entries are skipped, not refused. The bound on st_name also keeps the subtraction
      // below above zero.
      if (sym.st_name == 0 || sym.st_name >= strings.sh_size || sym.st_shndx == SHN_UNDEF) continue;
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
      const char* first = reinterpret_cast<const char*>(in.data(strings.sh_offset + sym.st_name));
      std::size_t length = strnlen(first, strings.sh_size - sym.st_name);
      if (length == strings.sh_size - sym.st_name) in.fail("a symbol name is not terminated");
      bool function = type == STT_FUNC;
      // A function at 0x08000101 is stored as 0x08000100, where its code begins, so symbol_at
      // matches instruction addresses.
      symbols.push_back({std::string(first, length), function ? sym.st_value & ~1u : sym.st_value,
                         sym.st_size, function, ELF32_ST_BIND(sym.st_info) == STB_WEAK});
    }
  }
  return symbols;
}

}  // namespace

std::string readable_name(const Symbol& symbol) {
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter. A name it rejects
  // is returned unchanged.
  std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(symbol.name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && text ? std::string(text.get()) : symbol.name;
}

ElfImage ElfImage::load(const std::string& path) {
  std::string text;
  try {
    text = common::read_bounded(path, kMaxImageFile);
  } catch (const common::InputError& e) {
    // Rethrown so that callers meet one exception type for unreadable and malformed files alike.
    throw ImageError(e.what());
  }
  return parse(std::vector<std::uint8_t>(text.begin(), text.end()), path);
}

ElfImage ElfImage::parse(const std::vector<std::uint8_t>& file, const std::string& name) {
  Reader in(file, name);
  auto header = in.at<Elf32_Ehdr>(0);
  check_header(in, header);
  ElfImage image;
  image.segments_ = load_segments(in, header);
  image.symbols_ = load_symbols(in, header);
  return image;
}

std::optional<Symbol> ElfImage::symbol(std::string_view name) const {
  for (const Symbol& s : symbols_) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

std::optional<Symbol> ElfImage::symbol_at(std::uint32_t address) const {
  for (const Symbol& s : symbols_) {
    // Symbols of size zero hold no address. One at 0x100 of size 8 holds 0x107 but not 0x108.
    if (s.size != 0 && address >= s.address && address - s.address < s.size) return s;
  }
  return std::nullopt;
}

// The word must lie within one segment, though it need not be aligned. The size test comes first
// so that memory_size - 4 cannot wrap.
std::optional<std::uint32_t> ElfImage::word_at(std::uint32_t address) const {
  for (const Segment& segment : segments_) {
    if (segment.memory_size < 4 || address < segment.address ||
        address - segment.address > segment.memory_size - 4) {
      continue;
    }
    std::uint32_t offset = address - segment.address;
    std::uint32_t word = 0;
    for (unsigned i = 0; i < 4; ++i) {
      // Bytes past the file's share read as zero: with 6 file bytes in a 12-byte segment, the word
      // at offset 4 has two of each. The lowest address gives the lowest byte.
      std::uint32_t byte = offset + i < segment.bytes.size() ? segment.bytes[offset + i] : 0;
      word |= byte << (8 * i);
    }
    return word;
  }
  return std::nullopt;
}

}  // namespace emu
