// The built image (TEMPNODE_IMAGE and the .map beside it), read with the ARM binutils and <elf.h>.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kImage = TEMPNODE_IMAGE;

// Returns standard output only. The exit status is dropped when the pipe closes, so a tool that
// fails shows up just as empty or short output, which callers have to check for.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0;) out.append(chunk, n);
  return out;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// `size` comes from the section header, so a NOBITS section can have a size while `bytes` is
// empty.
struct Section {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint32_t type = 0;
  std::string bytes;  // empty for NOBITS
};

// Sections are parsed from the ELF headers, symbols from the output of nm. Lookups of unknown
// names return nullptr, 0 or '?' instead of failing, so a test must make sure that a name exists
// where 0 could pass for an answer.
class Image {
 public:
  Image() {
    file_ = read_file(kImage);
    // Both early returns leave `sections_` empty, which is how `loaded()` reports a missing file
    // or one that is not 32-bit ELF.
    if (file_.size() < sizeof(Elf32_Ehdr)) return;
    const auto* eh = reinterpret_cast<const Elf32_Ehdr*>(file_.data());
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS32) return;
    const auto* sh = reinterpret_cast<const Elf32_Shdr*>(file_.data() + eh->e_shoff);
    // Section names are offsets into the string table section that e_shstrndx points to.
    const char* names = file_.data() + sh[eh->e_shstrndx].sh_offset;
    for (int i = 0; i < eh->e_shnum; ++i) {
      Section s{sh[i].sh_addr, sh[i].sh_size, sh[i].sh_type, {}};
      // A NOBITS section occupies no space in the file, so a copy from its offset would pick up
      // bytes that belong to something else.
      if (s.type != SHT_NOBITS) s.bytes = file_.substr(sh[i].sh_offset, sh[i].sh_size);
      sections_[names + sh[i].sh_name] = s;
    }
    // "address [size] kind name", or "U name" for an undefined symbol
    std::istringstream nm(run(std::string(TEMPNODE_ARM_NM) + " -S " + kImage));
    // A line "20000400 00000800 B pulStack" gives address 0x20000400, size 2048 and kind 'B'. With
    // three fields there is no size and 0 is stored. Two-field lines other than "U name" are
    // skipped.
    for (std::string line; std::getline(nm, line);) {
      std::istringstream fields(line);
      std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
      if (f.size() == 2 && f[0] == "U") {
        undefined_.insert(f[1]);
      } else if (f.size() == 3 || f.size() == 4) {
        const auto hex = [](const std::string& text) {
          return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
        };
        symbols_[f.back()] = {hex(f[0]), f.size() == 4 ? hex(f[1]) : 0u, f[f.size() - 2][0]};
      }
    }
  }

  bool loaded() const { return !sections_.empty(); }
  const Section* section(const std::string& name) const {
    auto it = sections_.find(name);
    return it == sections_.end() ? nullptr : &it->second;
  }
  // 0 also stands for an unknown symbol.
  std::uint32_t address(const std::string& symbol) const {
    auto it = symbols_.find(symbol);
    return it == symbols_.end() ? 0 : it->second.address;
  }
  std::uint32_t size(const std::string& symbol) const {
    auto it = symbols_.find(symbol);
    return it == symbols_.end() ? 0 : it->second.size;
  }
  bool defines(const std::string& symbol) const { return symbols_.count(symbol) != 0; }
  char kind(const std::string& symbol) const {
    auto it = symbols_.find(symbol);
    return it == symbols_.end() ? '?' : it->second.kind;
  }
  // Every other symbol at the address of `symbol`, with its kind.
  std::map<std::string, char> aliases_of(const std::string& symbol) const {
    std::map<std::string, char> out;
    for (const auto& [name, s] : symbols_) {
      // Compares addresses only, so it finds aliases whatever their kind. The symbol itself is
      // left out.
      if (name != symbol && s.address == address(symbol)) out[name] = s.kind;
    }
    return out;
  }
  const std::set<std::string>& undefined() const { return undefined_; }
  // Leftover bytes after the last whole word are dropped; an absent or NOBITS section gives an
  // empty vector.
  std::vector<std::uint32_t> words(const std::string& name) const {
    std::vector<std::uint32_t> out;
    if (const Section* s = section(name)) {
      out.resize(s->bytes.size() / 4);
      std::memcpy(out.data(), s->bytes.data(), out.size() * 4);
    }
    return out;
  }
  std::vector<const Section*> loaded_contents() const {
    std::vector<const Section*> out;
    for (const auto& [name, s] : sections_) {
      // Sections that are not loaded, such as debug information, have address 0, and NOBITS
      // sections have no bytes to search.
      if (s.address != 0 && !s.bytes.empty()) out.push_back(&s);
    }
    return out;
  }

 private:
  struct Symbol {
    std::uint32_t address;
    std::uint32_t size;
    char kind;  // as nm prints it: T, W, B, ...
  };
  std::string file_;
  std::map<std::string, Section> sections_;
  std::map<std::string, Symbol> symbols_;
  std::set<std::string> undefined_;
};

class ImageElf : public ::testing::Test {
 protected:
  // The image is read and nm is run once for the whole suite; the tests only get const access to
  // the shared result.
  static void SetUpTestSuite() { image_ = new Image(); }
  static void TearDownTestSuite() { delete image_; }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the image
    // without checking it again.
    ASSERT_TRUE(image_->loaded()) << "no image at " << kImage << ": build it with `make firmware`";
  }
  static const Image& image() { return *image_; }

 private:
  static Image* image_;
};
Image* ImageElf::image_ = nullptr;

constexpr std::uint32_t kFlash = 0x08000000;
constexpr std::uint32_t kRam = 0x20000000;
constexpr std::uint32_t kRamSize = 128 * 1024;

TEST_F(ImageElf, VectorTableBindsTheFirmwareHandlersAndNothingElse) {
  const Section* table = image().section(".isr_vector");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->address, kFlash);
  EXPECT_EQ(image().address("g_pfnVectors"), kFlash);
  const std::vector<std::uint32_t> words = image().words(".isr_vector");
  // 16 system words and 82 interrupts. The check is fatal because the code below indexes the
  // table.
  ASSERT_EQ(words.size(), 98u);

  // The stack grows downwards and a push decrements first, so the initial pointer is one past the
  // last byte of the array.
  EXPECT_EQ(words[0], image().address("pulStack") + 2048) << "initial stack pointer: the end of pulStack";
  EXPECT_EQ(words[0] % 8, 0u);
  // Bit 0 of a vector marks Thumb code. The symbol addresses from nm come without it, hence the `|
  // 1` here and below.
  EXPECT_EQ(words[1], image().address("Reset_Handler") | 1);
  EXPECT_EQ(image().address("Reset_Handler"), image().address("Default_Reset_Handler"));
  EXPECT_EQ(image().kind("Reset_Handler"), 'W') << "a weak alias";
  // The 9 system and 82 interrupt handler names, less the five the firmware defines, are weak aliases.
  const std::map<std::string, char> defaults = image().aliases_of("Default_Handler");
  EXPECT_EQ(defaults.size(), 9u + 82u - 5u);
  for (const auto& [name, kind] : defaults) EXPECT_EQ(kind, 'W') << name;

  // Keyed by word in the table, 16 plus the interrupt number: USART3 is interrupt 39 and sits in
  // word 55.
  const std::map<unsigned, std::string> bound = {{16 + 37, "USART1_IRQHandler"},
                                                 {16 + 38, "USART2_IRQHandler"},
                                                 {16 + 39, "USART3_IRQHandler"},
                                                 {16 + 55, "TIM7_IRQHandler"},
                                                 {16 + 71, "USART6_IRQHandler"}};
  const std::set<unsigned> reserved = {7, 8, 9, 10, 13};
  const std::uint32_t fallback = image().address("Default_Handler") | 1;
  // Without a Default_Handler symbol the address would be 0 and the fallback 1, and the
  // comparisons below would mean nothing.
  ASSERT_NE(fallback, 1u);
  for (unsigned word = 2; word < words.size(); ++word) {
    if (reserved.count(word) != 0) {
      EXPECT_EQ(words[word], 0u) << "reserved word " << word;
    } else if (auto it = bound.find(word); it != bound.end()) {
      const std::uint32_t handler = image().address(it->second);
      // If the firmware's handler were not linked in, the weak alias would take its name and the
      // next check would still pass, with the default handler in the table.
      EXPECT_NE(handler, image().address("Default_Handler")) << it->second << " is the firmware's own";
      EXPECT_EQ(words[word], handler | 1) << "word " << word << " " << it->second;
    } else {
      EXPECT_EQ(words[word], fallback) << "word " << word;
    }
  }
}

TEST_F(ImageElf, MemoryLayoutAndStartUpSymbols) {
  for (const char* symbol :
       {"_sidata", "_sdata", "_edata", "_sbss", "_ebss", "pulStack", "main", "SystemInit"}) {
    EXPECT_TRUE(image().defines(symbol)) << symbol;
  }
  EXPECT_EQ(image().address("_sdata"), kRam);
  // Equality is allowed throughout, since .data or .bss may be empty. The order is .data, .bss,
  // then the stack.
  EXPECT_LE(image().address("_sdata"), image().address("_edata"));
  EXPECT_LE(image().address("_edata"), image().address("_sbss"));
  EXPECT_LE(image().address("_sbss"), image().address("_ebss"));
  EXPECT_LE(image().address("_ebss"), image().address("pulStack"));
  EXPECT_EQ(image().size("pulStack"), 2048u);
  // The end of the stack may equal the end of RAM, because the initial pointer is one past the
  // last byte.
  EXPECT_LE(image().address("pulStack") + 2048, kRam + kRamSize);
  const std::uint32_t sidata = image().address("_sidata");
  const Section* text = image().section(".text");
  ASSERT_NE(text, nullptr);
  EXPECT_GE(sidata, text->address + text->size) << "initial values of .data follow the code in flash";
  EXPECT_LT(sidata, kRam);
  const Section* stack = image().section(".stack");
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->address, image().address("pulStack")) << "pulStack has a section of its own";
  EXPECT_EQ(stack->size, 2048u);
}

TEST_F(ImageElf, RunsNoStaticConstructors) {
  // Each constructor or destructor would leave a pointer in one of these. An empty section is as
  // good as none.
  for (const char* name : {".init_array", ".preinit_array", ".fini_array", ".ctors", ".dtors"}) {
    const Section* s = image().section(name);
    EXPECT_TRUE(s == nullptr || s->size == 0) << name << " holds " << s->size << " bytes";
  }
}

TEST_F(ImageElf, HasNoFloatingPointInstructionAndNeverTouchesCpacr) {
  const std::string disassembly = run(std::string(TEMPNODE_ARM_OBJDUMP) + " -d --no-show-raw-insn " + kImage);
  ASSERT_FALSE(disassembly.empty());
  std::istringstream lines(disassembly);
  // "address:<tab>mnemonic<tab>operands"; floating-point instructions are the v... mnemonics and the
  // coprocessor accesses to p10 and p11.
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(":\t");
    // Keeps instruction lines only: everything before the colon must be spaces and hex digits, as
    // in " 8000188:" followed by a tab.
    if (colon == std::string::npos || line.find_first_not_of(" 0123456789abcdef") != colon) continue;
    std::istringstream fields(line.substr(colon + 2));
    std::string mnemonic, operands;
    fields >> mnemonic;
    std::getline(fields, operands);
    EXPECT_NE(mnemonic[0], 'v') << line;
    EXPECT_EQ(operands.find("p10"), std::string::npos) << line;
    EXPECT_EQ(operands.find("p11"), std::string::npos) << line;
    // 0xed88 is the low half of the CPACR address, as a movw would load it. A literal holding the
    // full address prints as 0xe000ed88, which this does not match; the scan below covers that.
    EXPECT_EQ(line.find("0xed88"), std::string::npos) << "CPACR offset built by an instruction: " << line;
  }
  constexpr std::uint32_t kCpacr = 0xE000ED88;
  for (const Section* s : image().loaded_contents()) {
    // Steps by 2 because Thumb code is aligned to half-words, so the address is found at any even
    // offset. Adding 4 on the left avoids the wrap that `size() - 4` would have in a section
    // shorter than that.
    for (std::size_t at = 0; at + 4 <= s->bytes.size(); at += 2) {
      std::uint32_t word;
      std::memcpy(&word, s->bytes.data() + at, 4);
      EXPECT_NE(word, kCpacr) << "CPACR address at " << std::hex << s->address + at;
    }
  }
}

TEST_F(ImageElf, OnlyStrlenComesFromTheCLibrary) {
  const std::string map_path = kImage.substr(0, kImage.rfind('.')) + ".map";
  const std::string map = read_file(map_path);
  ASSERT_FALSE(map.empty()) << "no map file at " << map_path;
  // Archive members appear as ".../libNAME.a(member.o)".
  std::set<std::string> from_c_library;
  // For "/libc.a(lib_a-strlen.o)" `at` is the dot, the text after "/lib" gives "c" and the text up
  // to the bracket gives "lib_a-strlen.o". Repeated mentions of a member collapse in the set.
  for (std::size_t at = 0; (at = map.find(".a(", at)) != std::string::npos; at += 3) {
    const std::size_t name_start = map.rfind("/lib", at) + 4;
    const std::string library = map.substr(name_start, at - name_start);
    const std::string member = map.substr(at + 3, map.find(')', at) - at - 3);
    EXPECT_TRUE(library == "c" || library == "gcc") << "linked from lib" << library << ".a: " << member;
    if (library == "c") from_c_library.insert(member);
  }
  EXPECT_EQ(from_c_library, std::set<std::string>{"lib_a-strlen.o"});
  // As strlen.o is the only member taken from libc, the printf family found here must be the
  // firmware's own.
  for (const char* own : {"sprintf", "vsprintf", "vsnprintf", "strlen"})
    EXPECT_TRUE(image().defines(own)) << own;
  EXPECT_TRUE(image().undefined().empty());
  // Heap, exception and unwinding support, and also memcpy and memset, which GCC may call for
  // plain copies and initialisers even when the source never names them. The C++ names are mangled
  // because nm runs without demangling.
  for (const char* absent : {"malloc", "free", "_sbrk", "memcpy", "memset", "_Znwj", "__cxa_pure_virtual",
                             "__gxx_personality_v0", "__aeabi_unwind_cpp_pr0", "abort"}) {
    EXPECT_FALSE(image().defines(absent)) << absent;
  }
}

}  // namespace
