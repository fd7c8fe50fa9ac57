// Runs every file of the corpus folders given through a fuzz target once (without libFuzzer).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Supplies the main that libFuzzer would otherwise bring: it walks each folder argument
// recursively and hands each regular file's bytes, read whole, to the target linked in.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  unsigned files = 0;
  for (int i = 1; i < argc; ++i) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i])) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>());
      // An empty file still counts as an input; the target then gets size 0 and a pointer that may
      // be null.
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++files;
    }
  }
  std::printf("%u inputs\n", files);
  // No arguments or empty folders give exit status 1, so a replay that ran nothing does not pass.
  return files > 0 ? 0 : 1;
}
