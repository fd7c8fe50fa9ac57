/*
 * Works out the line's level from the master's pin and the counted pulls, and from that the level
 * the master sees. Each input changes its own state and calls refresh(), which updates the line
 * and tells the devices, then updates the view and tells the observers. Low phases are counted at
 * release, since their length tells a slot from a reset.
 */
#include "board/onewire/bus.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "board/script/scenario.h"

namespace board {

Ticks line_rise_time(double pullup_ohms, double capacitance_farads) {
  if (!std::isfinite(pullup_ohms) || pullup_ohms <= 0)
    throw ScenarioError("pull-up " + std::to_string(pullup_ohms) + " Ω is not a finite value above 0");
  if (!std::isfinite(capacitance_farads) || capacitance_farads < 0)
    throw ScenarioError("bus capacitance " + std::to_string(capacitance_farads) +
                        " F is not a finite value >= 0");
  const double seconds = onewire_line::rise_seconds(pullup_ohms, capacitance_farads);
  if (seconds >= 1.0) throw ScenarioError("the line would take a second or more to rise");
  return static_cast<Ticks>(std::llround(seconds * static_cast<double>(kTicksPerSecond)));
}

OneWireBus::OneWireBus(Scheduler& scheduler, Ticks rise_time)
    : scheduler_(scheduler), rise_time_(rise_time) {}

void OneWireBus::RiseTimer::on_time(Ticks) {
  bus.rising_ = false;
  bus.risen_ = true;
  bus.refresh();
}

void OneWireBus::on_level_change(std::function<void(Ticks, bool)> observer) {
  observers_.push_back(std::move(observer));
}

void OneWireBus::attach(OneWireDevice& device) { devices_.push_back(&device); }

void OneWireBus::detach(OneWireDevice& device) { std::erase(devices_, &device); }

void OneWireBus::flip_slot(std::uint64_t number) {
  // Kept sorted for the binary search in master_drive(); a number given twice still flips its slot
  // once.
  flipped_.insert(std::upper_bound(flipped_.begin(), flipped_.end(), number), number);
}

void OneWireBus::master_drive(bool low) {
  if (low == master_low_) return;
  master_low_ = low;
  if (low) {
    master_low_since_ = scheduler_.now();
    // slots_ goes up at release, so the slot beginning here is slots_ + 1: after two slots it is
    // number 3. A low phase that proves to be a reset uses no number, and its flip is dropped at
    // release.
    flip_ = std::binary_search(flipped_.begin(), flipped_.end(), slots_ + 1);
    flip_read_ = phantom_low_ = false;
    scheduler_.cancel(*this);
    // Read before refresh() can change line_high_: if another party already held the line low,
    // there is no falling edge and no read slot to flip.
    const bool fell = line_high_;
    refresh();
    if (flip_ && fell) begin_flipped_read();
    return;
  }
  if (scheduler_.now() - master_low_since_ >= kResetLowMin) {
    ++resets_;
    flip_ = flip_read_ = phantom_low_ = false;
    scheduler_.cancel(*this);
  } else {
    ++slots_;
  }
  refresh();
}

// Devices that send 0 pulled the line at the falling edge, before this runs.
void OneWireBus::begin_flipped_read() {
  const bool any_sender =
      std::any_of(devices_.begin(), devices_.end(), [](const OneWireDevice* d) { return d->sending(); });
  if (!any_sender) return;
  flip_read_ = true;
  // If a device is pulling, hiding its 0 makes the master see 1. If none is, the senders all send
  // 1, and a made-up low shows 0.
  if (device_pulls_ == 0) {
    phantom_low_ = true;
    scheduler_.wake(*this, scheduler_.now() + kTypicalRead0Hold);
  }
  refresh();
}

void OneWireBus::on_time(Ticks) {
  phantom_low_ = false;
  refresh();
}

void OneWireBus::master_drive_high(bool high) {
  if (high == master_high_) return;
  master_high_ = high;
  const Ticks now = scheduler_.now();
  for (OneWireDevice* device : devices_) device->on_strong_pullup(now, high);
  refresh();
}

void OneWireBus::pull(Party party, bool low) {
  // Counts, not flags: two devices may pull at once, and the line is free when the last lets go.
  unsigned& count = party == Party::Device ? device_pulls_ : fault_pulls_;
  count = low ? count + 1 : count - 1;
  refresh();
}

// A device or observer may change the line from inside a notification; the outer call then goes round
// again, so that everybody ends up told of the latest level in order.
void OneWireBus::refresh() {
  if (refreshing_) {
    refresh_again_ = true;
    return;
  }
  refreshing_ = true;
  do {
    refresh_again_ = false;
    update_line();
    update_view();
  } while (refresh_again_);
  refreshing_ = false;
}

void OneWireBus::update_line() {
  const bool released = !master_low_ && device_pulls_ == 0 && fault_pulls_ == 0;
  if (!released) {
    risen_ = false;
    if (rising_) scheduler_.cancel(rise_);
    rising_ = false;
  } else if (!risen_ && (rise_time_ == 0 || master_high_)) {
    if (rising_) scheduler_.cancel(rise_);
    rising_ = false;
    risen_ = true;
  } else if (!risen_ && !rising_) {
    // rising_ stops a refresh() during the rise from setting the timer anew, so the rise is timed
    // from the release.
    rising_ = true;
    scheduler_.wake(rise_, scheduler_.now() + rise_time_);
  }
  const bool high = released && risen_;
  if (high == line_high_) return;
  line_high_ = high;
  // A fall the master did not make (a presence pulse, a fault) ends whatever slot was under way.
  if (!high && !master_low_) flip_ = false;
  const Ticks now = scheduler_.now();
  for (OneWireDevice* device : devices_) device->on_line(now, high);
}

void OneWireBus::update_view() {
  // The hiding ends once the real line is high and the made-up low is over; ending it sooner would
  // show the master the device's pull.
  if (flip_read_ && line_high_ && !phantom_low_) flip_read_ = false;
  const bool high = flip_read_ ? !master_low_ && fault_pulls_ == 0 && !phantom_low_ : line_high_;
  if (high == view_high_) return;
  view_high_ = high;
  const Ticks now = scheduler_.now();
  for (auto& observer : observers_) observer(now, high);
}

}  // namespace board
