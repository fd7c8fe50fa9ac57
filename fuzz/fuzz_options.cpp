// libFuzzer target: the command line. The input is split at NUL bytes into arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/run_options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.emplace_back();
    } else {
      arguments.back() += static_cast<char>(data[i]);
    }
  }
  const apps::Program program{"tempnode-emu", true, "/image.elf"};
  try {
    apps::parse_run_options(program, arguments, false);
    apps::usage(program);
  } catch (const apps::UsageError&) {
  }
  return 0;
}
