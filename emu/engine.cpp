/*
 * Wraps a Unicorn instance set up as a Cortex-M4 over the host buffers that Memory provides. These
 * are mapped, not copied, so the emulated core and the host see the same bytes, and the buffers
 * must outlive the engine. Errors during construction throw, failed hook and cache calls end the
 * process, and the outcome of a run is returned to the caller.
 */
#include "emu/engine.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace emu {

Engine::Engine(Memory& memory) {
  uc_engine* opened = nullptr;
  throw_on_error(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &opened), "open");
  engine_.reset(opened);
  throw_on_error(uc_ctl_set_cpu_model(uc(), UC_CPU_ARM_CORTEX_M4), "select the Cortex-M4");
  throw_on_error(uc_mem_map_ptr(uc(), kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, memory.flash()),
                 "map flash");
  // The same host buffer is mapped a second time, so both addresses show the same flash. Neither
  // mapping allows writes, so a store there faults.
  throw_on_error(uc_mem_map_ptr(uc(), kBootAlias, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, memory.flash()),
                 "map flash at its boot alias");
  throw_on_error(uc_mem_map_ptr(uc(), kRamBase, kRamSize, UC_PROT_ALL, memory.ram()), "map RAM");
  throw_on_error(uc_mem_map_ptr(uc(), kSystemMemoryBase, kSystemMemorySize, UC_PROT_READ, memory.system()),
                 "map the system memory page");
  throw_on_error(uc_ctl_exits_enable(uc()), "disable the end address");
}

Engine::Hook Engine::add_hook(int type, void* callback, void* target, std::uint64_t first, std::uint64_t last,
                              const char* what) {
  Hook hook;
  // A range with first above last, such as 1 to 0, covers all addresses.
  abort_on_error(uc_hook_add(uc(), &hook, type, callback, target, first, last), what);
  return hook;
}

void Engine::remove(Hook hook, const char* what) { abort_on_error(uc_hook_del(uc(), hook), what); }

uc_err Engine::start(std::uint32_t address) {
  sweep_ram_stores();
  // Bit 0 selects Thumb state. The zero end address is not a stopping point, since the constructor
  // enabled the exits list instead.
  return uc_emu_start(uc(), address | 1, 0, 0, 0);
}

void Engine::stop() { uc_emu_stop(uc()); }

// Drops the translated code in the range, so that it is translated afresh when next run, with the
// hooks then in place.
void Engine::retranslate(std::uint32_t address, std::uint32_t length, const char* what) {
  abort_on_error(uc_ctl_remove_cache(uc(), address, address + length), what);
}

BadAccess Engine::bad_access(uc_mem_type type) {
  switch (type) {
    case UC_MEM_READ_UNMAPPED: return BadAccess::Load;
    case UC_MEM_WRITE_PROT: return BadAccess::StoreToFlash;
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT: return BadAccess::Fetch;
    // Stores to unmapped addresses come here.
    default: return BadAccess::Store;
  }
}

void Engine::throw_on_error(uc_err error, const char* what) {
  if (error != UC_ERR_OK)
    throw std::runtime_error(std::string("emulator: ") + what + ": " + uc_strerror(error));
}

// Aborts instead of throwing, so callers can use a hook handle without testing for failure.
void Engine::abort_on_error(uc_err error, const char* what) {
  if (error == UC_ERR_OK) return;
  std::fprintf(stderr, "emulator: %s: %s\n", what, uc_strerror(error));
  std::abort();
}

}  // namespace emu
