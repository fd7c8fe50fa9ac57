// The core's debug registers a program uses to time code, and the MCU's identity code: DEMCR (its
// TRCENA bit gates the trace units), the DWT's CTRL and CYCCNT, and DBGMCU_IDCODE. CYCCNT counts the
// core's cycles, as the board is run through them, while TRCENA and CTRL's CYCCNTENA are both set.
// Offsets are the registers' addresses.
#pragma once

#include <cstdint>

#include "board/chip/register_block.h"
#include "board/memory_map.h"

namespace board {

class DebugUnit : public RegisterBlock {
 public:
  static constexpr std::uint32_t kDemcr = memory_map::kDemcr.base, kDwtCtrl = memory_map::kDwt.base,
                                 kDwtCyccnt = memory_map::kDwt.base + 4, kIdcode = memory_map::kDbgmcu.base;

  // `cycles`: the core cycles the board has been run through so far.
  explicit DebugUnit(const std::uint64_t& cycles) : cycles_(cycles) {}
  std::optional<std::uint32_t> read(std::uint32_t offset) override;
  bool write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) override;
  // A power-on reset clears the debug registers; a system reset (pin, software) leaves them, so that a
  // debugger's set-up outlives the reset it asked for.
  void power_on_reset();

 private:
  bool counting() const;
  std::uint32_t cycle_count() const;
  void settle();  // before anything that starts or stops the count

  const std::uint64_t& cycles_;
  std::uint32_t demcr_ = 0;
  std::uint32_t ctrl_ = 0;
  std::uint32_t count_ = 0;         // CYCCNT when the count last started, stopped or was written...
  std::uint64_t counted_from_ = 0;  // ... and the board's cycles then
};

}  // namespace board
