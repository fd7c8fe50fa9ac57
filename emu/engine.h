// The CPU emulator (Unicorn) as the rest of the core uses it: a Cortex-M4 with flash and RAM mapped,
// device spaces and hooks calling member functions, registers by name, and translated code dropped when
// it must be translated again. Set-up that can fail on the host (opening, mapping) throws
// std::runtime_error; every other call fails only on arguments wrong in this code, often inside a
// callback where nothing may be thrown through the emulator's C code, and aborts.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "emu/core.h"
#include "emu/memory.h"
#include "emu/ram_stores.h"
#include "emu/registers.h"

namespace emu {

// Unicorn's id of each register, in the order of Register: the one table.
inline constexpr std::array<int, static_cast<std::size_t>(Register::ItState) + 1> kUnicornRegisters = {
    UC_ARM_REG_R0,      UC_ARM_REG_R1,        UC_ARM_REG_R2,      UC_ARM_REG_R3,          UC_ARM_REG_R4,
    UC_ARM_REG_R5,      UC_ARM_REG_R6,        UC_ARM_REG_R7,      UC_ARM_REG_R8,          UC_ARM_REG_R9,
    UC_ARM_REG_R10,     UC_ARM_REG_R11,       UC_ARM_REG_R12,     UC_ARM_REG_SP,          UC_ARM_REG_LR,
    UC_ARM_REG_PC,      UC_ARM_REG_XPSR,      UC_ARM_REG_MSP,     UC_ARM_REG_PSP,         UC_ARM_REG_PRIMASK,
    UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL, UC_ARM_REG_APSR_NZCVQG, UC_ARM_REG_ITSTATE};
constexpr int unicorn_register(Register r) { return kUnicornRegisters[static_cast<std::size_t>(r)]; }

// Registers read or written in one call, as exception entry and return do: values()[k] is registers[k].
template <std::size_t N>
class RegisterSet {
 public:
  explicit RegisterSet(const std::array<Register, N>& registers) {
    for (std::size_t k = 0; k < N; ++k) {
      ids_[k] = unicorn_register(registers[k]);
      pointers_[k] = &values_[k];
    }
  }
  RegisterSet(const RegisterSet&) = delete;
  RegisterSet& operator=(const RegisterSet&) = delete;
  std::uint32_t& operator[](std::size_t k) { return values_[k]; }

 private:
  friend class Engine;
  std::array<int, N> ids_{};
  std::array<std::uint32_t, N> values_{};
  std::array<void*, N> pointers_{};
};

// What an access outside the memory map was.
enum class BadAccess { Load, Store, StoreToFlash, Fetch };

class Engine {
 public:
  using Hook = uc_hook;

  // A Cortex-M4 in Thumb state with `memory`'s flash at its address and its boot alias (read and
  // execute) and its RAM mapped; `memory` must outlive the engine.
  explicit Engine(Memory& memory);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Loads and stores in [base, base + size) call (target.*Read)(address, size) and
  // (target.*Write)(address, value, size).
  template <auto Read, auto Write, class T>
  void map_device(std::uint32_t base, std::uint32_t size, T& target, const char* what);
  // (target.*Method)(address, size) as each translated block starts.
  template <auto Method, class T>
  void hook_blocks(T& target);
  // (target.*Method)(intno) for each exception the CPU model raises.
  template <auto Method, class T>
  void hook_cpu_exceptions(T& target);
  // (target.*Method)(BadAccess, address, size) for each access outside the memory map.
  template <auto Method, class T>
  void hook_bad_accesses(T& target);
  // (target.*Method)(address) before each instruction in [first, last], or every one when first > last.
  template <auto Method, class T>
  Hook hook_code(T& target, std::uint32_t first, std::uint32_t last, const char* what);
  // (target.*Method)(write, address, size) for each load or store of `access` starting in [first, last].
  template <auto Method, class T>
  Hook hook_data(T& target, Access access, std::uint32_t first, std::uint32_t last);
  void remove(Hook hook, const char* what);

  // Runs Thumb code from `address` until stop() or an error, which it returns.
  uc_err start(std::uint32_t address);
  void stop();

  // Stores to SRAM in [first, end) on the engine's fast path, while no code runs from SRAM
  // (emu/ram_stores.h): kept so as the TLB takes pages in anew (sweep, and at every start).
  void speed_up_ram_stores(std::uint32_t first, std::uint32_t end) { ram_stores_.emplace(uc(), first, end); }
  void sweep_ram_stores() {
    if (ram_stores_) ram_stores_->sweep();
  }
  // A block is about to run from `address`.
  void running_from(std::uint32_t address) {
    if (ram_stores_ && address - kRamBase < kRamSize) ram_stores_->code_in_ram();
  }

  std::uint32_t read(Register r) {
    std::uint32_t value = 0;
    abort_on_error(uc_reg_read(uc(), unicorn_register(r), &value), "read a register");
    return value;
  }
  void write(Register r, std::uint32_t value) {
    abort_on_error(uc_reg_write(uc(), unicorn_register(r), &value), "write a register");
  }
  template <std::size_t N>
  void read(RegisterSet<N>& set, const char* what) {
    abort_on_error(uc_reg_read_batch(uc(), set.ids_.data(), set.pointers_.data(), N), what);
  }
  // The first `count` registers of `set`.
  template <std::size_t N>
  void write(RegisterSet<N>& set, std::size_t count, const char* what) {
    abort_on_error(uc_reg_write_batch(uc(), set.ids_.data(), set.pointers_.data(), static_cast<int>(count)),
                   what);
  }

  // Translated code that holds any of [address, address + length) is translated again when next run
  // (a block that begins before it too: a hook on an instruction inside a block needs the block).
  void retranslate(std::uint32_t address, std::uint32_t length, const char* what);

  static void throw_on_error(uc_err error, const char* what);
  static void abort_on_error(uc_err error, const char* what);

 private:
  struct Closer {
    void operator()(uc_engine* engine) const { uc_close(engine); }
  };
  struct Device {
    void* target;
    std::uint32_t base;
  };
  uc_engine* uc() const { return engine_.get(); }
  Hook add_hook(int type, void* callback, void* target, std::uint64_t first, std::uint64_t last,
                const char* what);
  static BadAccess bad_access(uc_mem_type type);

  std::unique_ptr<uc_engine, Closer> engine_;
  std::deque<Device> devices_;  // the MMIO callbacks' user data, which must stay where it is
  std::optional<RamStores> ram_stores_;
};

template <auto Read, auto Write, class T>
void Engine::map_device(std::uint32_t base, std::uint32_t size, T& target, const char* what) {
  Device* device = &devices_.emplace_back(Device{&target, base});
  uc_cb_mmio_read_t read = [](uc_engine*, std::uint64_t offset, unsigned bytes, void* user) -> std::uint64_t {
    auto* d = static_cast<Device*>(user);
    return (static_cast<T*>(d->target)->*Read)(d->base + static_cast<std::uint32_t>(offset), bytes);
  };
  uc_cb_mmio_write_t write = [](uc_engine*, std::uint64_t offset, unsigned bytes, std::uint64_t value,
                                void* user) {
    auto* d = static_cast<Device*>(user);
    (static_cast<T*>(d->target)->*Write)(d->base + static_cast<std::uint32_t>(offset),
                                         static_cast<std::uint32_t>(value), bytes);
  };
  throw_on_error(uc_mmio_map(uc(), base, size, read, device, write, device), what);
}

template <auto Method, class T>
void Engine::hook_blocks(T& target) {
  uc_cb_hookcode_t call = [](uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
    (static_cast<T*>(user)->*Method)(static_cast<std::uint32_t>(address), size);
  };
  add_hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(call), &target, 1, 0, "hook blocks");
}

template <auto Method, class T>
void Engine::hook_cpu_exceptions(T& target) {
  uc_cb_hookintr_t call = [](uc_engine*, std::uint32_t intno, void* user) {
    (static_cast<T*>(user)->*Method)(intno);
  };
  add_hook(UC_HOOK_INTR, reinterpret_cast<void*>(call), &target, 1, 0, "hook exceptions");
}

template <auto Method, class T>
void Engine::hook_bad_accesses(T& target) {
  uc_cb_eventmem_t call = [](uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                             void* user) {
    return (static_cast<T*>(user)->*Method)(bad_access(type), static_cast<std::uint32_t>(address), size);
  };
  add_hook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(call), &target, 1, 0, "hook invalid accesses");
}

template <auto Method, class T>
Engine::Hook Engine::hook_code(T& target, std::uint32_t first, std::uint32_t last, const char* what) {
  uc_cb_hookcode_t call = [](uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
    (static_cast<T*>(user)->*Method)(static_cast<std::uint32_t>(address));
  };
  return add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(call), &target, first, last, what);
}

template <auto Method, class T>
Engine::Hook Engine::hook_data(T& target, Access access, std::uint32_t first, std::uint32_t last) {
  uc_cb_hookmem_t call = [](uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                            void* user) {
    (static_cast<T*>(user)->*Method)(type == UC_MEM_WRITE, static_cast<std::uint32_t>(address),
                                     static_cast<unsigned>(size));
  };
  const int types = access == Access::Write  ? UC_HOOK_MEM_WRITE
                    : access == Access::Read ? UC_HOOK_MEM_READ
                                             : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
  return add_hook(types, reinterpret_cast<void*>(call), &target, first, last, "watch memory");
}

}  // namespace emu
