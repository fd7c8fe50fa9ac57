#include "trace/link_layer.h"

#include "board/onewire/windows.h"

namespace trace {

namespace {

std::vector<LowPhase> low_phases(const Channel& line, bool& starts_low) {
  std::vector<LowPhase> lows;
  std::size_t i = 0;
  starts_low = !line.initial;
  if (starts_low) ++i;  // its fall is not in the capture
  for (; i < line.edges.size(); i += 2)
    lows.push_back({line.edges[i], i + 1 < line.edges.size() ? line.edges[i + 1] : kNoSample});
  return lows;
}

}  // namespace

LinkLayer decode_link(const Capture& capture, const Channel& line) {
  LinkLayer link;
  const std::vector<LowPhase> lows = low_phases(line, link.starts_low);
  link.ends_low = !lows.empty() && lows.back().rise == kNoSample;
  const std::uint64_t reset_threshold = capture.samples_of_us(kResetThresholdUs);
  const std::uint64_t longest_presence = capture.samples_of_us(board::onewire_windows::kResetLow.low_us);
  const std::uint64_t presence_search = capture.samples_of_us(kPresenceSearchUs);
  const std::uint64_t read_sample = capture.samples_of_us(board::onewire_windows::kMasterSampleUs);
  std::optional<std::size_t> awaiting_presence;  // a reset whose presence pulse may come next
  std::optional<std::size_t> open_slot;          // a slot whose successor decides its length
  for (const LowPhase& low : lows) {
    const std::uint64_t length = low.rise == kNoSample ? capture.samples - low.fall : low.rise - low.fall;
    if (awaiting_presence && length < longest_presence &&
        low.fall - link.resets[*awaiting_presence].low.rise <= presence_search) {
      link.resets[*awaiting_presence].presence = low;
      awaiting_presence.reset();
      continue;
    }
    awaiting_presence.reset();
    if (length >= reset_threshold) {
      open_slot.reset();
      link.events.push_back({LinkEvent::Kind::Reset, link.resets.size()});
      link.resets.push_back({low, std::nullopt});
      if (low.rise != kNoSample) awaiting_presence = link.resets.size() - 1;
      continue;
    }
    if (open_slot) link.slots[*open_slot].next_fall = low.fall;
    open_slot = link.slots.size();
    link.events.push_back({LinkEvent::Kind::Slot, link.slots.size()});
    link.slots.push_back({low, kNoSample, low.rise != kNoSample && length < read_sample});
  }
  return link;
}

bool carries_onewire(const Capture& capture, const Channel& line) {
  bool starts_low = false;
  const std::vector<LowPhase> lows = low_phases(line, starts_low);
  const std::uint64_t reset_low = capture.samples_of_us(kResetThresholdUs);
  const std::uint64_t within = capture.samples_of_us(1000);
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
