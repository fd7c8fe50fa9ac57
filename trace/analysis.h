// One capture analysed: the 1-Wire line's link and network layers, its timing against the windows,
// and the serial lines held against the readings before them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trace/capture.h"
#include "trace/faults.h"
#include "trace/link_layer.h"
#include "trace/network_layer.h"
#include "trace/timing.h"
#include "trace/uart.h"

namespace trace {

struct SerialCheck {
  SerialLine line;
  std::string expected;         // what the reading before it should print
  std::optional<bool> matches;  // nothing: no transaction before it in the capture to judge by
};

struct Analysis {
  std::string path;
  Capture capture;
  std::size_t onewire = 0;          // channel index
  std::optional<std::size_t> uart;  // channel index
  std::uint32_t baud = 115200;
  LinkLayer link;
  NetworkLayer network;
  Timing timing;
  std::vector<Fault> faults;
  std::vector<SerialCheck> serial;

  const Channel& onewire_channel() const { return capture.channels[onewire]; }
  std::size_t serial_judged() const;
  std::size_t serial_mismatches() const;
  // At least one transaction (a capture of no traffic shows nothing), every phase inside its window, no
  // fault and no glitch, and with a serial line asked for at least one line judged and every judged one
  // matched.
  bool passed() const;
};

// Throws CaptureError when the capture's time base makes no 1-Wire sense on the chosen line.
// `windows`: given in place of the published ones.
Analysis analyse(std::string path, Capture capture, std::size_t onewire, std::optional<std::size_t> uart,
                 std::uint32_t baud, const std::vector<GivenWindow>& windows = {});

// What the capture cannot show, for the reports.
std::vector<std::string> limitations(const Analysis& analysis);

}  // namespace trace
