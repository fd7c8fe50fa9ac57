#include "trace/html_report.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <sstream>

#include "common/text.h"
#include "trace/report_text.h"
#include "trace/summary_report.h"
#include "trace/svg_diagram.h"
#include "trace/transaction_text.h"

namespace trace {

namespace {

constexpr std::size_t kTableRows = 1000;  // of transactions, violations and lines; the JSON has them all
constexpr int kBins = 48;

double percentile(std::vector<Measurement> values, double fraction) {
  const auto at =
      values.begin() + static_cast<std::ptrdiff_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), at, values.end(),
                   [](const Measurement& a, const Measurement& b) { return a.value_us < b.value_us; });
  return at->value_us;
}

// A histogram of one phase's values on a µs axis, its window shaded.
void distribution(std::ostream& out, const Analysis& a, const PhaseInfo& phase) {
  const auto& values = a.timing.measured[static_cast<std::size_t>(phase.phase)];
  const PhaseSummary& s = a.timing.summary[static_cast<std::size_t>(phase.phase)];
  constexpr double kWidth = 420, kHeight = 120, kLeft = 10, kBase = 90;
  // The axis spans the window and the values but for the rarest: one idle gap of milliseconds would
  // squeeze all the rest into the first bar. Those beyond the axis count in the last bar.
  double top = phase.window.bounded() ? phase.window.high_us * 1.25 : phase.window.low_us * 2.0;
  if (s.count) top = std::max(top, percentile(values, 0.99) * 1.05);
  const double scale = (kWidth - 2 * kLeft) / top;
  std::vector<std::size_t> bins(kBins, 0);
  for (const Measurement& m : values)
    ++bins[std::min<std::size_t>(kBins - 1, static_cast<std::size_t>(m.value_us / top * kBins))];
  const std::size_t most = std::max<std::size_t>(1, *std::max_element(bins.begin(), bins.end()));
  out << "<figure class=\"phase\"><figcaption>" << phase.title << " (" << window_text(phase.window)
      << "): " << s.count << " measured";
  if (s.count) out << ", median " << fixed(s.median_us, 2) << " us, " << s.outside << " outside";
  out << "</figcaption>\n<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"distribution\" id=\"dist-"
      << phase.key << "\" viewBox=\"0 0 " << kWidth << ' ' << kHeight << "\" width=\"" << kWidth
      << "\" height=\"" << kHeight << "\">\n";
  const double window_left = kLeft + phase.window.low_us * scale;
  const double window_right = phase.window.bounded() ? kLeft + phase.window.high_us * scale : kWidth - kLeft;
  out << "<rect x=\"" << fixed(window_left, 1) << "\" y=\"8\" width=\""
      << fixed(window_right - window_left, 1) << "\" height=\"" << kBase - 8
      << "\" fill=\"#2ca02c\" fill-opacity=\"0.18\"/>\n";
  const double bin_width = (kWidth - 2 * kLeft) / kBins;
  for (int b = 0; b < kBins; ++b) {
    if (bins[b] == 0) continue;
    const double height = (kBase - 12) * static_cast<double>(bins[b]) / static_cast<double>(most) + 2;
    const double from = top * b / kBins, to = top * (b + 1) / kBins;
    const bool bad = outside(phase.window, from, a.timing.tolerance_us) &&
                     outside(phase.window, to, a.timing.tolerance_us);
    out << "<rect class=\"bar\" x=\"" << fixed(kLeft + b * bin_width, 1) << "\" y=\""
        << fixed(kBase - height, 1) << "\" width=\"" << fixed(bin_width - 1, 1) << "\" height=\""
        << fixed(height, 1) << "\" fill=\"" << (bad ? "#c00" : "#1f5fbf") << "\"><title>" << fixed(from, 1)
        << "-" << fixed(to, 1) << " us: " << bins[b] << "</title></rect>\n";
  }
  out << "<line x1=\"" << kLeft << "\" y1=\"" << kBase << "\" x2=\"" << kWidth - kLeft << "\" y2=\"" << kBase
      << "\" stroke=\"#444\"/>\n";
  for (int tick = 0; tick <= 4; ++tick) {
    const double us = top * tick / 4;
    out << "<text x=\"" << fixed(kLeft + us * scale, 1) << "\" y=\"" << kBase + 16
        << "\" font-size=\"10\" text-anchor=\""
        << (tick == 0   ? "start"
            : tick == 4 ? "end"
                        : "middle")
        << "\">" << (tick == 4 && s.count && s.max_us > top ? "> " : "") << fixed(us, 0) << " us</text>\n";
  }
  out << "</svg></figure>\n";
}

struct Point {
  double seconds, celsius;
};

// The readings decoded from the bus and, with --uart, the values the probe printed.
void readings_plot(std::ostream& out, const Analysis& a) {
  std::vector<Point> bus, printed;
  for (const Transaction& t : a.network.transactions)
    if (t.is(board::Command::ReadScratchpad) && t.sixteenths && t.reading_valid)
      bus.push_back({a.capture.seconds(a.link.resets[t.reset].low.fall), *t.sixteenths / 16.0});
  for (const SerialCheck& c : a.serial) {
    char* end = nullptr;
    const double value = std::strtod(c.line.text.c_str(), &end);
    if (!c.line.text.empty() && end == c.line.text.c_str() + c.line.text.size() && std::isfinite(value) &&
        value > -1000)
      printed.push_back({a.capture.seconds(c.line.at), value});
  }
  constexpr double kWidth = 900, kHeight = 280, kLeft = 60, kRight = 20, kTop = 20, kBottom = 40;
  double low = 1e9, high = -1e9;
  for (const auto* series : {&bus, &printed})
    for (const Point& p : *series) low = std::min(low, p.celsius), high = std::max(high, p.celsius);
  if (low > high) low = 0, high = 1;
  if (high - low < 1) low -= 0.5, high += 0.5;
  const double duration = std::max(a.capture.seconds(a.capture.samples), 1e-6);
  auto px = [&](const Point& p) { return kLeft + p.seconds / duration * (kWidth - kLeft - kRight); };
  auto py = [&](const Point& p) {
    return kTop + (high - p.celsius) / (high - low) * (kHeight - kTop - kBottom);
  };
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"readings-plot\" viewBox=\"0 0 " << kWidth << ' '
      << kHeight << "\" width=\"" << kWidth << "\" height=\"" << kHeight << "\">\n<rect x=\"" << kLeft
      << "\" y=\"" << kTop << "\" width=\"" << kWidth - kLeft - kRight << "\" height=\""
      << kHeight - kTop - kBottom << "\" fill=\"#f7f7f7\" stroke=\"#888\"/>\n";
  for (int tick = 0; tick <= 4; ++tick) {
    const double celsius = low + (high - low) * tick / 4, seconds = duration * tick / 4;
    out << "<text x=\"" << kLeft - 6 << "\" y=\"" << fixed(py({0, celsius}) + 4, 1)
        << "\" font-size=\"11\" text-anchor=\"end\">" << fixed(celsius, 2) << " C</text>\n<text x=\""
        << fixed(px({seconds, 0}), 1) << "\" y=\"" << kHeight - kBottom + 16
        << "\" font-size=\"11\" text-anchor=\"middle\">" << fixed(seconds, 2) << " s</text>\n";
  }
  auto series = [&](const std::vector<Point>& points, const char* id, const char* colour, double radius) {
    if (points.empty()) return;
    std::string line;
    for (const Point& p : points) line += fixed(px(p), 1) + "," + fixed(py(p), 1) + " ";
    out << "<g id=\"" << id << "\"><polyline points=\"" << line << "\" fill=\"none\" stroke=\"" << colour
        << "\" stroke-width=\"1.5\"/>\n";
    for (const Point& p : points)
      out << "<circle cx=\"" << fixed(px(p), 1) << "\" cy=\"" << fixed(py(p), 1) << "\" r=\"" << radius
          << "\" fill=\"" << colour << "\"><title>" << fixed(p.seconds, 6) << " s: " << fixed(p.celsius, 4)
          << " C</title></circle>\n";
    out << "</g>\n";
  };
  series(bus, "bus-readings", "#1f5fbf", 4);
  series(printed, "printed-readings", "#d62728", 2.5);
  if (bus.empty() && printed.empty())
    out << "<text x=\"" << kWidth / 2 << "\" y=\"" << kHeight / 2
        << "\" text-anchor=\"middle\">no readings in this capture</text>\n";
  out << "</svg>\n<p class=\"legend\"><span style=\"color:#1f5fbf\">&#9679; scratchpad readings on the "
         "bus</span> "
         "<span style=\"color:#d62728\">&#9679; values printed on the serial line</span></p>\n";
}

// Closes a table, saying where it stopped short of all there is.
void end_table(std::ostream& out, std::size_t count) {
  out << "</table>\n";
  if (count > kTableRows)
    out << "<p class=\"cut\">The first " << kTableRows << " of " << count
        << " rows; the JSON report has them all.</p>\n";
}

void tables(std::ostream& out, const Analysis& a) {
  out << "<h2>Transactions (" << a.network.transactions.size()
      << ")</h2>\n<table><tr><th>#</th><th>at s</th><th>decoded</th></tr>\n";
  for (std::size_t i = 0; i < a.network.transactions.size() && i < kTableRows; ++i) {
    const Transaction& t = a.network.transactions[i];
    out << "<tr><td>" << i + 1 << "</td><td>" << fixed(a.capture.seconds(a.link.resets[t.reset].low.fall), 6)
        << "</td><td class=\"mono\">" << common::xml_text(transaction_line(a.capture, t)) << "</td></tr>\n";
  }
  end_table(out, a.network.transactions.size());
  out << "<h2>Violations (" << a.timing.violations.size()
      << ")</h2>\n<table><tr><th>at s</th><th>phase</th><th>us</th><th>window</th></tr>\n";
  for (std::size_t i = 0; i < a.timing.violations.size() && i < kTableRows; ++i) {
    const Violation& v = a.timing.violations[i];
    out << "<tr class=\"bad\"><td>" << fixed(a.capture.seconds(v.at), 6) << "</td><td>" << info(v.phase).title
        << "</td><td>" << fixed(v.value_us, 3) << "</td><td>" << window_text(a.timing.phase(v.phase).window)
        << "</td></tr>\n";
  }
  end_table(out, a.timing.violations.size());
  if (!a.uart) return;
  out << "<h2>Serial lines (" << a.serial.size()
      << ")</h2>\n<table><tr><th>at s</th><th>text</th><th>expected</th><th></th></tr>\n";
  for (std::size_t i = 0; i < a.serial.size() && i < kTableRows; ++i) {
    const SerialCheck& c = a.serial[i];
    out << "<tr" << (c.matches == false ? " class=\"bad\"" : "") << "><td>"
        << fixed(a.capture.seconds(c.line.at), 6) << "</td><td class=\"mono\">"
        << common::xml_text(c.line.text) << "</td><td class=\"mono\">" << c.expected << "</td><td>"
        << (!c.matches   ? "not judged"
            : *c.matches ? "matches"
                         : "differs")
        << "</td></tr>\n";
  }
  end_table(out, a.serial.size());
}

}  // namespace

void write_unanalysed_html(std::ostream& out, const std::string& problem) {
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>tempnode-trace: no "
         "analysis</title>\n</head><body>\n<h1>tempnode-trace</h1>\n<p class=\"verdict fail\">No analysis: "
      << common::xml_text(problem) << "</p>\n</body></html>\n";
}

void write_html(std::ostream& out, const Analysis& a, const std::optional<Comparison>& comparison,
                std::optional<std::size_t> transaction) {
  const bool passed = a.passed() && !(comparison && comparison->differs());
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>tempnode-trace: "
      << common::xml_text(a.path)
      << "</title>\n<style>body{font:14px sans-serif;margin:16px;color:#111;background:#fff}"
         "table{border-collapse:collapse;margin:6px 0}td,th{border:1px solid #ccc;padding:2px "
         "8px;text-align:left}"
         ".bad{color:#c00}.mono{font-family:monospace}.verdict{font-size:20px;font-weight:bold}"
         ".pass{color:#197a19}.fail{color:#c00}figure.phase{display:inline-block;margin:6px}"
         ".scroll{overflow-x:auto;border:1px solid #ddd}</style>\n</head><body>\n<h1>tempnode-trace</h1>\n<p>"
      << common::xml_text(a.path) << ": " << a.capture.format << ", " << a.capture.samplerate_hz << " Hz, "
      << fixed(a.capture.seconds(a.capture.samples), 6) << " s; 1-Wire on "
      << common::xml_text(a.onewire_channel().name) << "</p>\n"
      << "<p class=\"verdict " << (passed ? "pass\">PASS" : "fail\">FAIL") << "</p>\n";
  if (const std::string given = windows_statement(a.timing); !given.empty())
    out << "<p id=\"windows-given\">" << common::xml_text(given) << "</p>\n";
  std::ostringstream summary;
  write_summary(summary, a, comparison);
  out << "<h2>Summary</h2>\n<pre id=\"summary\">" << common::xml_text(summary.str())
      << "</pre>\n<h2>Timing diagram</h2>\n";
  if (transaction) {
    out << "<div class=\"scroll\">\n";
    write_svg(out, a, *transaction);
    out << "</div>\n";
  } else {
    out << "<p>No transaction in this capture.</p>\n";
  }
  out << "<h2>Phases against their windows</h2>\n<div id=\"distributions\">\n";
  for (const PhaseInfo& phase : a.timing.phases) distribution(out, a, phase);
  out << "</div>\n<h2>Readings over time</h2>\n";
  readings_plot(out, a);
  tables(out, a);
  out << "</body></html>\n";
}

}  // namespace trace
