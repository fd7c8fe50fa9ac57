// The simulated sensor fitted to a captured one: the presence wait, presence low and hold that make the
// simulated board's line show what the capture's sensors did, as tempnode-emu's settings.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "board/onewire/rom_code.h"
#include "trace/analysis.h"

namespace trace {

// One figure fitted: the setting and how many phases it stands for (0: not seen, the typical figure).
struct FittedFigure {
  double setting_us;
  std::size_t seen;
  std::optional<double> clamped_from_us;  // the fit lay outside the model's window, and was moved into it
};

// The holds of one sensor, told apart by the ROM code its transactions selected.
struct FittedSensor {
  board::RomCode rom;
  FittedFigure hold;
};

struct SensorFit {
  double rise_us;  // the simulated line's rise at its default pull-up and capacitance, taken off each release
  FittedFigure presence_wait, presence_low;
  FittedFigure hold;                  // the bus's: every sensor alike
  std::vector<FittedSensor> sensors;  // several when their holds differ by more than a sample
};

// Nothing when no sensor answered in the capture (no presence pulse, no 0 held).
std::optional<SensorFit> fit_sensor(const Analysis& analysis);
// The settings as tempnode-emu takes them (an option line, and the scenario's board lines), with what
// they stand for.
void write_sensor_fit(std::ostream& out, const Analysis& analysis, const SensorFit& fit);

}  // namespace trace
