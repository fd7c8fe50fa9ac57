/*
 * Turns a Guard into text for display by taking its numeric value as an index into a fixed table
 * of string literals. The returned pointer stays valid for the whole run and must not be freed;
 * the lookup itself makes no range check.
 */
#include "emu/fast/may_skip.h"

namespace emu::fast {

const char* guard_name(Guard guard) {
  static constexpr const char* kNames[] = {
      "no watchpoint",        "no access observer",   "no halt requested", "not paused",
      "thread mode",          "not tail-chained",     "caught up",         "interrupts unmasked",
      "handler bound",        "loop in flash",        "followable",        "buses idle",
      "replayable calls",     "no line taken in",     "time moved",        "same inputs",
      "lines held",           "nothing else pending", "timer set alike",   "on the tick edge",
      "no other event first", "within longest skip",  "loop goes on",      "no halt during skip",
      "period comes round"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(Guard::kCount));
  return kNames[static_cast<std::size_t>(guard)];
}

}  // namespace emu::fast
