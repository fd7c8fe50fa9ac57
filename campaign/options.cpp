#include "campaign/options.h"

#include <optional>
#include <stdexcept>

#include "apps/option_values.h"

namespace campaign {

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> std::string {
      const std::string prefix = std::string(name) + "=";
      if (arg.rfind(prefix, 0) != 0) return {};
      return arg.substr(prefix.size());
    };
    if (arg == "--reduced") {
      a.reduced = true;
    } else if (auto v = value("--jobs"); !v.empty()) {
      a.jobs = static_cast<unsigned>(std::stoul(v));
    } else if (auto v = value("--out"); !v.empty()) {
      a.out_dir = v;
    } else if (auto v = value("--image"); !v.empty()) {
      a.image = v;
    } else if (auto v = value("--emu-every"); !v.empty()) {
      a.emu_every = static_cast<unsigned>(std::stoul(v));
    } else if (const std::optional<bool> reference = apps::reference_engine(value("--engine"))) {
      a.reference = *reference;
    } else {
      throw std::runtime_error(
          "unknown argument " + arg +
          " (--jobs=N --reduced --out=DIR --image=ELF --emu-every=N --engine=fast|reference)");
    }
  }
  if (a.jobs == 0) a.jobs = 1;
  if (a.emu_every == 0) a.emu_every = 1;
  if (a.image.empty()) throw std::runtime_error("--image=ELF is needed: the emulated sample runs it");
  return a;
}

}  // namespace campaign
