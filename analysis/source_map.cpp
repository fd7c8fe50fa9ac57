/*
 * Reads an ELF file's DWARF data through libdw and answers which source line an address comes from
 * and where a function is declared. DwarfReader collects raw ranges and declarations unit by unit,
 * then sorts and trims them once at the end. The lookups are binary searches, so they depend on
 * that last step. A file without debug information gives an empty map rather than an error.
 */
#include "analysis/source_map.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>

namespace analysis {

namespace {

// Closes the descriptor on each way out of load(), exceptions included. Copying is barred because
// two owners would close it twice.
struct OpenFile {
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  ~OpenFile() { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
};
struct DwarfCloser {
  void operator()(Dwarf* dwarf) const { dwarf_end(dwarf); }
};

bool loaded(const emu::ElfImage& image, std::uint32_t address) {
  return std::any_of(image.segments().begin(), image.segments().end(), [&](const emu::Segment& s) {
    // Subtracting after the first test avoids address + size, which could overflow 32 bits at the
    // top of the address space.
    return address >= s.address && address - s.address < s.bytes.size();
  });
}

}  // namespace

// Walks the compilation units: their line tables into ranges, their subprograms into declarations.
class DwarfReader {
 public:
  DwarfReader(SourceMap& map, const emu::ElfImage& image) : map_(map), image_(image) {}

  void read(Dwarf* dwarf) {
    Dwarf_Off offset = 0, next = 0;
    std::size_t header = 0;
    while (dwarf_nextcu(dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
      Dwarf_Die unit;
      // The unit's root entry follows its header, hence offset + header.
      if (dwarf_offdie(dwarf, offset + header, &unit) != nullptr) {
        lines(unit);
        subprograms(unit);
      }
      offset = next;
    }
    finish();
  }

 private:
  std::uint32_t file_index(const char* name) {
    // The index is the list's size before the push, so it is the place the new name takes. A name
    // seen in several units keeps one index.
    auto [at, added] = files_.try_emplace(name, static_cast<std::uint32_t>(map_.files_.size()));
    if (added) map_.files_.push_back(name);
    return at->second;
  }

  void lines(Dwarf_Die& unit) {
    Dwarf_Lines* table = nullptr;
    std::size_t count = 0;
    if (dwarf_getsrclines(&unit, &table, &count) != 0) return;
    for (std::size_t i = 0; i + 1 < count; ++i) {
      Dwarf_Line* row = dwarf_onesrcline(table, i);
      Dwarf_Line* following = dwarf_onesrcline(table, i + 1);
      Dwarf_Addr begin = 0, end = 0;
      int line = 0;
      bool ends = false;
      if (dwarf_lineendsequence(row, &ends) != 0 || ends || dwarf_lineaddr(row, &begin) != 0 ||
          dwarf_lineaddr(following, &end) != 0 || dwarf_lineno(row, &line) != 0 || line <= 0 ||
          end <= begin) {
        continue;
      }
      const char* file = dwarf_linesrc(row, nullptr, nullptr);
      if (file == nullptr || !loaded(image_, static_cast<std::uint32_t>(begin))) continue;
      map_.ranges_.push_back({static_cast<std::uint32_t>(begin),
                              static_cast<std::uint32_t>(end),
                              {file_index(file), static_cast<std::uint32_t>(line)}});
    }
  }

  void subprograms(Dwarf_Die& parent) {
    Dwarf_Die child;
    if (dwarf_child(&parent, &child) != 0) return;
    do {
      if (dwarf_tag(&child) == DW_TAG_subprogram) declaration(child);
      // Member functions and functions in namespaces are nested in these entries, so the walk goes
      // down into them.
      if (dwarf_tag(&child) == DW_TAG_namespace || dwarf_tag(&child) == DW_TAG_class_type ||
          dwarf_tag(&child) == DW_TAG_structure_type) {
        subprograms(child);
      }
    } while (dwarf_siblingof(&child, &child) == 0);
  }

  void declaration(Dwarf_Die& function) {
    Dwarf_Addr low = 0;
    int line = 0;
    // A subprogram without a start address, such as a bare declaration, has no code to attach a
    // line to.
    if (dwarf_lowpc(&function, &low) != 0 || !loaded(image_, static_cast<std::uint32_t>(low))) return;
    const char* file = dwarf_decl_file(&function);
    if (file == nullptr || dwarf_decl_line(&function, &line) != 0 || line <= 0) return;
    map_.declarations_.push_back(
        {static_cast<std::uint32_t>(low), {file_index(file), static_cast<std::uint32_t>(line)}});
  }

  void finish() {
    auto& ranges = map_.ranges_;
    // Units add their rows one after another, not by address. The stable sort keeps rows with the
    // same start in the order they were read, so the last one read wins below.
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const auto& a, const auto& b) { return a.begin < b.begin; });
    // Where two rows claim the same bytes, the later start wins: the earlier one ends there.
    for (std::size_t i = 0; i + 1 < ranges.size(); ++i)
      ranges[i].end = std::min(ranges[i].end, ranges[i + 1].begin);
    std::erase_if(ranges, [](const auto& r) { return r.end <= r.begin; });
    for (const auto& r : ranges) map_.code_lines_.push_back(r.line);
    // One line often has several ranges, and std::unique removes only neighbours, so the list is
    // sorted first.
    std::sort(map_.code_lines_.begin(), map_.code_lines_.end());
    map_.code_lines_.erase(std::unique(map_.code_lines_.begin(), map_.code_lines_.end()),
                           map_.code_lines_.end());
    std::sort(map_.declarations_.begin(), map_.declarations_.end(),
              [](const auto& a, const auto& b) { return a.address < b.address; });
  }

  SourceMap& map_;
  const emu::ElfImage& image_;
  std::map<std::string, std::uint32_t> files_;
};

SourceMap SourceMap::load(const std::string& path, const emu::ElfImage& image) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO, and the fstat check below then
  // rejects it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw emu::ImageError(path + ": cannot open it for its debug information");
  const OpenFile file(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    throw emu::ImageError(path + ": not a regular file");
  SourceMap map;
  // Without debug information (stripped, or not readable) the map stays empty: no lines to show.
  std::unique_ptr<Dwarf, DwarfCloser> dwarf(dwarf_begin(fd, DWARF_C_READ));
  if (dwarf) DwarfReader(map, image).read(dwarf.get());
  return map;
}

std::optional<SourceLine> SourceMap::line_at(std::uint32_t address) const {
  // Finds the first range that starts after the address, so only the one before it can hold the
  // address. With [0x100, 0x108) and [0x120, 0x130), 0x104 is found, while 0x110 falls in the gap
  // and gives none.
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                                [](std::uint32_t a, const Range& r) { return a < r.begin; });
  if (after == ranges_.begin() || address >= std::prev(after)->end) return std::nullopt;
  return std::prev(after)->line;
}

std::optional<SourceLine> SourceMap::declaration(std::uint32_t address) const {
  auto at = std::lower_bound(declarations_.begin(), declarations_.end(), address,
                             [](const Declaration& d, std::uint32_t a) { return d.address < a; });
  // Only a function's exact start address matches; an address inside its body gives none.
  if (at == declarations_.end() || at->address != address) return std::nullopt;
  return at->line;
}

}  // namespace analysis
