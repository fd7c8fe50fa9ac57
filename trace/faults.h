// What fails a capture besides a phase outside its window: a bus on which no sensor could have worked
// as the master meant, each found with the one line that says why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trace/capture.h"
#include "trace/link_layer.h"
#include "trace/network_layer.h"

namespace trace {

struct Fault {
  enum class Kind : std::uint8_t { HeldLow, NoPresence, ReadHeldByMaster } kind;
  std::uint64_t at;
  std::string what;
};

std::vector<Fault> find_faults(const Capture& capture, const LinkLayer& link, const NetworkLayer& network);

const char* fault_key(Fault::Kind kind);  // as in the JSON report: "held_low", ...

// What a sensor makes of a glitch: "a sensor may take it for the start of a time slot".
std::string glitch_effect(const Glitch& glitch);

// Whether the capture ends before a presence pulse could follow the reset's rise (then its absence is
// not a fault).
bool presence_cut_off(const Capture& capture, const Reset& reset);

}  // namespace trace
