// Where the image's instructions come from in its sources: the DWARF line table and the functions'
// declarations, read through libdw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/elf_image.h"

namespace analysis {

struct SourceLine {
  std::uint32_t file = 0;  // index into SourceMap::files()
  std::uint32_t line = 0;
  auto operator<=>(const SourceLine&) const = default;
};

class SourceMap {
 public:
  SourceMap() = default;
  // The ELF file at `path`, loaded as `image`. An image without debug information that libdw reads
  // gives an empty map; emu::ImageError when the file cannot be opened. Rows of code the link
  // discarded (outside every loaded segment) are left out.
  static SourceMap load(const std::string& path, const emu::ElfImage& image);

  const std::vector<std::string>& files() const { return files_; }
  std::optional<SourceLine> line_at(std::uint32_t address) const;
  // Every line that has code, sorted.
  const std::vector<SourceLine>& code_lines() const { return code_lines_; }
  // Where the function whose first instruction is at `address` is declared, if the DWARF says.
  std::optional<SourceLine> declaration(std::uint32_t address) const;

 private:
  struct Range {
    std::uint32_t begin, end;
    SourceLine line;
  };
  struct Declaration {
    std::uint32_t address;
    SourceLine line;
  };
  friend class DwarfReader;
  std::vector<std::string> files_;
  std::vector<Range> ranges_;  // sorted by address, not overlapping
  std::vector<SourceLine> code_lines_;
  std::vector<Declaration> declarations_;  // sorted by address
};

}  // namespace analysis
