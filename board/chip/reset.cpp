/*
 * Merges overlapping resets into one hold of the core. `reset` resets the chip's models at once,
 * pushes the release time out and books a wake-up; `on_time` first brings the power back, then
 * ends the hold. The kind of restart stays pending until `core_restarted`, even after the hold is
 * over.
 */
#include "board/chip/reset.h"

#include <algorithm>

namespace board {

const char* reset_kind_name(ResetKind kind) {
  switch (kind) {
    case ResetKind::Pin: return "pin";
    case ResetKind::Software: return "software";
    case ResetKind::PowerOn: return "power-on";
  }
  return "?";
}

void ResetControl::reset(ResetKind kind, Ticks power_off) {
  const Ticks now = scheduler_.now();
  ++counts_[static_cast<std::size_t>(kind)];
  if (kind == ResetKind::PowerOn) {
    // Compared before adding, so that a very long time off saturates at kNever instead of
    // overflowing.
    const Ticks back = power_off >= kNever - now ? kNever : now + power_off;
    power_back_ = unpowered_ ? std::max(power_back_, back) : back;
    if (!unpowered_) power_(false);
    unpowered_ = true;
  }
  reset_chip_(kind);
  const Ticks from = unpowered_ ? power_back_ : now;
  const Ticks release = from >= kNever - kResetPulse ? kNever : from + kResetPulse;
  release_ = held_ ? std::max(release_, release) : release;
  held_ = true;
  // The enum's order decides: Software after a pending Pin gives Software, and a later Pin leaves
  // it so.
  pending_ = pending_ ? std::max(*pending_, kind) : kind;
  scheduler_.wake(*this, unpowered_ ? power_back_ : release_);
}

void ResetControl::on_time(Ticks now) {
  if (unpowered_ && now >= power_back_) {
    unpowered_ = false;
    power_(true);
  }
  if (!unpowered_ && now >= release_) {
    held_ = false;
    return;
  }
  scheduler_.wake(*this, unpowered_ ? power_back_ : release_);
}

}  // namespace board
