// libFuzzer target: the temperature-profile reader on any bytes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "board/script/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream csv(std::string(reinterpret_cast<const char*>(data), size));
  try {
    board::parse_temperature_profile(csv);
  } catch (const board::ScenarioError&) {
  }
  return 0;
}
