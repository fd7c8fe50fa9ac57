// Host backing of the firmware's register layer: a register is a small wrapper whose reads and writes
// go to the simulated board at the register's bus address, and a word shared with interrupt handlers
// is a wrapper whose accesses let virtual time pass, so that due interrupts run.
#pragma once

#include <cstdint>
#include <type_traits>

#include "board/memory_map.h"

namespace host {

// Stand-in memory for the peripheral space and the system control space (board/memory_map.h). Register
// blocks are placed here; only their addresses are ever used. The peripheral stand-in covers the APB
// and AHB1 blocks (0x40000000-0x4007FFFF).
using board::memory_map::kPeripheralBase;
using board::memory_map::kSystemBase;
using board::memory_map::kSystemSize;
inline constexpr std::uint32_t kPeripheralShadowSize = 0x00080000;
alignas(8) extern unsigned char peripheral_shadow[kPeripheralShadowSize];
alignas(8) extern unsigned char system_shadow[kSystemSize];

constexpr unsigned char* shadow_of(std::uint32_t bus_address) {
  return bus_address >= kSystemBase ? system_shadow + (bus_address - kSystemBase)
                                    : peripheral_shadow + (bus_address - kPeripheralBase);
}
std::uint32_t bus_address_of(const void* shadow);

// A register access by the firmware: costs virtual time, may let interrupts run, reaches the board.
std::uint32_t bus_read(std::uint32_t address, unsigned size);
void bus_write(std::uint32_t address, std::uint32_t value, unsigned size);
// An access to a word shared with interrupt handlers.
void shared_read();
void shared_write();
// A poll: the word compared with `bound`, as the firmware's waits do; then whether it found the word
// below the bound (the wait goes on).
void shared_poll(const void* word, std::uint64_t bound);
void shared_polled(bool below);

template <typename T>
class Register {
  static_assert(std::is_integral_v<T> && sizeof(T) <= 4);

 public:
  Register(const Register&) = delete;
  Register& operator=(const Register&) = delete;

  operator T() const { return static_cast<T>(bus_read(bus_address_of(this), sizeof(T))); }
  Register& operator=(T value) {
    bus_write(bus_address_of(this), value, sizeof(T));
    return *this;
  }
  Register& operator|=(T bits) { return *this = static_cast<T>(*this | bits); }
  Register& operator&=(T bits) { return *this = static_cast<T>(*this & bits); }
  Register& operator^=(T bits) { return *this = static_cast<T>(*this ^ bits); }

 private:
  T placeholder_;  // keeps the block's layout; never read
};

template <typename T>
class Shared {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  constexpr Shared(T initial = T{}) : value_(initial) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  operator T() const {
    shared_read();
    return value_;
  }
  // The comparison a wait polls with (`while (word < bound) {}`): the native run may pass at once the
  // polls that would find the word unchanged.
  friend bool operator<(const Shared& word, T bound) {
    shared_poll(&word, static_cast<std::uint64_t>(bound));
    const bool below = word.value_ < bound;
    shared_polled(below);
    return below;
  }
  Shared& operator=(T value) {
    shared_write();
    value_ = value;
    return *this;
  }
  T operator++(int) { return exchange(static_cast<T>(*this + 1)); }
  T operator--(int) { return exchange(static_cast<T>(*this - 1)); }
  Shared& operator++() { return *this = static_cast<T>(*this + 1); }
  Shared& operator--() { return *this = static_cast<T>(*this - 1); }
  Shared& operator+=(T v) { return *this = static_cast<T>(*this + v); }

 private:
  T exchange(T next) {
    T before = value_;
    *this = next;
    return before;
  }
  T value_;
};

}  // namespace host
