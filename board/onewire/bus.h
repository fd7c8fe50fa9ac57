// The 1-Wire data line: an open-drain wire with a pull-up, low while any party pulls it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "board/onewire/line_facts.h"
#include "board/onewire/windows.h"
#include "board/scheduler.h"
#include "board/time.h"

namespace board {

inline constexpr Ticks kResetLowMin = us(onewire_windows::kResetLow.low_us);  // resets every device
// How long a typical device holds a 0 it sends.
inline constexpr Ticks kTypicalRead0Hold = us(onewire_line::kTypicalRead0HoldUs);

// How long the released line takes from low to the high threshold through the pull-up (line_facts.h).
// Throws ScenarioError for a pull-up or capacitance that is not a finite value (above 0 for the pull-up).
Ticks line_rise_time(double pullup_ohms, double capacitance_farads);

// Something hooked on the line: told of every change of the electrical level, at the time it happens.
class OneWireDevice {
 public:
  virtual void on_line(Ticks at, bool high) = 0;
  // Asked right after a slot's falling edge: whether this device sends a bit in that slot.
  virtual bool sending() const = 0;
  // The master's strong pull-up (the pin driving the line high) switched on or off.
  virtual void on_strong_pullup(Ticks, bool) {}

 protected:
  ~OneWireDevice() = default;
};

// Who besides the chip's pin holds the line low. Each pull(..., true) must be paired with one
// pull(..., false) by the same holder.
enum class Party : std::uint8_t { Device, Fault };

// The line is the wired AND of the master pin, the devices and the fault drivers. Falls are immediate (every
// party sinks far more than the pull-up gives); once nobody pulls, the line counts as high after its rise
// time, at once while the master drives it high (strong pull-up). A party that pulls again before then
// leaves it low: nobody sees an edge.
//
// A flipped bit slot is corrupted at its receiver, so that no extra edge reaches anybody: in a flipped
// write slot the devices sample the opposite level; in a flipped read slot the master's view of the line
// (level(), and the level observers) shows the opposite of what the devices send: their pulls are hidden,
// or, when they all send 1, the line looks held low for a typical read-0 hold time.
class OneWireBus : private Timed {
 public:
  explicit OneWireBus(Scheduler& scheduler, Ticks rise_time = 0);

  // ---- the chip's side ----
  void master_drive(bool low);        // at scheduler now()
  void master_drive_high(bool high);  // the strong pull-up
  bool strong_pullup() const { return master_high_; }
  bool level() const { return view_high_; }
  // Called on every change of level(), with its time.
  void on_level_change(std::function<void(Ticks, bool)> observer);
  std::uint64_t resets() const { return resets_; }  // master low phases >= 480 µs
  std::uint64_t slots() const { return slots_; }    // every shorter master low phase

  // ---- the devices' side ----
  void attach(OneWireDevice& device);
  void detach(OneWireDevice& device);
  void pull(Party party, bool low);
  // The level a device samples: the electrical level, inverted in a flipped slot.
  bool sampled_by_devices() const { return line_high_ != flip_; }
  bool electrical_level() const { return line_high_; }

  // Flips the bit of slot `number` (from 1, resets not counted) on the wire.
  void flip_slot(std::uint64_t number);
  std::uint64_t next_slot() const { return slots_ + (master_low_ ? 2 : 1); }  // the next to begin

 private:
  struct RiseTimer : Timed {
    explicit RiseTimer(OneWireBus& bus) : bus(bus) {}
    void on_time(Ticks) override;
    OneWireBus& bus;
  };

  void on_time(Ticks now) override;  // end of a flipped read slot's phantom low
  void begin_flipped_read();
  void refresh();
  void update_line();
  void update_view();

  Scheduler& scheduler_;
  const Ticks rise_time_;
  RiseTimer rise_{*this};
  bool rising_ = false;  // released, not yet at the high threshold
  bool risen_ = true;    // released and past the threshold
  std::vector<OneWireDevice*> devices_;
  std::vector<std::function<void(Ticks, bool)>> observers_;
  std::vector<std::uint64_t> flipped_;  // sorted

  bool master_low_ = false;
  bool master_high_ = false;
  unsigned device_pulls_ = 0;
  unsigned fault_pulls_ = 0;
  bool line_high_ = true;
  bool view_high_ = true;
  Ticks master_low_since_ = 0;
  std::uint64_t resets_ = 0;
  std::uint64_t slots_ = 0;

  bool flip_ = false;         // the slot under way is a flipped one
  bool flip_read_ = false;    // ... and devices send in it: the master's view hides them
  bool phantom_low_ = false;  // ... and they all send 1: the master's view shows a 0

  bool refreshing_ = false;
  bool refresh_again_ = false;
};

}  // namespace board
