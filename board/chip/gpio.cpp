/*
 * Models a port as register state plus outside wiring, from which refresh() derives three 16-bit
 * pin masks: level, pulled low and driven high. A stored register write, a wiring change or a
 * reset ends in refresh(), which stores the masks and then calls the watchers whose quantity
 * changed. The level queries and the input register read those stored masks, so code that changes
 * what a pin depends on must refresh before anyone looks.
 */
#include "board/chip/gpio.h"

namespace board {

using namespace gpio;

GpioPort::GpioPort(PortResetValues reset)
    : reset_(reset), moder_(reset.moder), ospeedr_(reset.ospeedr), pupdr_(reset.pupdr) {
  refresh();
}

void GpioPort::reset() {
  moder_ = reset_.moder;
  otyper_ = 0;
  ospeedr_ = reset_.ospeedr;
  pupdr_ = reset_.pupdr;
  odr_ = 0;
  lckr_ = 0;
  afr_ = {};
  // One refresh after all the registers, so watchers see the final state and not the steps towards
  // it.
  refresh();
}

std::optional<std::uint32_t> GpioPort::read(std::uint32_t offset) {
  switch (offset) {
    case kModer: return moder_;
    case kOtyper: return otyper_;
    case kOspeedr: return ospeedr_;
    case kPupdr: return pupdr_;
    case kIdr: return level_;
    case kOdr: return odr_;
    case kBsrr: return 0;  // write-only
    case kLckr: return lckr_;
    case kAfrl: return afr_[0];
    case kAfrh: return afr_[1];
    default: return std::nullopt;
  }
}

bool GpioPort::write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  switch (offset) {
    case kModer: moder_ = merge(moder_, value, lanes); break;
    case kOtyper: otyper_ = merge(otyper_, value, lanes, 0xFFFF); break;
    case kOspeedr: ospeedr_ = merge(ospeedr_, value, lanes); break;
    case kPupdr: pupdr_ = merge(pupdr_, value, lanes); break;
    case kIdr: return true;  // read-only
    case kOdr: odr_ = merge(odr_, value, lanes, 0xFFFF); break;
    case kBsrr: {
      // Low half sets, high half clears; a pin named in both ends up set.
      const std::uint32_t bits = value & lanes;
      // Bits 0x00030001 clear pins 0 and 1 and then set pin 0, so pin 0 ends at 1 and pin 1 at 0.
      odr_ = (odr_ & ~(bits >> 16)) | (bits & 0xFFFF);
      break;
    }
    case kLckr: lckr_ = merge(lckr_, value, lanes, 0x1FFFF); break;  // the lock sequence is not modelled
    case kAfrl: afr_[0] = merge(afr_[0], value, lanes); break;
    case kAfrh: afr_[1] = merge(afr_[1], value, lanes); break;
    default: return false;
  }
  refresh();
  return true;
}

void GpioPort::attach_net(unsigned pin, bool level) {
  // Nothing clears this bit again, not even reset(), so the pin takes its level from the net from
  // here on.
  net_mask_ |= static_cast<std::uint16_t>(1u << pin);
  set_net_level(pin, level);
}

void GpioPort::set_net_level(unsigned pin, bool high) {
  const auto bit = static_cast<std::uint16_t>(1u << pin);
  net_level_ = static_cast<std::uint16_t>(high ? net_level_ | bit : net_level_ & ~bit);
  refresh();
}

void GpioPort::drive_from_outside(unsigned pin, bool high) {
  const auto bit = static_cast<std::uint16_t>(1u << pin);
  outside_mask_ |= bit;
  outside_level_ = static_cast<std::uint16_t>(high ? outside_level_ | bit : outside_level_ & ~bit);
  refresh();
}

void GpioPort::connect_peripheral(unsigned pin, unsigned af) {
  peripherals_[pin].af = af;
  refresh();
}

void GpioPort::set_peripheral_output(unsigned pin, bool drives, bool high) {
  Peripheral& p = peripherals_[pin];
  if (p.drives == drives && p.high == high) return;
  p.drives = drives;
  p.high = high;
  refresh();
}

bool GpioPort::floats(unsigned pin) const {
  const unsigned bit = 1u << pin;
  return chip_drive(pin) == Drive::Float && ((pupdr_ >> (2 * pin)) & 0x3u) == 0 &&
         ((net_mask_ | outside_mask_) & bit) == 0;
}

bool GpioPort::routed_to(unsigned pin, unsigned af) const {
  return mode(pin) == kAlternate && alternate_function(pin) == af;
}

void GpioPort::watch(unsigned pin, Watch what, std::function<void(bool)> observer, unsigned af) {
  Watcher w{pin, what, af, false, std::move(observer)};
  // Starting from the present value means registering does not call the observer; its first call
  // is for the next change.
  w.last = watched_value(w);
  watchers_.push_back(std::move(w));
}

GpioPort::Drive GpioPort::chip_drive(unsigned pin) const {
  bool high;
  switch (mode(pin)) {
    case kOutput: high = (odr_ >> pin) & 1u; break;
    case kAlternate: {
      const Peripheral& p = peripherals_[pin];
      // The pin's 4-bit function field must match the connected one; an unconnected pin holds
      // kNone, 0xFF, which no field can equal, so it floats.
      if (p.af != alternate_function(pin) || !p.drives) return Drive::Float;
      high = p.high;
      break;
    }
    default: return Drive::Float;
  }
  if (!high) return Drive::Low;
  const bool open_drain = (otyper_ >> pin) & 1u;
  // An open-drain output at 1 lets go of the pin, so a pull or an outside driver decides its
  // level.
  return open_drain ? Drive::Float : Drive::High;
}

bool GpioPort::watched_value(const Watcher& w) const {
  switch (w.what) {
    case Watch::Level: return level(w.pin);
    case Watch::PullsLow: return pulls_low(w.pin);
    case Watch::DrivesHigh: return drives_high(w.pin);
    case Watch::InputFor: return input_for(w.pin, w.af);
  }
  return false;
}

void GpioPort::refresh() {
  std::uint16_t level = 0, pulls_low = 0, drives_high = 0;
  for (unsigned pin = 0; pin < 16; ++pin) {
    const std::uint16_t bit = static_cast<std::uint16_t>(1u << pin);
    const Drive drive = chip_drive(pin);
    bool high;
    // The net wins even over the chip's own drive: a chip pulling low shows in pulls_low_, while
    // the level stays until set_net_level() reports the net's answer.
    if (net_mask_ & bit) {
      high = net_level_ & bit;
    } else if (drive != Drive::Float) {
      high = drive == Drive::High;
    } else if (outside_mask_ & bit) {
      high = outside_level_ & bit;
    } else {
      high = ((pupdr_ >> (2 * pin)) & 0x3u) == 1;  // pull-up; pull-down and none read 0
    }
    if (high && mode(pin) != kAnalog) level |= bit;
    if (drive == Drive::Low) pulls_low |= bit;
    if (drive == Drive::High) drives_high |= bit;
  }
  // All three masks are stored before any observer runs, since observers may query the port.
  level_ = level;
  pulls_low_ = pulls_low;
  drives_high_ = drives_high;
  // A watcher may change the pins again (the net answers the pin at once): index, do not iterate.
  for (std::size_t i = 0; i < watchers_.size(); ++i) {
    const bool value = watched_value(watchers_[i]);
    if (value == watchers_[i].last) continue;
    // Stored before the call: an observer that changes a pin re-enters refresh(), which would
    // otherwise find the old value and report the same change twice.
    watchers_[i].last = value;
    watchers_[i].observer(value);
  }
}

}  // namespace board
