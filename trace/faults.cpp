/*
 * Turns the decoded link and network layers into a list of bus faults, each with the sample where
 * it begins and a sentence for the reports. Three finders append to one list, each in its own
 * order, and find_faults then sorts the whole by sample. A reset that the capture's end leaves
 * undecided is not reported as unanswered; presence_cut_off makes that distinction.
 */
#include "trace/faults.h"

#include <algorithm>

#include "trace/report_text.h"

namespace trace {

namespace {

std::string at_text(const Capture& capture, std::uint64_t sample) {
  return fixed(capture.seconds(sample), 6) + " s";
}

// A low phase longer than any reset that the capture does not see end: at its start or at its end.
void held_low(const Capture& capture, const LinkLayer& link, std::vector<Fault>& faults) {
  const std::uint64_t longest = capture.samples_of_us(kLongestResetUs);
  if (link.starts_low) {
    // The low phase began at or before sample 0, so the sample of its rise is also its visible
    // length; with no rise, the whole capture is low.
    const std::uint64_t rise = link.leading_low_rise == kNoSample ? capture.samples : link.leading_low_rise;
    if (rise > longest)
      faults.push_back({Fault::Kind::HeldLow, 0,
                        "the line is held low from the start of the capture for " +
                            duration_text(capture.us(rise)) + ": a short, or a device stuck low"});
  }
  // Only the last reset can lack a rise, since a later one would need the line to go high first.
  if (link.resets.empty() || link.resets.back().low.rise != kNoSample) return;
  const std::uint64_t fall = link.resets.back().low.fall;
  if (capture.samples - fall > longest)
    faults.push_back({Fault::Kind::HeldLow, fall,
                      "the line is held low from " + at_text(capture, fall) + " to the end of the capture (" +
                          duration_text(capture.us(capture.samples - fall)) +
                          "): a short, or a device stuck low; no sensor can answer"});
}

void missing_presence(const Capture& capture, const LinkLayer& link, std::vector<Fault>& faults) {
  for (const Reset& reset : link.resets) {
    // A reset that never rises has no point from which an answer could be awaited; held_low
    // reports it if it lasts long enough.
    if (reset.presence || reset.low.rise == kNoSample || presence_cut_off(capture, reset)) continue;
    faults.push_back({Fault::Kind::NoPresence, reset.low.fall,
                      "the reset at " + at_text(capture, reset.low.fall) +
                          " has no presence pulse: no sensor answered it"});
  }
}

// Read slots the master held low itself, grouped by transaction.
void reads_held(const Capture& capture, const LinkLayer& link, const NetworkLayer& network,
                std::vector<Fault>& faults) {
  // Walks the transactions and the held slot indices together, which needs both in ascending
  // order, and reports one fault per transaction. With transactions over slots 0 to 39 and 40 to
  // 99 and held slots 45 and 46, the first pass ends at 40 and counts none, the second ends at 100
  // and counts two, with 45 as the first.
  const auto& held = network.reads_held_by_master;
  for (std::size_t t = 0, next = 0; t < network.transactions.size() && next < held.size(); ++t) {
    const Transaction& transaction = network.transactions[t];
    const std::size_t end = transaction.first_slot + transaction.slot_count;
    std::size_t count = 0;
    const std::size_t first = held[next];
    for (; next < held.size() && held[next] < end; ++next) ++count;
    if (count == 0) continue;
    const Slot& slot = link.slots[first];
    faults.push_back({Fault::Kind::ReadHeldByMaster, slot.low.fall,
                      "transaction #" + std::to_string(t + 1) + ": " + std::to_string(count) +
                          " read slots held low past any sensor's hold (the first " +
                          fixed(capture.us(slot.low.rise - slot.low.fall), 3) + " us at " +
                          at_text(capture, slot.low.fall) +
                          "): the master wrote 0 where a sensor was to answer, and read its own bit"});
  }
}

}  // namespace

bool presence_cut_off(const Capture& capture, const Reset& reset) {
  // The check for a rise must come first, as subtracting kNoSample would give a meaningless
  // length. If the search window were 300 samples, a rise at 900 in a capture of 1000 would leave
  // 100 and be cut off.
  return reset.low.rise != kNoSample &&
         capture.samples - reset.low.rise < capture.samples_of_us(kPresenceSearchUs);
}

std::vector<Fault> find_faults(const Capture& capture, const LinkLayer& link, const NetworkLayer& network) {
  std::vector<Fault> faults;
  held_low(capture, link, faults);
  missing_presence(capture, link, faults);
  reads_held(capture, link, network, faults);
  // The stable sort keeps faults at the same sample in the order of the calls above.
  std::stable_sort(faults.begin(), faults.end(), [](const Fault& a, const Fault& b) { return a.at < b.at; });
  return faults;
}

const char* fault_key(Fault::Kind kind) {
  switch (kind) {
    case Fault::Kind::HeldLow: return "held_low";
    case Fault::Kind::NoPresence: return "no_presence";
    case Fault::Kind::ReadHeldByMaster: return "read_held_by_master";
  }
  // Reached only by a value outside the enumerators; a new kind needs its own case or it gets an
  // empty key.
  return "";
}

std::string glitch_effect(const Glitch& glitch) {
  return glitch.high
             ? "a high of one sample inside a low phase: a sensor may take it for the end of the low"
             : "a low of one sample: a sensor may take it for the start of a time slot and fall out of "
               "step with the master";
}

}  // namespace trace
