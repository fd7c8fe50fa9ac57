/*
 * Builds the HTML report of an analysed capture as a single page with its style and pictures
 * inside it, or a short page saying why there is no analysis. write_html first settles which
 * transactions are shown, then has one helper write each section in page order. The timeline, the
 * table and the diagrams all get that same choice, because their links meet in the ids
 * "transaction-N". Text from the capture or the caller passes through common::xml_text, mostly by
 * way of cell(), while markup and fixed titles are written as they are.
 */
#include "trace/html_report.h"

#include <ostream>

#include "board/onewire/rom_code.h"
#include "common/text.h"
#include "trace/html_plots.h"
#include "trace/report_text.h"
#include "trace/summary_report.h"
#include "trace/svg_diagram.h"
#include "trace/transaction_text.h"

namespace trace {

namespace {

constexpr std::size_t kTableRows = 1000;  // of violations, faults, glitches and lines; the JSON has them all

// Everything fits 1280 px: long words (hex, paths) wrap, pictures scale down to the width.
constexpr const char* kStyle =
    "body{font:14px sans-serif;margin:16px;color:#111;background:#fff;max-width:1240px}"
    "h1{font-size:22px}h2{font-size:18px;margin-top:28px}"
    "table{border-collapse:collapse;margin:6px 0;max-width:100%}"
    "td,th{border:1px solid #ccc;padding:2px 8px;text-align:left;vertical-align:top;overflow-wrap:anywhere}"
    "th{background:#f0f0f0;white-space:nowrap}td.number{text-align:right;font-variant-numeric:tabular-nums;"
    "white-space:nowrap}"
    ".bad{color:#c00}.mono{font-family:monospace}.verdict{font-size:20px;font-weight:bold}"
    ".pass{color:#197a19}.fail{color:#c00}#distributions{display:grid;grid-template-columns:repeat(3,1fr);"
    "gap:8px}figure.phase{margin:4px}"
    "svg{max-width:100%;height:auto}ul.legend{list-style:none;padding:0;margin:4px 0}"
    "ul.legend li{display:inline-block;margin-right:18px}ul.legend svg{vertical-align:middle}"
    "section.transaction{margin:18px 0;border-top:1px solid #ddd}";

// Takes the length of the full list, not the number of rows written, and says nothing up to 1000.
// It writes a paragraph, so it belongs after the table's closing tag.
void cut_note(std::ostream& out, std::size_t count) {
  if (count > kTableRows)
    out << "<p class=\"cut\">The first " << kTableRows << " of " << count
        << " rows; the JSON report has them all.</p>\n";
}

// Escapes the text, so callers pass it plain; escaping it beforehand would show the entities on
// the page. `type` is a class name of the style sheet and goes out as it is; null leaves the
// attribute out.
std::string cell(const std::string& text, const char* type = nullptr) {
  return std::string("<td") + (type ? std::string(" class=\"") + type + "\"" : "") + ">" +
         common::xml_text(text) + "</td>";
}

void heading(std::ostream& out, const PageOrigin& origin) {
  out << "<h1>tempnode-trace report</h1>\n<table id=\"origin\">\n";
  for (const auto& [label, value] : origin.facts)
    out << "<tr><th>" << common::xml_text(label) << "</th>" << cell(value) << "</tr>\n";
  out << "</table>\n";
}

// The verdict and the one line saying why, as the summary ends.
void verdict(std::ostream& out, const Analysis& a, const std::optional<Comparison>& comparison) {
  // The colour class comes from passed() and the words from verdict_line(); both get the same
  // arguments, so that they speak of the same outcome.
  out << "<p class=\"verdict " << (passed(a, comparison) ? "pass" : "fail") << "\" id=\"verdict\">"
      << common::xml_text(verdict_line(a, comparison)) << "</p>\n";
  // An empty statement means there is nothing to tell, and no empty paragraph is written.
  if (const std::string given = windows_statement(a.timing); !given.empty())
    out << "<p id=\"windows-given\">" << common::xml_text(given) << "</p>\n";
  const std::vector<std::string> notes = limitations(a);
  if (notes.empty()) return;
  out << "<ul id=\"notes\">";
  for (const std::string& note : notes) out << "<li>" << common::xml_text(note) << "</li>";
  out << "</ul>\n";
}

void phases_table(std::ostream& out, const Analysis& a) {
  out << "<h2>Phases against their windows</h2>\n<table "
         "id=\"phases\"><tr><th>phase</th><th>count</th><th>min "
         "us</th><th>median us</th><th>max us</th><th>window</th><th>outside</th></tr>\n";
  for (const PhaseInfo& phase : a.timing.phases) {
    const PhaseSummary& s = a.timing.summary[static_cast<std::size_t>(phase.phase)];
    // A phase that was never measured has no minimum, median or maximum, so it shows "-" instead
    // of the numbers of an empty summary.
    auto value = [&](double v) { return s.count ? fixed(v, 3) : std::string("-"); };
    out << "<tr" << (s.outside ? " class=\"bad\"" : "") << ">" << cell(phase.title)
        << cell(std::to_string(s.count), "number") << cell(value(s.min_us), "number")
        << cell(value(s.median_us), "number") << cell(value(s.max_us), "number")
        << cell(window_text(phase.window)) << cell(std::to_string(s.outside), "number") << "</tr>\n";
  }
  out << "</table>\n";
}

// The medians side by side, in the groups of the text summary: the capture, the reference and the difference.
void comparison_table(std::ostream& out, const Analysis& a, const Comparison& c) {
  out << "<h2>Against a reference</h2>\n<table id=\"against\"><tr><th>capture</th>"
      << cell(common::quoted_path(a.path)) << "</tr><tr><th>reference</th>"
      << cell(common::quoted_path(c.other_path)) << "</tr><tr><th>the same within</th>"
      << cell(fixed(c.tolerance_us, 3) + " us") << "</tr></table>\n"
      << "<table id=\"comparison\"><tr><th>phase</th><th>capture, median us</th><th>reference, median us</th>"
         "<th>difference us</th><th>verdict</th></tr>\n";
  // Goes through all the differences once per group and picks those of its driver, so the rows of
  // a group keep the order of `c.phases`. The group's title is written even if no phase follows
  // it.
  for (const auto& [driver, title] : kDriverGroups) {
    out << "<tr><th colspan=\"5\">" << title << "</th></tr>\n";
    for (const PhaseDifference& d : c.phases) {
      if (info(d.phase).driver != driver) continue;
      out << "<tr" << (d.differs ? " class=\"bad\"" : "") << ">" << cell(info(d.phase).title)
          << cell(median_text(d.median_us), "number") << cell(median_text(d.other_median_us), "number")
          << cell(difference_text(d), "number") << cell(verdict_text(d)) << "</tr>\n";
    }
  }
  out << "</table>\n";
}

void problems_tables(std::ostream& out, const Analysis& a) {
  // This heading stands even with a count of zero, so that the page states that there are none.
  // Faults and glitches have no heading unless there are some.
  out << "<h2>Violations (" << a.timing.violations.size() << ")</h2>\n";
  if (!a.timing.violations.empty()) {
    out << "<table id=\"violations\"><tr><th>at s</th><th>phase</th><th>us</th><th>window</th><th>what it "
           "means</th></tr>\n";
    // Stops at the limit that cut_note tells of; the two must use the same constant. The faults,
    // glitches and serial lines below do likewise.
    for (std::size_t i = 0; i < a.timing.violations.size() && i < kTableRows; ++i) {
      const Violation& v = a.timing.violations[i];
      out << "<tr class=\"bad\">" << cell(fixed(a.capture.seconds(v.at), 6), "number")
          << cell(info(v.phase).title) << cell(fixed(v.value_us, 3), "number")
          << cell(window_text(a.timing.phase(v.phase).window)) << cell(consequence(v)) << "</tr>\n";
    }
    out << "</table>\n";
    cut_note(out, a.timing.violations.size());
  }
  if (!a.faults.empty()) {
    out << "<h2>Faults (" << a.faults.size()
        << ")</h2>\n<table id=\"faults\"><tr><th>at s</th><th>fault</th></tr>\n";
    for (std::size_t i = 0; i < a.faults.size() && i < kTableRows; ++i)
      out << "<tr class=\"bad\">" << cell(fixed(a.capture.seconds(a.faults[i].at), 6), "number")
          << cell(a.faults[i].what) << "</tr>\n";
    out << "</table>\n";
    cut_note(out, a.faults.size());
  }
  if (!a.link.glitches.empty()) {
    out << "<h2>Glitches (" << a.link.glitches.size()
        << ")</h2>\n<p>Pulses of one sample; the phases around them are judged as the master meant "
           "them.</p>\n"
           "<table id=\"glitches\"><tr><th>at s</th><th>what a sensor makes of it</th></tr>\n";
    // Nine decimals where the other tables have six, as a glitch is one sample long: at 10 MHz
    // neighbouring samples are 0.0000001 s apart and would look the same with six.
    for (std::size_t i = 0; i < a.link.glitches.size() && i < kTableRows; ++i)
      out << "<tr class=\"bad\">" << cell(fixed(a.capture.seconds(a.link.glitches[i].at), 9), "number")
          << cell(glitch_effect(a.link.glitches[i])) << "</tr>\n";
    out << "</table>\n";
    cut_note(out, a.link.glitches.size());
  }
}

void serial_table(std::ostream& out, const Analysis& a) {
  // Without a serial channel the section is left out. With one, the heading and its counts appear
  // even if no line was read, and only the table is dropped.
  if (!a.uart) return;
  out << "<h2>Serial lines on " << common::xml_text(common::quoted(a.capture.channels[*a.uart].name))
      << " at " << a.baud << " baud (" << a.serial.size() << ", judged " << a.serial_judged()
      << ", not matching " << a.serial_mismatches() << ")</h2>\n";
  if (a.serial.empty()) return;
  out << "<table id=\"serial\"><tr><th>at s</th><th>text</th><th>expected</th><th></th></tr>\n";
  for (std::size_t i = 0; i < a.serial.size() && i < kTableRows; ++i) {
    const SerialCheck& c = a.serial[i];
    // `matches` has three states: no value for a line that was not judged, else true or false.
    // Comparing with false holds only for a judged line that differs, so an unjudged one is not
    // marked red; `!c.matches` in the last cell asks whether there is a value at all.
    out << "<tr" << (c.matches == false ? " class=\"bad\"" : "") << ">"
        << cell(fixed(a.capture.seconds(c.line.at), 6), "number") << cell(c.line.text, "mono")
        << cell(c.expected, "mono")
        << cell(!c.matches   ? "not judged"
                : *c.matches ? "matches"
                             : "differs")
        << "</tr>\n";
  }
  out << "</table>\n";
  cut_note(out, a.serial.size());
}

std::string found_codes(const std::vector<board::RomCode>& codes) {
  std::string text;
  // The comma goes before each code but the first, so one code stands alone and an empty list
  // gives an empty text.
  for (const board::RomCode& rom : codes) text += (text.empty() ? "" : ", ") + board::rom_text(rom);
  return text;
}

// The chosen transactions in a table, each linked to its diagram below it.
void transactions(std::ostream& out, const Analysis& a, const std::vector<std::size_t>& shown) {
  const std::size_t count = a.network.transactions.size();
  out << "<h2>Transactions</h2>\n<p id=\"transactions-shown\">" << TransactionChoice::describe(shown, count);
  // The hint on how to choose appears only if some transactions were left out.
  if (shown.size() < count) out << " (--transactions FIRST-LAST, or N for the first and last N, chooses)";
  out << "</p>\n";
  // The pairs hold pointers, so the lists of codes are not copied. A search that found nothing
  // gets no line.
  for (const auto& [found, what] : {std::pair{&a.network.search, "Search ROM found: "},
                                    std::pair{&a.network.alarm, "Alarm Search found: "}})
    if (!found->empty())
      out << "<p>" << what << "<span class=\"mono\">" << found_codes(*found) << "</span></p>\n";
  // With nothing chosen there is neither a table nor a heading for diagrams; the sentence above
  // has already said what is shown.
  if (shown.empty()) return;
  out << "<table id=\"transactions\"><tr><th>#</th><th>at s</th><th>decoded</th></tr>\n";
  for (const std::size_t i : shown) {
    const Transaction& t = a.network.transactions[i];
    // `i` counts from 0, while the number shown and the link count from 1: index 0 is
    // "transaction-1".
    out << "<tr><td class=\"number\"><a href=\"#transaction-" << i + 1 << "\">" << i + 1 << "</a></td>"
        << cell(fixed(a.capture.seconds(a.link.resets[t.reset].low.fall), 6), "number")
        << cell(transaction_line(a.capture, t), "mono") << "</tr>\n";
  }
  out << "</table>\n<h2>Timing diagrams</h2>\n";
  // A second pass, so that the table stands complete above the diagrams. The id is the target of
  // the links in the table and in the timeline, and has to be formed the same way in all three
  // places; write_svg takes the index from 0.
  for (const std::size_t i : shown) {
    out << "<section class=\"transaction\" id=\"transaction-" << i + 1 << "\">\n";
    write_svg(out, a, i);
    out << "</section>\n";
  }
}

}  // namespace

// The title and first facts for a page about one capture. write_html adds the channels to its own
// copy, so they do not belong here.
PageOrigin capture_origin(const Analysis& a) {
  PageOrigin origin;
  origin.title = a.path;
  origin.facts.emplace_back("capture", a.path);
  origin.facts.emplace_back("format", a.capture.format + ", " + std::to_string(a.capture.samplerate_hz) +
                                          " Hz, " + fixed(a.capture.seconds(a.capture.samples), 6) + " s");
  return origin;
}

// A complete page that needs no Analysis, for when there is none. It carries no style sheet, so
// the verdict's classes change nothing in its look.
void write_unanalysed_html(std::ostream& out, const std::string& problem) {
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>tempnode-trace: no "
         "analysis</title>\n</head><body>\n<h1>tempnode-trace</h1>\n<p class=\"verdict fail\">No analysis: "
      << common::xml_text(problem) << "</p>\n</body></html>\n";
}

void write_html(std::ostream& out, const Analysis& a, const std::optional<Comparison>& comparison,
                const PageRequest& request) {
  // Settled once for the whole page: a second choice that came out differently would leave links
  // in the timeline without a diagram to lead to.
  const std::vector<std::size_t> shown =
      request.transactions.shown(a.network.transactions.size(), request.transaction);
  // A copy, since the request is const and the channels are added after the caller's facts.
  PageOrigin origin = request.origin;
  origin.facts.emplace_back("1-Wire", a.onewire_channel().name);
  if (a.uart)
    origin.facts.emplace_back("serial",
                              a.capture.channels[*a.uart].name + " at " + std::to_string(a.baud) + " baud");
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width\">\n<title>tempnode-trace: "
      << common::xml_text(origin.title) << "</title>\n<style>" << kStyle << "</style>\n</head><body>\n";
  heading(out, origin);
  verdict(out, a, comparison);
  phases_table(out, a);
  // The table needs a comparison, but the verdict above got the optional itself, since the outcome
  // may depend on it.
  if (comparison) comparison_table(out, a, *comparison);
  problems_tables(out, a);
  out << "<h2>The whole capture</h2>\n";
  write_timeline(out, a, shown);
  out << "<h2>Readings over time</h2>\n";
  write_readings_plot(out, a);
  serial_table(out, a);
  out << "<h2>Distributions of the phases</h2>\n";
  write_distributions(out, a);
  transactions(out, a, shown);
  out << "</body></html>\n";
}

}  // namespace trace
