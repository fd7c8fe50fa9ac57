// Guest stores to SRAM on the emulator's fast path.
//
// The emulator library (2.0.1) marks every writable RAM page it puts in its TLB "not dirty", and its
// dirty tracking never clears the mark, so every store to SRAM leaves the generated code for the
// slow store path, which looks for translated code on the page to invalidate (allocating and freeing
// a page collection per store). As long as no code has been translated from SRAM there is nothing
// to invalidate there, and the mark can be cleared after each TLB fill: stores then stay on the fast
// path. The moment a block from SRAM is run the marks are restored for good (the TLB is flushed, and
// fills mark the pages again), so code in RAM is invalidated exactly as before.
//
// Clearing the mark reaches into the library's CPU state (its exported tlb_set_dirty and where the
// engine keeps its CPU), which is proven on 2.0.1 only: with any other version this does nothing.
#pragma once

#include <cstdint>

struct uc_struct;

namespace emu {

class RamStores {
 public:
  // The pages of [first, end) are the ones kept on the fast path (the image's RAM).
  RamStores(uc_struct* engine, std::uint32_t first, std::uint32_t end);

  bool active() const { return cpu_ != nullptr; }
  // Clears the marks of the pages as they stand in the TLB now (pages not in it are untouched).
  void sweep();
  // Code from SRAM is about to run: from now on the library's own handling.
  void code_in_ram();

 private:
  uc_struct* engine_;
  void* cpu_ = nullptr;  // the library's CPU state; null when off
  std::uint32_t first_, end_;
};

}  // namespace emu
