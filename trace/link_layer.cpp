/*
 * Turns a channel's list of edges into low phases and sorts these into resets, presence pulses and
 * time slots. Edges alternate, so the initial level and an edge's position tell a fall from a
 * rise. decode_link drops glitches, pairs the edges, then classifies the phases in one pass in
 * time order; its events index the separate reset and slot lists. The other two public functions
 * reuse the pairing to judge whether a time base is plausible and whether a channel looks like
 * 1-Wire.
 */
#include "trace/link_layer.h"

#include <algorithm>
#include <span>

#include "common/text.h"
#include "trace/report_text.h"

namespace trace {

namespace {

// Fewer low phases than a byte's slots do not tell a time base.
constexpr std::size_t kFewestLowsForTimeBase = 8;

using EdgeSpan = std::span<const std::uint64_t>;

// The line's edges without the glitches (recorded when `glitches` is given): a pulse of one sample, where
// one sample is shorter than any phase of the bus. Dropping them in pairs leaves the initial level as it
// is; `kept` holds the edges only when there is a glitch to drop, else they are the line's own.
EdgeSpan without_glitches(const Capture& capture, const Channel& line, std::vector<Glitch>* glitches,
                          std::vector<std::uint64_t>& kept) {
  // At 1 MHz a sample lasts 1 µs and a one-sample pulse may be a real phase, so nothing is
  // dropped; at 4 MHz it lasts 0.25 µs and cannot be one.
  if (capture.period_us() >= kShortestPhaseUs) return line.edges;
  const auto& e = line.edges;
  auto one_sample_apart = [](std::uint64_t edge, std::uint64_t next) { return next - edge == 1; };
  const auto first = std::adjacent_find(e.begin(), e.end(), one_sample_apart);
  if (first == e.end()) return line.edges;
  kept.reserve(e.size());
  kept.assign(e.begin(), first);
  // Pairs are taken greedily from the left: of the edges 100, 101, 102, 200 the first two go, then
  // 102 is compared with 200 and both stay.
  for (auto i = static_cast<std::size_t>(first - e.begin()); i < e.size(); ++i) {
    if (i + 1 < e.size() && one_sample_apart(e[i], e[i + 1])) {
      // Edges with an even index leave the line at the opposite of its initial level: from a high
      // line, edge 0 leads to low.
      const bool high = line.initial != (i % 2 == 0);  // the level after edge i
      if (glitches) glitches->push_back({e[i], high});
      ++i;
      continue;
    }
    kept.push_back(e[i]);
  }
  return kept;
}

// From a high line, the edges 10, 70, 90 give the phases (10, 70) and (90, kNoSample). Only the
// last phase can lack a rise.
std::vector<LowPhase> low_phases(bool initial, EdgeSpan edges, bool& starts_low) {
  std::vector<LowPhase> lows;
  std::size_t i = 0;
  starts_low = !initial;
  if (starts_low) ++i;  // its fall is not in the capture
  for (; i < edges.size(); i += 2)
    lows.push_back({edges[i], i + 1 < edges.size() ? edges[i + 1] : kNoSample});
  return lows;
}

}  // namespace

LinkLayer decode_link(const Capture& capture, const Channel& line) {
  LinkLayer link;
  // Must outlive the edges below, which may be a view into it.
  std::vector<std::uint64_t> kept;
  const EdgeSpan edges = without_glitches(capture, line, &link.glitches, kept);
  const std::vector<LowPhase> lows = low_phases(line.initial, edges, link.starts_low);
  if (link.starts_low) link.leading_low_rise = edges.empty() ? kNoSample : edges.front();
  link.ends_low = !lows.empty() && lows.back().rise == kNoSample;
  const std::uint64_t reset_threshold = capture.samples_of_us(kResetThresholdUs);
  const std::uint64_t longest_presence = capture.samples_of_us(board::onewire_windows::kResetLow.low_us);
  const std::uint64_t presence_search = capture.samples_of_us(kPresenceSearchUs);
  const std::uint64_t read_sample = capture.samples_of_us(board::onewire_windows::kMasterSampleUs);
  std::optional<std::size_t> awaiting_presence;  // a reset whose presence pulse may come next
  std::optional<std::size_t> open_slot;          // a slot whose successor decides its length
  for (const LowPhase& low : lows) {
    // A low still open when the capture ends is measured up to the last sample, which can already
    // be enough for a reset.
    const std::uint64_t length = low.rise == kNoSample ? capture.samples - low.fall : low.rise - low.fall;
    // Tested before the reset threshold because a presence pulse may be longer than that: a 300 µs
    // low starting 30 µs after a reset's rise is its presence, while the same low elsewhere is a
    // reset.
    if (awaiting_presence && length < longest_presence &&
        low.fall - link.resets[*awaiting_presence].low.rise <= presence_search) {
      link.resets[*awaiting_presence].presence = low;
      awaiting_presence.reset();
      continue;
    }
    // Only the first low after a reset can answer it.
    awaiting_presence.reset();
    if (length >= reset_threshold) {
      // The last slot before a reset keeps next_fall at kNoSample.
      open_slot.reset();
      // The event takes the size before the push, which is the index the new reset will have.
      link.events.push_back({LinkEvent::Kind::Reset, link.resets.size()});
      link.resets.push_back({low, std::nullopt});
      // A reset that never rises gets no presence search, which needs its rise for the subtraction
      // above.
      if (low.rise != kNoSample) awaiting_presence = link.resets.size() - 1;
      continue;
    }
    if (open_slot) link.slots[*open_slot].next_fall = low.fall;
    open_slot = link.slots.size();
    link.events.push_back({LinkEvent::Kind::Slot, link.slots.size()});
    const bool ended = low.rise != kNoSample;
    // A low cut off by the end of the capture reads as 0 but is not marked past_hold, since its
    // real length is unknown.
    link.slots.push_back(
        {low, kNoSample, ended && length < read_sample, ended && capture.us(length) > kLongestHoldUs});
  }
  return link;
}

// Works on the raw edges, glitches included, because one-sample lows are part of what it looks
// for.
std::optional<std::string> time_base_problem(const Capture& capture, const Channel& line) {
  bool starts_low = false;
  std::vector<std::uint64_t> lengths;
  for (const LowPhase& low : low_phases(line.initial, line.edges, starts_low))
    if (low.rise != kNoSample) lengths.push_back(low.rise - low.fall);
  if (lengths.size() < kFewestLowsForTimeBase) return std::nullopt;
  const auto [shortest, longest] = std::minmax_element(lengths.begin(), lengths.end());
  const std::string all =
      "all " + std::to_string(lengths.size()) + " low phases on " + common::quoted(line.name);
  const std::string check = "; is the time base (the VCD's timescale, the sample rate) right?";
  if (capture.us(*shortest) > kLongestResetUs)
    return all + " last longer than any reset (" + std::to_string(kLongestResetUs) + " us): the shortest " +
           duration_text(capture.us(*shortest)) + check;
  // If even the longest low is too short, they all are: 500 µs resets recorded as 0.5 µs end up
  // here.
  if (*longest <= 1 || capture.us(*longest) < kShortestPhaseUs)
    return all + " last at most " + duration_text(capture.us(*longest)) + " (one sample is " +
           duration_text(capture.period_us()) + "), shorter than any 1-Wire phase" + check;
  return std::nullopt;
}

bool carries_onewire(const Capture& capture, const Channel& line) {
  bool starts_low = false;
  std::vector<std::uint64_t> kept;
  const std::vector<LowPhase> lows =
      low_phases(line.initial, without_glitches(capture, line, nullptr, kept), starts_low);
  const std::uint64_t reset_low = capture.samples_of_us(kResetThresholdUs);
  const std::uint64_t within = capture.samples_of_us(1000);
  // Stopping before the last low means lows[i] has a rise; only the next one needs the check for
  // kNoSample.
  for (std::size_t i = 0; i + 1 < lows.size(); ++i) {
    const LowPhase& reset = lows[i];
    const LowPhase& next = lows[i + 1];
    if (reset.rise - reset.fall >= reset_low && next.fall - reset.rise <= within && next.rise != kNoSample &&
        next.rise - next.fall < reset_low)
      return true;
  }
  return false;
}

}  // namespace trace
