// libFuzzer target: the scenario file parser on any bytes. Only its one kind of refusal may come out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apps/run_options.h"
#include "apps/scenario_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto kind = [](std::string_view name) -> std::optional<bool> {
    if (name == "conversion-scale" || name == "temp-profile") return true;
    if (name == "no-crystal" || name == "no-sensor") return false;
    return std::nullopt;
  };
  try {
    apps::parse_scenario(text, "fuzz.yaml", kind);
  } catch (const apps::UsageError&) {
  }
  return 0;
}
