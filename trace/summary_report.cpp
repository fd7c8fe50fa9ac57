/*
 * Prints an Analysis as plain text in fixed sections: phases, transactions, violations, faults and
 * glitches, serial lines and, if one was made, the comparison with a reference. write_summary sets
 * the order and ends with the notes and the verdict line. The section functions only read the
 * analysis and write to the stream; long lists are cut, but their headings give the full count.
 * windows_statement and verdict_line return strings without a newline, so that other callers can
 * place them in their own output.
 */
#include "trace/summary_report.h"

#include <cstdio>
#include <ostream>
#include <sstream>

#include "board/onewire/rom_code.h"
#include "common/text.h"
#include "trace/report_text.h"
#include "trace/transaction_text.h"

namespace trace {

namespace {

// Violations and serial lines shown, and transactions; the JSON has them all.
constexpr std::size_t kListed = 20;
// For 250 transactions, 200 are listed and the last line says that 50 more follow.
constexpr std::size_t kListedTransactions = 200;

// Pads to the width but never cuts: text as wide as the column or wider gets one space, so
// neighbours stay apart though the row shifts. "count" in a column of 8 gets three spaces.
std::string column(const std::string& text, std::size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

void phases(std::ostream& out, const Analysis& a) {
  out << column("phase", 28) << column("count", 8) << column("min us", 10) << column("median us", 11)
      << column("max us", 10) << column("window", 14) << "outside\n";
  for (const PhaseInfo& phase : a.timing.phases) {
    // The summary array is indexed by the enum's value, not by the position in timing.phases, so
    // the order of the rows may change freely.
    const PhaseSummary& s = a.timing.summary[static_cast<std::size_t>(phase.phase)];
    // A phase that did not occur shows "-", as its minimum, median and maximum would mean nothing.
    auto value = [&](double v) { return s.count ? fixed(v, 3) : std::string("-"); };
    out << column(phase.title, 28) << column(std::to_string(s.count), 8) << column(value(s.min_us), 10)
        << column(value(s.median_us), 11) << column(value(s.max_us), 10)
        << column(window_text(phase.window), 14) << s.outside << '\n';
  }
}

void transactions(std::ostream& out, const Analysis& a) {
  out << "\ntransactions: " << a.network.transactions.size() << '\n';
  for (std::size_t i = 0; i < a.network.transactions.size(); ++i) {
    if (i == kListedTransactions) {
      out << "  ... and " << a.network.transactions.size() - i << " more\n";
      break;
    }
    // Numbered from 1 for the reader, while the index counts from 0. The time is the fall of the
    // reset that opened the transaction.
    const Transaction& t = a.network.transactions[i];
    out << "  " << column(std::string("#").append(std::to_string(i + 1)), 7)
        << column(fixed(a.capture.seconds(a.link.resets[t.reset].low.fall), 6) + " s", 13)
        << transaction_line(a.capture, t) << '\n';
  }
  // The pairs hold pointers so that the ROM lists are not copied; an empty list prints no line.
  for (const auto& [found, what] : {std::pair{&a.network.search, "Search ROM found:"},
                                    std::pair{&a.network.alarm, "Alarm Search found:"}}) {
    if (found->empty()) continue;
    out << what;
    for (const board::RomCode& rom : *found) out << ' ' << hex_bytes(rom);
    out << '\n';
  }
}

// The heading is printed even for 0, unlike those for faults and glitches, so the reader sees that
// the check was made.
void violations(std::ostream& out, const Analysis& a) {
  out << "\nviolations: " << a.timing.violations.size() << '\n';
  for (std::size_t i = 0; i < a.timing.violations.size() && i < kListed; ++i) {
    // The window comes from timing.phase(), the one the value was judged by; info() holds the
    // published one, which a given window may have replaced.
    const Violation& v = a.timing.violations[i];
    out << "  at " << fixed(a.capture.seconds(v.at), 6) << " s: " << info(v.phase).title << " "
        << fixed(v.value_us, 3) << " us, window " << window_text(a.timing.phase(v.phase).window) << ": "
        << consequence(v) << '\n';
  }
  if (a.timing.violations.size() > kListed)
    out << "  ... and " << a.timing.violations.size() - kListed << " more\n";
}

void faults(std::ostream& out, const Analysis& a) {
  if (!a.faults.empty()) out << "\nfaults: " << a.faults.size() << '\n';
  for (std::size_t i = 0; i < a.faults.size() && i < kListed; ++i) out << "  " << a.faults[i].what << '\n';
  if (a.faults.size() > kListed) out << "  ... and " << a.faults.size() - kListed << " more\n";
  // Each glitch is shown with one sample period as its width, such as 41.7 ns at 24 MHz. The time
  // has nine decimals, as six could not tell neighbouring samples apart at such rates.
  const auto& glitches = a.link.glitches;
  if (!glitches.empty())
    out << "\nglitches: " << glitches.size() << " (left out: the phases around them are judged as the master "
        << "meant them)\n";
  for (std::size_t i = 0; i < glitches.size() && i < kListed; ++i)
    out << "  at " << fixed(a.capture.seconds(glitches[i].at), 9) << " s, "
        << fixed(a.capture.period_us() * 1000, 1) << " ns: " << glitch_effect(glitches[i]) << '\n';
  if (glitches.size() > kListed) out << "  ... and " << glitches.size() - kListed << " more\n";
}

void serial(std::ostream& out, const Analysis& a) {
  if (!a.uart) return;
  out << "\nserial lines on " << common::quoted(a.capture.channels[*a.uart].name) << " at " << a.baud
      << " baud: " << a.serial.size() << ", judged: " << a.serial_judged()
      << ", not matching the reading before them: " << a.serial_mismatches() << '\n';
  std::size_t listed = 0;
  for (const SerialCheck& c : a.serial) {
    // The count is compared before it is raised, so 20 lines are printed and a 21st gives the
    // dots.
    if (listed++ == kListed) {
      out << "  ...\n";
      break;
    }
    // matches has three states: empty when the line was not judged, otherwise true or false.
    const char* verdict = !c.matches ? "not judged" : *c.matches ? "matches" : "DIFFERS";
    out << "  at " << fixed(a.capture.seconds(c.line.at), 6) << " s: " << common::quoted(c.line.text) << ' '
        << verdict;
    // True only for a judged mismatch: an empty optional does not equal false, so lines not judged
    // print no expected text.
    if (c.matches == false) out << ", expected " << common::quoted(c.expected);
    out << '\n';
  }
}

// The medians side by side, the master's phases apart from the sensors': a different master explains
// the one group, a different sensor the other.
void comparison(std::ostream& out, const Analysis& a, const Comparison& c) {
  out << "\nagainst a reference: phase medians in us, the same within " << fixed(c.tolerance_us, 3)
      << " us\n  capture:   " << common::quoted_path(a.path)
      << "\n  reference: " << common::quoted_path(c.other_path) << '\n';
  for (const auto& [driver, title] : kDriverGroups) {
    out << "  " << column(title, 30) << column("capture", 11) << column("reference", 11) << "difference\n";
    for (const PhaseDifference& d : c.phases) {
      // The list is walked once for each driver group, which sorts the phases under their titles
      // and keeps their order within a group.
      if (info(d.phase).driver != driver) continue;
      out << "    " << column(info(d.phase).title, 28) << column(median_text(d.median_us), 11)
          << column(median_text(d.other_median_us), 11) << column(difference_text(d), 11) << verdict_text(d)
          << '\n';
    }
  }
}

}  // namespace

std::string windows_statement(const Timing& timing) {
  if (timing.given.empty()) return "";
  std::string text = "judged by windows given with --window in place of the published ones:";
  for (std::size_t i = 0; i < timing.given.size(); ++i) {
    const GivenWindow& g = timing.given[i];
    // A comma goes before each entry but the first, and the published window follows in brackets
    // so that the replacement can be seen.
    text += std::string(i ? "," : "") + " " + info(g.phase).key + " " + window_text(g.window) +
            " (published " + window_text(info(g.phase).window) + ")";
  }
  return text;
}

void write_summary(std::ostream& out, const Analysis& a, const std::optional<Comparison>& c) {
  out << common::quoted_path(a.path) << ": " << a.capture.format << ", " << a.capture.samplerate_hz << " Hz, "
      << fixed(a.capture.seconds(a.capture.samples), 6) << " s; 1-Wire on "
      << common::quoted(a.onewire_channel().name) << "\n\n";
  // The statement is empty when no window was given, and then its blank line is left out too.
  if (const std::string given = windows_statement(a.timing); !given.empty()) out << given << "\n\n";
  phases(out, a);
  transactions(out, a);
  violations(out, a);
  faults(out, a);
  serial(out, a);
  if (c) comparison(out, a, *c);
  out << '\n';
  for (const std::string& note : limitations(a)) out << "note: " << note << '\n';
  out << verdict_line(a, c) << '\n';
}

// passed() alone decides between PASS and FAIL; the rest of the line gives the figures. The
// violation count is always written, so the optional part before it ends in a comma and those
// after it begin with one.
std::string verdict_line(const Analysis& a, const std::optional<Comparison>& c) {
  std::ostringstream out;
  out << (passed(a, c) ? "PASS" : "FAIL") << ": ";
  if (a.network.transactions.empty())
    out << "no 1-Wire reset on " << common::quoted(a.onewire_channel().name) << ", ";
  out << a.timing.violations.size() << " phases outside their windows";
  if (!a.faults.empty()) out << ", " << a.faults.size() << " faults (the first: " << a.faults[0].what << ")";
  if (!a.link.glitches.empty()) out << ", " << a.link.glitches.size() << " glitches";
  if (a.uart) {
    out << ", " << a.serial_mismatches() << " serial lines not matching";
    // Without this, "0 serial lines not matching" would read as agreement when no line was
    // compared at all.
    if (a.serial_judged() == 0)
      out << ", no serial line judged on " << common::quoted(a.capture.channels[*a.uart].name) << " at "
          << a.baud << " baud (none ended after a transaction)";
  }
  if (c)
    out << ", " << (c->differs() ? "medians differ from " : "medians agree with ")
        << common::quoted_path(c->other_path);
  if (!a.timing.given.empty()) out << "; by the windows given with --window";
  return out.str();
}

}  // namespace trace
