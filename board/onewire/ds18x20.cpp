/*
 * Simulates one temperature sensor from the edges of the 1-Wire line and from timers. A falling
 * edge opens a slot, and a timer ends it by sampling the line or releasing it; the phase decides
 * what the bit means and which phase follows. A long enough low starts an attached device afresh
 * with a presence pulse and a ROM command. Conversions and EEPROM copies run beside this on their
 * own timer, so a reset leaves them running.
 */
#include "board/onewire/ds18x20.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "board/onewire/commands.h"
#include "common/text.h"

namespace board {

namespace {

constexpr Ticks kCopyTime = ms(10);
constexpr Ticks kStrongPullupDelay = us(onewire_windows::kStrongPullupDelayUs);
constexpr Ticks kLongestSlot = us(onewire_windows::kLongestSlotUs);
constexpr int kPowerUpTemperature = 85 * 16;
constexpr unsigned kRomBits = 64;

// Floor division, for two's complement registers of negative temperatures.
constexpr int floor_div(int value, int divisor) {
  // Plain division truncates toward zero, so the negative side rounds its magnitude up first: -7
  // by 8 gives -((7 + 7) / 8) = -1, not 0.
  return value >= 0 ? value / divisor : -((-value + divisor - 1) / divisor);
}

// The temperature register of a family whose counts are coarser than 1/16 °C: the nearest count, halves up.
constexpr int register_value(const FamilyFacts& facts, int sixteenths) {
  const int step = 16 / facts.counts_per_degree;
  return floor_div(sixteenths + step / 2, step);
}

// COUNT_REMAIN such that TEMP_READ - 0.25 + (COUNT_PER_C - COUNT_REMAIN) / COUNT_PER_C gives the 1/16 °C
// value back, TEMP_READ being the register in whole degrees.
constexpr int count_remain(int sixteenths, int whole_degrees, int count_per_c) {
  // For 401 sixteenths, 25 whole degrees and 16 counts a degree this is 416 - 4 - 401 = 11, and 25
  // - 0.25 + 5 / 16 is 25.0625 again. The last division is exact because the check on the family
  // rows admits only multiples of 16 as count_per_c.
  return count_per_c * (whole_degrees + 1) - count_per_c / 4 - sixteenths * count_per_c / 16;
}

Ticks scaled(Ticks duration, double scale) {
  const double ticks = std::round(static_cast<double>(duration) * scale);
  // Compared as a double before the cast, since converting a value beyond the range of Ticks is
  // undefined.
  return ticks >= static_cast<double>(kNever) ? kNever : static_cast<Ticks>(ticks);
}

void check_profile(const std::vector<TemperaturePoint>& points) {
  // temperature_at() takes the front point without asking whether there is one, and divides by the
  // time between neighbours, which equal times would make zero.
  if (points.empty()) throw common::InputError("sensor has no temperature points");
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!std::isfinite(points[i].celsius)) throw common::InputError("sensor temperature is not a number");
    if (i > 0 && points[i].at <= points[i - 1].at)
      throw common::InputError("sensor temperature points are not in strictly increasing time order");
  }
}

const SensorSpec& checked(const SensorSpec& setup, double conversion_scale) {
  check_profile(setup.temperature);
  if (!(conversion_scale >= 0) || std::isinf(conversion_scale))
    throw common::InputError("conversion scale " + std::to_string(conversion_scale) +
                             " is not a finite value >= 0");
  return setup;
}

}  // namespace

double temperature_at(const std::vector<TemperaturePoint>& profile, Ticks at) {
  // The first point strictly later than `at`, so a time exactly on an inner point makes that point
  // `before` with fraction 0. Between 20 °C at tick 0 and 30 °C at tick 100, tick 25 gives 22.5
  // °C.
  const auto after = std::upper_bound(profile.begin(), profile.end(), at,
                                      [](Ticks t, const TemperaturePoint& p) { return t < p.at; });
  if (after == profile.begin()) return profile.front().celsius;
  if (after == profile.end()) return profile.back().celsius;
  const TemperaturePoint& before = *(after - 1);
  const double fraction = static_cast<double>(at - before.at) / static_cast<double>(after->at - before.at);
  return before.celsius + (after->celsius - before.celsius) * fraction;
}

int quantise(double celsius) { return static_cast<int>(std::lround(std::clamp(celsius, -55.0, 125.0) * 16)); }

// setup_ is checked while it is initialised, so a bad setup throws before the device registers
// with the bus. facts_ and windows_ are taken from setup_, which therefore has to stay declared
// ahead of them.
Ds18x20::Ds18x20(Scheduler& scheduler, OneWireBus& bus, const SensorSpec& setup, double conversion_scale)
    : scheduler_(scheduler),
      bus_(bus),
      setup_(checked(setup, conversion_scale)),
      facts_(family_facts(setup_.family)),
      conversion_scale_(conversion_scale),
      windows_(setup_.timing),
      temperature_profile_(setup.temperature),
      stuck_conversion_(setup.stuck_conversion),
      eeprom_(facts_.eeprom) {
  bus_.attach(*this);
  if (setup_.attached_at_start) attach();
}

Ds18x20::~Ds18x20() { bus_.detach(*this); }

void Ds18x20::set_temperature(std::vector<TemperaturePoint> profile) {
  check_profile(profile);
  temperature_profile_ = std::move(profile);
}

void Ds18x20::attach() {
  if (attached()) return;
  th_ = eeprom_[0];
  tl_ = eeprom_[1];
  config_ = eeprom_[2];
  temperature_ = kPowerUpTemperature;
  alarm_ = false;
  low_since_ = scheduler_.now();
  enter(Phase::Silent);
}

void Ds18x20::detach() {
  if (!attached()) return;
  go_silent();
  phase_ = Phase::Absent;
  job_ = Job::None;
  // finish_job() would otherwise still run, and with no job set it could take its copy branch and
  // write eeprom_.
  scheduler_.cancel(job_timer_);
}

Scratchpad Ds18x20::scratchpad() const {
  // The cast yields the two's complement bits: -55 °C is -880 sixteenths, 0xFC90 on a DS18B20, and
  // -110 half degrees, 0xFF92, on a DS18S20.
  const auto word = static_cast<std::uint16_t>(register_value(facts_, temperature_));
  Scratchpad bytes{};
  for (std::size_t i = 0; i < facts_.scratchpad.size(); ++i)
    bytes[i] = scratchpad_byte(facts_.scratchpad[i], word);
  bytes[8] = crc8(bytes.data(), 8);
  return bytes;
}

std::uint8_t Ds18x20::scratchpad_byte(const ScratchpadByte& byte, std::uint16_t word) const {
  switch (byte.field) {
    case ScratchpadField::TemperatureLsb: return static_cast<std::uint8_t>(word);
    case ScratchpadField::TemperatureMsb: return static_cast<std::uint8_t>(word >> 8);
    case ScratchpadField::Th: return th_;
    case ScratchpadField::Tl: return tl_;
    case ScratchpadField::Configuration: return config_;
    case ScratchpadField::CountRemain: {
      const auto count_per_c = scratchpad_index(facts_, ScratchpadField::CountPerC);
      return static_cast<std::uint8_t>(
          count_remain(temperature_, whole_degrees(), facts_.scratchpad[*count_per_c].value));
    }
    case ScratchpadField::CountPerC:
    case ScratchpadField::Fixed:
    case ScratchpadField::Unspecified: break;
  }
  return byte.value;
}

// The register's integer part, as the alarm compares it with TH and TL.
int Ds18x20::whole_degrees() const {
  return floor_div(register_value(facts_, temperature_), facts_.counts_per_degree);
}

// ---- line events ----

void Ds18x20::on_line(Ticks at, bool high) {
  if (!attached()) return;
  if (!high && setup_.parasite && busy()) job_power_ = JobPower::Missed;  // its supply went
  if (high) {
    // A low can be measured only when it ends, so a reset pulse may first have been taken for the
    // start of a slot; reset() drops that slot.
    if (at - low_since_ >= kResetLowMin) reset();
    return;
  }
  low_since_ = at;
  switch (phase_) {
    case Phase::Absent:
    case Phase::Silent:
    case Phase::PresenceWait:
    case Phase::PresencePulse: return;
    default: start_slot(at);
  }
}

bool Ds18x20::sending() const { return in_slot_ && slot_sends_; }

void Ds18x20::on_strong_pullup(Ticks at, bool on) {
  if (!attached() || !setup_.parasite || !busy() || job_power_ == JobPower::Missed) return;
  // Awaited turns into On only up to the deadline, inclusive. Once On, switching off turns it into
  // Missed, which the test above makes final for this job.
  const bool in_time = job_power_ == JobPower::On || at <= power_deadline_;
  job_power_ = on && in_time ? JobPower::On : JobPower::Missed;
}

void Ds18x20::reset() {
  go_silent();
  enter(Phase::PresenceWait);
  scheduler_.wake(*this, scheduler_.now() + windows_.presence_wait);
}

void Ds18x20::on_time(Ticks now) {
  switch (phase_) {
    case Phase::PresenceWait:
      pull(true);
      phase_ = Phase::PresencePulse;
      scheduler_.wake(*this, now + windows_.presence_length);
      return;
    case Phase::PresencePulse:
      pull(false);
      enter(Phase::RomCommand);
      return;
    default: break;
  }
  in_slot_ = false;
  if (slot_sends_) {
    pull(false);
    bit_sent();
  } else {
    bit_received(bus_.sampled_by_devices());
  }
}

void Ds18x20::enter(Phase phase) {
  phase_ = phase;
  bit_index_ = 0;
  byte_ = 0;
  byte_bits_ = 0;
}

void Ds18x20::go_silent() {
  scheduler_.cancel(*this);
  in_slot_ = false;
  pull(false);
  enter(Phase::Silent);
}

void Ds18x20::pull(bool low) {
  if (low == pulling_) return;
  pulling_ = low;
  bus_.pull(Party::Device, low);
}

void Ds18x20::start_slot(Ticks at) {
  if (in_slot_) {
    go_silent();
    return;
  }
  in_slot_ = true;
  slot_sends_ = slot_sends();
  if (slot_sends_) {
    // A 0 is sent by holding the line low past the master's own pulse, a 1 by not pulling at all.
    if (!bit_to_send()) pull(true);
    scheduler_.wake(*this, at + windows_.read0_hold);
  } else {
    scheduler_.wake(*this, at + windows_.write_sample);
  }
}

// ---- what each phase does with a slot ----

bool Ds18x20::slot_sends() const {
  switch (phase_) {
    case Phase::ReadRom:
    case Phase::ReadScratchpad:
    case Phase::StatusPoll:
    case Phase::PowerSupply: return true;
    case Phase::Search: return bit_index_ % 3 != 2;
    default: return false;
  }
}

bool Ds18x20::rom_bit(unsigned index) const { return (setup_.rom[index / 8] >> (index % 8)) & 1; }

bool Ds18x20::bit_to_send() const {
  switch (phase_) {
    case Phase::ReadRom: return rom_bit(bit_index_);
    case Phase::ReadScratchpad:
      return bit_index_ >= outgoing_.size() * 8 || ((outgoing_[bit_index_ / 8] >> (bit_index_ % 8)) & 1);
    case Phase::StatusPoll: return !busy() || setup_.parasite;
    case Phase::PowerSupply: return !setup_.parasite;
    // The comparison inverts the bit in the second slot: a ROM bit of 1 sends 1 then 0, a 0 sends
    // 0 then 1.
    case Phase::Search: return rom_bit(bit_index_ / 3) != (bit_index_ % 3 == 1);
    default: return true;
  }
}

void Ds18x20::bit_sent() {
  switch (phase_) {
    case Phase::ReadRom:
      if (++bit_index_ == kRomBits) enter(Phase::FunctionCommand);
      return;
    // Stops at 72, past the last of the nine bytes, where bit_to_send() answers 1 for as long as
    // the master reads.
    case Phase::ReadScratchpad: bit_index_ = std::min<unsigned>(bit_index_ + 1, outgoing_.size() * 8); return;
    case Phase::Search: ++bit_index_; return;
    default: return;
  }
}

void Ds18x20::bit_received(bool bit) {
  switch (phase_) {
    case Phase::RomCommand:
      if (receive_byte_bit(bit)) on_rom_command(byte_);
      return;
    case Phase::FunctionCommand:
      if (receive_byte_bit(bit)) on_function_command(byte_);
      return;
    case Phase::WriteScratchpad:
      if (receive_byte_bit(bit)) on_scratchpad_byte(byte_);
      return;
    case Phase::MatchRom:
      if (bit != rom_bit(bit_index_)) return go_silent();
      if (++bit_index_ == kRomBits) enter(Phase::FunctionCommand);
      return;
    case Phase::Search:
      // The choice arrives at index 3n + 2, which divides to ROM bit n. The last one is index 191,
      // so a device that matched all 64 bits is selected at 192.
      if (bit != rom_bit(bit_index_ / 3)) return go_silent();
      if (++bit_index_ == kRomBits * 3) enter(Phase::FunctionCommand);
      return;
    default: return;
  }
}

// True when the bit completed a byte; byte_ then holds it until the next bit.
bool Ds18x20::receive_byte_bit(bool bit) {
  if (byte_bits_ == 8) byte_ = byte_bits_ = 0;
  byte_ |= static_cast<std::uint8_t>(bit) << byte_bits_;
  return ++byte_bits_ == 8;
}

// A code that is no command of this level leaves the device silent.
void Ds18x20::on_rom_command(std::uint8_t code) {
  switch (static_cast<Command>(code)) {
    case Command::ReadRom: return enter(Phase::ReadRom);
    case Command::MatchRom: return enter(Phase::MatchRom);
    case Command::SkipRom: return enter(Phase::FunctionCommand);
    case Command::SearchRom: return enter(Phase::Search);
    // alarm_ dates from the last conversion that took effect; writing new thresholds does not
    // change it.
    case Command::AlarmSearch: return alarm_ ? enter(Phase::Search) : go_silent();
    default: return go_silent();
  }
}

void Ds18x20::on_function_command(std::uint8_t code) {
  switch (static_cast<Command>(code)) {
    case Command::ConvertT:
      start_job(Job::Convert, conversion_time(facts_, config_));
      return enter(Phase::StatusPoll);
    case Command::CopyScratchpad: start_job(Job::Copy, kCopyTime); return enter(Phase::StatusPoll);
    case Command::RecallE2:
      th_ = eeprom_[0];
      tl_ = eeprom_[1];
      config_ = eeprom_[2];
      return enter(Phase::StatusPoll);
    case Command::WriteScratchpad: return enter(Phase::WriteScratchpad);
    // A copy taken now, so that a conversion ending during the read cannot mix old and new bytes
    // under one CRC.
    case Command::ReadScratchpad: outgoing_ = scratchpad(); return enter(Phase::ReadScratchpad);
    case Command::ReadPowerSupply: return enter(Phase::PowerSupply);
    default: return go_silent();
  }
}

void Ds18x20::on_scratchpad_byte(std::uint8_t value) {
  // In this phase bit_index_ counts whole bytes, as byte_bits_ already counts the bits.
  switch (bit_index_++) {
    case 0: th_ = value; break;
    case 1: tl_ = value; break;
    default:
      // On a DS18B20 a written 0x40 is kept as 0x5F, 11 bits. A DS18S20 does not get here: it
      // falls silent after its second byte.
      config_ = static_cast<std::uint8_t>((value & facts_.config_writable) | facts_.config_fixed);
      break;
  }
  if (bit_index_ == facts_.write_scratchpad_bytes) go_silent();
}

// ---- conversion and EEPROM copy ----

void Ds18x20::start_job(Job job, Ticks duration) {
  job_ = job;
  const Ticks now = scheduler_.now();
  job_power_ = !setup_.parasite || bus_.strong_pullup() ? JobPower::On : JobPower::Awaited;
  // low_since_ is still the falling edge of the command's last slot, whose bit has just been
  // sampled.
  power_deadline_ = low_since_ + kLongestSlot + kStrongPullupDelay;
  if (job == Job::Convert) job_temperature_ = quantise(temperature_at(temperature_profile_, now));
  const Ticks length =
      job == Job::Convert && stuck_conversion_ ? kNever : scaled(duration, conversion_scale_);
  // Compared this way round so that now + length cannot overflow.
  if (length < kNever - now) {
    scheduler_.wake(job_timer_, now + length);
  } else {
    // The timer of an abandoned job may still be pending and would end this one.
    scheduler_.cancel(job_timer_);
  }
}

void Ds18x20::finish_job() {
  const bool powered = job_power_ == JobPower::On;  // without its supply a parasite device did nothing
  if (powered && job_ == Job::Convert) {
    temperature_ = job_temperature_;
    const int whole = whole_degrees();
    // TH and TL are signed bytes: 0xF6 is -10 °C. With the shipped 75 and 70, a reading of 25 °C
    // sets the alarm, being at or below TL.
    alarm_ = whole >= static_cast<std::int8_t>(th_) || whole <= static_cast<std::int8_t>(tl_);
  } else if (powered) {
    eeprom_ = {th_, tl_, config_};
  }
  job_ = Job::None;
}

}  // namespace board
