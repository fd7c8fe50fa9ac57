/*
 * Names script steps and their places for messages, and turns the fault fields of a Scenario into
 * an ordinary Script. The conversion gives each step a start time and no source, then sorts by
 * time, because a script's steps run strictly in list order and one listed too early would hold
 * back those behind it.
 */
#include "board/script/script.h"

#include <algorithm>

namespace board {

std::string StepSource::text() const {
  if (file.empty()) return "";
  return common::printable(file) + ":" + std::to_string(line) + ":" + std::to_string(column);
}

// The visitor has one overload per action and no catch-all, so a new kind of step does not compile
// until it is named here. Presence and Reset each go by two names, chosen by their flag.
std::string step_name(const StepAction& action) {
  struct Names {
    const char* operator()(const step::Delay&) { return "delay"; }
    const char* operator()(const step::WaitSerial&) { return "wait-serial"; }
    const char* operator()(const step::ExpectLines&) { return "expect-lines"; }
    const char* operator()(const step::WriteSerial&) { return "write-serial"; }
    const char* operator()(const step::SetTemperature&) { return "set-temperature"; }
    const char* operator()(const step::Presence& p) { return p.attached ? "attach" : "detach"; }
    const char* operator()(const step::Short&) { return "short"; }
    const char* operator()(const step::FlipBit&) { return "flip-bit"; }
    const char* operator()(const step::StuckConversion&) { return "stuck-conversion"; }
    const char* operator()(const step::ExpectPin&) { return "expect-pin"; }
    const char* operator()(const step::Mark&) { return "mark"; }
    const char* operator()(const step::Reset& r) { return r.power_cycle ? "power-cycle" : "reset"; }
  };
  return std::visit(Names{}, action);
}

Script fault_script(const Scenario& scenario) {
  Script script;
  script.name = "faults";
  // Every step made here gets a time, which the sort below relies on when it dereferences `at`.
  auto add = [&](StepAction action, Ticks at) { script.steps.push_back({std::move(action), at, {}}); };
  for (const std::uint64_t slot : scenario.flipped_slots) {
    // Slot 0 is left out because FlipBit reads it as "count from now" and would flip the next slot
    // instead.
    if (slot != 0) add(step::FlipBit{slot, 1}, 0);
  }
  for (const PresenceChange& change : scenario.presence_changes)
    add(step::Presence{change.attached, {std::nullopt, change.sensor}}, change.at);
  for (const LineHeldLow& hold : scenario.line_held_low) {
    // A hold of no length would do nothing, so it makes no step.
    if (hold.duration != 0) add(step::Short{hold.duration}, hold.at);
  }
  for (const ResetAt& reset : scenario.resets) add(step::Reset{reset.power_cycle, reset.power_off}, reset.at);
  for (const SerialInput& input : scenario.serial_input)
    add(step::WriteSerial{input.bytes, input.usart, input.baud}, input.at);
  // Time order; at equal times in the order above (a short that starts as another ends bridges it).
  std::stable_sort(script.steps.begin(), script.steps.end(),
                   [](const Step& a, const Step& b) { return *a.at < *b.at; });
  return script;
}

}  // namespace board
