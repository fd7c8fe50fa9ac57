#include "board_rig.h"

namespace board::testing {

namespace {
using Wide = unsigned __int128;
constexpr unsigned kHseStartupReads = 1280;
constexpr unsigned kReadCycles = 4;
}  // namespace

void Rig::run_for(Ticks duration) {
  const std::uint64_t hz = board.core_hz();
  const auto cycles =
      static_cast<std::uint64_t>((Wide{duration} * hz + kTicksPerSecond - 1) / kTicksPerSecond);
  board.run_cycles(cycles);
}

bool Rig::poll(std::uint32_t address, const std::function<bool(std::uint32_t)>& done, Ticks limit) {
  const Ticks end = board.now() + limit;
  while (!done(read(address))) {
    if (board.now() >= end) return false;
    board.run_cycles(1);
  }
  return true;
}

bool Rig::start_clocks() {
  using namespace rcc;
  set(kRcc + kCr, kHsion);
  write(kRcc + kCfgr, 0);
  clear(kRcc + kCr, kHseon | (1u << 19) | kPllon);
  write(kRcc + kPllcfgr, 0x24003010);
  clear(kRcc + kCr, kHsebyp);
  write(kRcc + kCir, 0);

  set(kRcc + kCr, kHseon);
  bool ready = false;
  for (unsigned reads = 0; !ready && reads < kHseStartupReads; ++reads) {
    board.run_cycles(kReadCycles);
    ready = bits_set(kRcc + kCr, kHserdy);
  }
  if (ready) {
    enable(kApb1enr, 1u << 28);
    set(kPwr, 1u << 14);
    set(kRcc + kCfgr, 0x8000 | 0x1400);
    write(kRcc + kPllcfgr, 0x07405408);
    set(kRcc + kCr, kPllon);
    poll(
        kRcc + kCr, [](std::uint32_t cr) { return (cr & kPllrdy) != 0; }, ms(10));
    write(kFlash, 0x605);
    clear(kRcc + kCfgr, 0x3);
    set(kRcc + kCfgr, 0x2);
    poll(
        kRcc + kCfgr, [](std::uint32_t cfgr) { return (cfgr & 0xC) == 0x8; }, ms(1));
  }
  write(kSystem + 0xD08, 0x08000000);
  return ready;
}

}  // namespace board::testing
