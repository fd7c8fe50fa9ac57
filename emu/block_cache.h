// What the time model and the idle-loop skip know of each translated block, worked out once per address
// in flash (again only if the emulator translates it anew with another size), for code elsewhere each
// time it runs.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "emu/execution_observer.h"
#include "emu/isa/cycle_model.h"
#include "emu/memory.h"

namespace emu {

struct CachedBlock {
  std::uint32_t size = 0;
  bool repeats_unchanged = false;
  // Most blocks read flash only for one instruction line: its address, else kNoAddress.
  std::uint32_t only_line = kNoAddress;
  bool observed = false;  // its runs go to the run's observer
  BlockTiming timing;
};

class BlockCache {
 public:
  BlockCache(const Memory& memory, const TimingAssumptions& timing, ExecutionObserver* observer)
      : memory_(memory), timing_(timing), observer_(observer), flash_slots_(kFlashSize / 2, nullptr) {}

  // The block of `size` bytes the emulator has translated at `address`.
  const CachedBlock& at(std::uint32_t address, std::uint32_t size);
  // Blocks that begin in [address, address + length) of flash are analysed anew when next run.
  void forget(std::uint32_t address, std::uint32_t length);

 private:
  const Memory& memory_;
  const TimingAssumptions timing_;
  ExecutionObserver* const observer_;
  std::vector<CachedBlock*> flash_slots_;  // per flash halfword: its block in blocks_, or null
  std::deque<CachedBlock> blocks_;
  CachedBlock other_;  // the last block run outside flash
};

}  // namespace emu
