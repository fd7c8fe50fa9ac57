/*
 * Answers reads and writes of the debug registers, with a cycle counter that is worked out on
 * demand rather than ticked: a stored base plus the cycles the board has run since. A write to the
 * control registers or the count folds the elapsed cycles into that base before it merges the new
 * bits.
 */
#include "board/chip/debug_unit.h"

#include "board/chip/identity.h"

namespace board {

namespace {

constexpr std::uint32_t kTrcena = 1u << 24;
constexpr std::uint32_t kCyccntena = 1;
constexpr std::uint32_t kDemcrWritable = 0x010F07F1;  // VC_*, MON_*, TRCENA
constexpr std::uint32_t kNumcomp = 4u << 28;          // the M4's four comparators, read-only
constexpr std::uint32_t kCtrlWritable = 0x017F1FFF;

}  // namespace

bool DebugUnit::counting() const { return (demcr_ & kTrcena) != 0 && (ctrl_ & kCyccntena) != 0; }

std::uint32_t DebugUnit::cycle_count() const {
  // Cutting the difference to 32 bits makes the count wrap like the register: a base of 0xFFFFFFF0
  // and 0x20 cycles read 0x10.
  return counting() ? count_ + static_cast<std::uint32_t>(cycles_ - counted_from_) : count_;
}

void DebugUnit::settle() {
  count_ = cycle_count();
  counted_from_ = cycles_;
}

std::optional<std::uint32_t> DebugUnit::read(std::uint32_t offset) {
  switch (offset) {
    case kDemcr: return demcr_;
    case kDwtCtrl: return kNumcomp | ctrl_;
    case kDwtCyccnt: return cycle_count();
    case kIdcode: return identity::kIdcode;
    default: return std::nullopt;
  }
}

bool DebugUnit::write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  switch (offset) {
    case kDemcr:
      // The gate bits must still be the old ones here; merged first, a write setting TRCENA could
      // count cycles run while stopped.
      settle();
      demcr_ = merge(demcr_, value, lanes, kDemcrWritable);
      return true;
    case kDwtCtrl:
      settle();
      ctrl_ = merge(ctrl_, value, lanes, kCtrlWritable);
      return true;
    case kDwtCyccnt:
      settle();
      count_ = merge(count_, value, lanes);
      return true;
    case kIdcode: return true;  // read-only
    default: return false;
  }
}

void DebugUnit::power_on_reset() {
  demcr_ = ctrl_ = count_ = 0;
  counted_from_ = cycles_;
}

}  // namespace board
