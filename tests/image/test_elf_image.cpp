// The ELF loader on the probe fixture and on damaged files.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emu/elf_image.h"
#include "tests/image/support.h"

namespace {

const std::string kProbe = image_test::fixture("idle");

// Reads in binary so that no byte is translated. A path that cannot be opened gives an empty
// vector rather than an error, which the size check in the damage test turns into a failure.
std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ElfImage, LoadsSegmentsAtTheirLoadAddressesAndFindsSymbols) {
  emu::ElfImage image = emu::ElfImage::load(kProbe);
  ASSERT_EQ(image.segments().size(), 1u);
  EXPECT_EQ(image.segments()[0].address, 0x08000000u);
  EXPECT_EQ(image.word_at(0x08000000), 0x20001000u);  // initial SP
  auto reset = image.symbol("reset");
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->function);
  EXPECT_EQ(image.word_at(0x08000004), reset->address | 1);  // function addresses lose the Thumb bit
  // An address two bytes into the function must still resolve to it. Without a match, the empty
  // Symbol's name fails the comparison instead of an exception ending the test.
  EXPECT_EQ(image.symbol_at(reset->address + 2).value_or(emu::Symbol{}).name, "reset");
  EXPECT_FALSE(image.symbol("no_such_symbol"));
  EXPECT_FALSE(image.word_at(0x20000000));
}

TEST(ElfImage, RefusesFilesThatAreNotArmExecutables) {
  const std::vector<std::uint8_t> good = file_bytes(kProbe);
  ASSERT_GT(good.size(), sizeof(Elf32_Ehdr));
  Elf32_Ehdr header;
  std::memcpy(&header, good.data(), sizeof header);

  struct Damage {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  // Each damage works on its own copy of the good file, so no change carries over into the next
  // case.
  auto with = [&](auto change) {
    std::vector<std::uint8_t> bytes = good;
    change(bytes);
    return bytes;
  };
  auto patch_header = [&](auto change) {
    return with([&](std::vector<std::uint8_t>& bytes) {
      Elf32_Ehdr h = header;
      change(h);
      std::memcpy(bytes.data(), &h, sizeof h);
    });
  };
  // The first two are shorter than the 52-byte ELF header, and "text" shows that the length is
  // judged before the magic bytes. An e_phoff equal to the file's size puts the first program
  // header just past the last byte.
  const Damage damages[] = {
      {"empty", {}, "beyond the end"},
      {"text", {'h', 'e', 'l', 'l', 'o'}, "beyond the end"},
      {"not ELF", with([](auto& b) { b[0] = 'X'; }), "not an ELF file"},
      {"64-bit", with([](auto& b) { b[EI_CLASS] = ELFCLASS64; }), "32-bit"},
      {"x86", patch_header([](Elf32_Ehdr& h) { h.e_machine = EM_386; }), "not an ARM image"},
      {"object file", patch_header([](Elf32_Ehdr& h) { h.e_type = ET_REL; }), "not an executable"},
      {"headers past the end", patch_header([&](Elf32_Ehdr& h) { h.e_phoff = good.size(); }),
       "beyond the end"},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + 0x200), "beyond the end"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    try {
      emu::ElfImage::parse(d.bytes, "image.elf");
      ADD_FAILURE() << "accepted";
    } catch (const emu::ImageError& e) {
      EXPECT_NE(std::string(e.what()).find(d.message), std::string::npos) << e.what();
      // rfind limited to position 0 is a prefix test: the message has to open with the quoted name
      // that was handed to parse.
      EXPECT_EQ(std::string(e.what()).rfind("\"image.elf\": ", 0), 0u) << e.what();
    }
  }
  EXPECT_THROW(emu::ElfImage::load("/nonexistent/image.elf"), emu::ImageError);
}

}  // namespace
