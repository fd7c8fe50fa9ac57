#include "emu/ram_stores.h"

#include <unicorn/unicorn.h>

namespace emu {

namespace {

#if UC_API_MAJOR == 2 && UC_API_MINOR == 0 && UC_API_PATCH == 1
#define TEMPNODE_RAM_STORES 1
// Where 2.0.1 keeps the engine's CPU state (uc_struct::cpu), read off its uc_emu_stop.
constexpr unsigned kCpuOffset = 0x180;
// The library's page size for the M-profile model is 1 KB; a smaller step only repeats a page.
constexpr std::uint32_t kPageStep = 1024;
constexpr unsigned kProvenVersion = 0x020001ff;  // uc_version() of 2.0.1
#endif

}  // namespace

}  // namespace emu

#ifdef TEMPNODE_RAM_STORES
extern "C" void tlb_set_dirty_arm(void* cpu, std::uint32_t address);
#endif

namespace emu {

RamStores::RamStores(uc_struct* engine, std::uint32_t first, std::uint32_t end)
    : engine_(engine), first_(first), end_(end) {
#ifdef TEMPNODE_RAM_STORES
  if (uc_version(nullptr, nullptr) != kProvenVersion) return;
  cpu_ = *reinterpret_cast<void**>(reinterpret_cast<char*>(engine) + kCpuOffset);
#endif
}

void RamStores::sweep() {
#ifdef TEMPNODE_RAM_STORES
  if (cpu_ == nullptr) return;
  for (std::uint32_t page = first_; page < end_; page += kPageStep) tlb_set_dirty_arm(cpu_, page);
#endif
}

void RamStores::code_in_ram() {
  if (cpu_ == nullptr) return;
  cpu_ = nullptr;
  uc_ctl_flush_tlb(engine_);
}

}  // namespace emu
