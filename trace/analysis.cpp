#include "trace/analysis.h"

#include <algorithm>
#include <cstdio>

#include "board/onewire/commands.h"
#include "common/text.h"
#include "trace/scratchpad.h"

namespace trace {

namespace {

// %g keeps six significant digits and drops trailing zeros, so 1.0 gives "1" and 1/24 gives
// "0.0416667".
std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Ended before the function command its ROM command leads to (Read ROM and the searches are whole
// without one).
bool cut_off_before_function(const Transaction& t) {
  if (t.function || !t.rom_command) return false;
  const std::optional<board::Follows> follows = rom_follows(t);
  return !follows || follows == board::Follows::FunctionCommand || follows == board::Follows::RomWritten;
}

bool whole_without_function(const Transaction& t) {
  const std::optional<board::Follows> follows = rom_follows(t);
  return follows == board::Follows::RomRead || follows == board::Follows::Search;
}

// Its reset is the line held low past any reset: a short.
bool shorted(const Analysis& a, const Transaction& t) {
  const LowPhase& low = a.link.resets[t.reset].low;
  return low.rise == kNoSample || a.capture.us(low.rise - low.fall) > kLongestResetUs;
}

// Whatever the master was doing in transaction `i` failed: no sensor answered its reset, its reset was
// a short, it was cut off before its function command, or a short (that began before `until`) came
// before that command did.
bool breaks_off(const Analysis& a, std::size_t i, std::uint64_t until = kNoSample) {
  const auto& transactions = a.network.transactions;
  const Transaction& t = transactions[i];
  if (!t.presence || shorted(a, t) || cut_off_before_function(t)) return true;
  if (t.function || whole_without_function(t) || i + 1 == transactions.size()) return false;
  const Transaction& after = transactions[i + 1];
  return a.link.resets[after.reset].low.fall < until && shorted(a, after);
}

// How many times the master reads the scratchpad right after each Convert T (the most of it), as the
// cycles that nothing broke off show; nothing when none is whole in the capture.
std::optional<std::size_t> reads_per_conversion(const Analysis& a) {
  const auto& transactions = a.network.transactions;
  std::optional<std::size_t> most;
  for (std::size_t i = 0; i < transactions.size(); ++i) {
    if (!transactions[i].is(board::Command::ConvertT) || breaks_off(a, i)) continue;
    std::size_t end = i + 1;
    while (end < transactions.size() && transactions[end].is(board::Command::ReadScratchpad)) ++end;
    if (end < transactions.size() && !breaks_off(a, end)) most = std::max(most.value_or(0), end - i - 1);
  }
  return most;
}

// The reading a line reports: the scratchpad reads since the line before it and since the last Convert
// T among them (a master may read twice to compare). It prints the temperature only when every one
// passes its checks and all agree; else, as when there is none, the error value.
std::string expected_text(const std::vector<const Transaction*>& reads) {
  if (reads.empty()) return kProbeErrorText;
  for (const Transaction* t : reads)
    if (!t->reading_valid || t->read != reads.back()->read || !t->sixteenths) return kProbeErrorText;
  return probe_text(*reads.back()->sixteenths);
}

std::vector<SerialCheck> check_lines(const Analysis& a, std::vector<SerialLine> lines) {
  std::vector<SerialCheck> checks;
  std::size_t next = 0;  // the first transaction after the previous line
  const auto& transactions = a.network.transactions;
  const std::optional<std::size_t> reads_due = reads_per_conversion(a);
  for (SerialLine& line : lines) {
    std::vector<const Transaction*> reads;
    // Broken off after a read, in a capture that shows no whole cycle: a read may have been due there.
    bool unknowable = false;
    const bool any_before = !transactions.empty() && a.link.resets[transactions[0].reset].low.fall < line.at;
    for (; next < transactions.size() && a.link.resets[transactions[next].reset].low.fall < line.at; ++next) {
      const Transaction& t = transactions[next];
      if (t.is(board::Command::ConvertT)) {
        reads.clear();
        unknowable = false;
      }
      if (t.is(board::Command::ReadScratchpad)) {
        reads.push_back(&t);
      } else if (breaks_off(a, next, line.at)) {
        // A read the master had yet to make failed there (and it prints the error value); after its
        // reads, nothing of the reading is lost.
        if (!reads_due)
          unknowable = unknowable || !reads.empty();
        else if (reads.size() < *reads_due)
          reads.push_back(&t);
      }
    }
    SerialCheck check{std::move(line), expected_text(reads), std::nullopt};
    // A read that failed already makes it the error value, whatever was due after it.
    unknowable = unknowable && check.expected != kProbeErrorText;
    if (any_before && check.line.ended && !unknowable) check.matches = check.line.text == check.expected;
    checks.push_back(std::move(check));
  }
  return checks;
}

}  // namespace

std::size_t Analysis::serial_judged() const {
  return std::count_if(serial.begin(), serial.end(),
                       [](const SerialCheck& c) { return c.matches.has_value(); });
}

std::size_t Analysis::serial_mismatches() const {
  return std::count_if(serial.begin(), serial.end(), [](const SerialCheck& c) { return c.matches == false; });
}

bool Analysis::passed() const {
  return !network.transactions.empty() && timing.violations.empty() && faults.empty() &&
         link.glitches.empty() && (!uart || serial_judged() > 0) && serial_mismatches() == 0;
}

Analysis analyse(std::string path, Capture capture, std::size_t onewire, std::optional<std::size_t> uart,
                 std::uint32_t baud, const std::vector<GivenWindow>& windows) {
  Analysis a;
  a.path = std::move(path);
  a.capture = std::move(capture);
  a.onewire = onewire;
  a.uart = uart;
  a.baud = baud;
  if (const std::optional<std::string> problem = time_base_problem(a.capture, a.onewire_channel()))
    throw CaptureError(common::quoted_path(a.path) + ": the time base makes no 1-Wire sense: " + *problem);
  a.link = decode_link(a.capture, a.onewire_channel());
  a.network = decode_network(a.link);
  a.timing = measure_timing(a.capture, a.link, a.network, windows);
  a.faults = find_faults(a.capture, a.link, a.network);
  if (uart) a.serial = check_lines(a, decode_serial_lines(a.capture, a.capture.channels[*uart], baud));
  return a;
}

std::vector<std::string> limitations(const Analysis& a) {
  std::vector<std::string> notes;
  const double period = a.capture.period_us();
  notes.push_back("Sampled every " + number_text(period) +
                  " us: each time is exact to one sample period, so a phase counts as outside its window "
                  "only when it lies beyond it by more than " +
                  number_text(period) + " us" +
                  (period >= 0.5
                       ? "; finer differences (half a microsecond and less) cannot be judged at this rate."
                       : "."));
  notes.push_back(
      "The master's sampling instant is not on the wire: a read slot answered 0 shows only the sensor's hold "
      "(read0_low, from the fall), so whether the master sampled before the sensor let go cannot be seen. "
      "Its margin is the earliest hold (read0_low min) less the master's sampling time, which the datasheet "
      "wants within 15 us of the fall.");
  notes.push_back(
      "A sensor's sampling instant in write slots is not on the wire either: write-1 lows must end before 15 "
      "us and write-0 lows last past 60 us for any sensor to read them right.");
  if (a.capture.cut_off)
    notes.push_back(
        "The file ends inside a record, as if its writer was stopped; its last word is left out.");
  if (a.link.starts_low)
    notes.push_back("The capture begins while the line is low; that low phase is left out.");
  if (a.link.ends_low) notes.push_back("The capture ends while the line is low; that low phase is left out.");
  if (!a.link.resets.empty() && presence_cut_off(a.capture, a.link.resets.back()) &&
      !a.link.resets.back().presence)
    notes.push_back("The capture ends too soon after the last reset to see whether a sensor answered it.");
  if (a.capture.period_us() >= kShortestPhaseUs)
    notes.push_back(
        "A sample is no shorter than the shortest 1-Wire phase (1 us): a pulse of one sample may "
        "be a phase, so glitches are not told apart at this rate.");
  if (a.network.slots_before_first_reset)
    notes.push_back(std::to_string(a.network.slots_before_first_reset) +
                    " slots before the first reset are not decoded.");
  if (a.onewire_channel().dropped) notes.push_back("The 1-Wire channel changed level too often to be kept.");
  return notes;
}

}  // namespace trace
