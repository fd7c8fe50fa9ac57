// A GPIO port: the registers, and the pins as the board's wiring sees them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "board/chip/register_block.h"

namespace board {

namespace gpio {
inline constexpr std::uint32_t kModer = 0x00, kOtyper = 0x04, kOspeedr = 0x08, kPupdr = 0x0C, kIdr = 0x10,
                               kOdr = 0x14, kBsrr = 0x18, kLckr = 0x1C, kAfrl = 0x20, kAfrh = 0x24;
enum Mode : unsigned { kInput = 0, kOutput = 1, kAlternate = 2, kAnalog = 3 };
}  // namespace gpio

// The registers that do not reset to 0 on every port.
struct PortResetValues {
  std::uint32_t moder = 0, ospeedr = 0, pupdr = 0;
};

class GpioPort : public RegisterBlock {
 public:
  explicit GpioPort(PortResetValues reset = {});

  std::optional<std::uint32_t> read(std::uint32_t offset) override;
  bool write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) override;
  // Every register to its reset value (the lock too); the wiring stays, and the watchers are told.
  void reset();

  // ---- wiring on the board ---------------------------------------------------------------------
  // The pin sits on an open-drain net outside the chip (the 1-Wire line): its level is the net's,
  // and the chip's part in the net is whether the pin pulls low.
  void attach_net(unsigned pin, bool level);
  void set_net_level(unsigned pin, bool high);
  // A push-pull driver outside the chip holds the pin whenever the chip does not drive it.
  void drive_from_outside(unsigned pin, bool high);
  // A peripheral output reaches the pin when the pin is in alternate function `af`.
  void connect_peripheral(unsigned pin, unsigned af);
  void set_peripheral_output(unsigned pin, bool drives, bool high);

  bool level(unsigned pin) const { return (level_ >> pin) & 1u; }
  bool pulls_low(unsigned pin) const { return (pulls_low_ >> pin) & 1u; }
  bool drives_high(unsigned pin) const { return (drives_high_ >> pin) & 1u; }  // push-pull output at 1
  bool routed_to(unsigned pin, unsigned af) const;  // in alternate-function mode with function `af`
  // Nothing holds the pin's level: the chip does not drive it, no pull is on, and it is wired to nothing
  // that drives it (its input then reads 0).
  bool floats(unsigned pin) const;
  // What a peripheral input on the pin sees: the level when routed to `af`, else an idle high.
  bool input_for(unsigned pin, unsigned af) const { return !routed_to(pin, af) || level(pin); }
  unsigned mode(unsigned pin) const { return (moder_ >> (2 * pin)) & 0x3u; }

  enum class Watch : std::uint8_t { Level, PullsLow, DrivesHigh, InputFor };
  // Calls `observer` with the new value each time the watched quantity of `pin` changes (`af` is the
  // function for InputFor).
  void watch(unsigned pin, Watch what, std::function<void(bool)> observer, unsigned af = 0);

 private:
  enum class Drive : std::uint8_t { Float, Low, High };
  struct Watcher {
    unsigned pin;
    Watch what;
    unsigned af;
    bool last;
    std::function<void(bool)> observer;
  };
  struct Peripheral {
    unsigned af = kNone;
    bool drives = false;
    bool high = true;
  };
  static constexpr unsigned kNone = 0xFF;

  unsigned alternate_function(unsigned pin) const { return (afr_[pin / 8] >> (4 * (pin % 8))) & 0xFu; }
  Drive chip_drive(unsigned pin) const;
  bool watched_value(const Watcher& w) const;
  void refresh();  // recomputes the pins after any change and tells the watchers

  const PortResetValues reset_;
  std::uint32_t moder_, otyper_ = 0, ospeedr_, pupdr_, odr_ = 0, lckr_ = 0;
  std::array<std::uint32_t, 2> afr_{};

  std::uint16_t net_mask_ = 0, net_level_ = 0;
  std::uint16_t outside_mask_ = 0, outside_level_ = 0;
  std::array<Peripheral, 16> peripherals_{};

  std::uint16_t level_ = 0, pulls_low_ = 0, drives_high_ = 0;
  std::vector<Watcher> watchers_;
};

}  // namespace board
