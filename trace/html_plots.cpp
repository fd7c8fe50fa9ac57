/*
 * Draws a decoded capture as inline SVG written straight to a stream: marks along the capture's
 * length, temperatures over time, and a histogram for each phase. Each writer takes its scale from
 * the Analysis, reduces the data to what the width can show, and writes marks, axis and legend.
 * Bus readings and printed values pass through the same steps as series of points, while power-up
 * readings are kept apart from them. The page around the pictures must hold an element with the id
 * "transaction-N" for each transaction that the timeline links to.
 */
#include "trace/html_plots.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>

#include "board/onewire/rom_code.h"
#include "common/text.h"
#include "trace/report_text.h"

namespace trace {

namespace {

constexpr int kBins = 48;                    // of a distribution
// In the sensor's unit of 1/16 degree, so 1360. Bus readings are compared with it as whole
// numbers, printed values with 1360 / 16.0 = 85.0.
constexpr int kPowerUpSixteenths = 85 * 16;  // what a sensor holds until its first conversion
constexpr std::size_t kMostCircles = 300;    // of a series; past that the line alone
constexpr const char* kSeriesColours[] = {"#1f5fbf", "#2ca02c", "#9467bd", "#8c564b", "#17becf", "#bcbd22"};
// The readings legend knows the printed series by this very pointer, so that series must be given
// this constant and not another literal with the same text.
constexpr const char* kPrintedColour = "#d62728";

// An SVG that scales down to the page's width, `width` by `height` user units.
void open_svg(std::ostream& out, const char* id, double width, double height) {
  // The id goes out unescaped, so it must be plain text. The caller writes the closing tag. The
  // width and height are the natural size; it is the page's style, with max-width and automatic
  // height, that lets the viewBox scale down.
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"" << id << "\" class=\"plot\" viewBox=\"0 0 "
      << width << ' ' << height << "\" width=\"" << width << "\" height=\"" << height << "\">\n";
}

std::string tick_text(double value, int decimals) {
  const std::string text = fixed(value, decimals);
  return text == "-0" ? "0" : text;
}

// A horizontal axis from `left` to `right` user units at `y` for [low, high], its ticks round.
void time_axis(std::ostream& out, double left, double right, double y, double low, double high,
               const char* unit) {
  // Needs low < high, because each tick's place is divided by their difference. The callers see to
  // that by keeping the upper end above zero.
  out << "<line x1=\"" << left << "\" y1=\"" << y << "\" x2=\"" << right << "\" y2=\"" << y
      << "\" stroke=\"#444\"/>\n";
  const Ticks ticks = round_ticks(low, high);
  for (const double value : ticks.values) {
    // Linear from value to user units: on an axis of 0 to 10 s from 150 to 1180, the tick at 4 s
    // stands at 150 + 0.4 * 1030 = 562.
    const double at = left + (value - low) / (high - low) * (right - left);
    out << "<line x1=\"" << fixed(at, 1) << "\" y1=\"" << y << "\" x2=\"" << fixed(at, 1) << "\" y2=\""
        << y + 4 << "\" stroke=\"#444\"/><text x=\"" << fixed(at, 1) << "\" y=\"" << y + 16
        << "\" font-size=\"11\" text-anchor=\"middle\">" << tick_text(value, ticks.decimals) << ' ' << unit
        << "</text>\n";
  }
}

// One legend entry: a swatch drawn by `mark` (at the entry's x, y) and its text.
struct LegendEntry {
  // The mark is SVG source and goes out as it is, drawn to fit a box of 22 by 12; the text is
  // plain and gets escaped by legend().
  std::string mark, text;
};

void legend(std::ostream& out, const std::vector<LegendEntry>& entries) {
  out << "<ul class=\"legend\">";
  for (const LegendEntry& e : entries)
    out << "<li><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"22\" height=\"12\" viewBox=\"0 0 22 12\">"
        << e.mark << "</svg> " << common::xml_text(e.text) << "</li>";
  out << "</ul>\n";
}

// Samples gathered per pixel column: counts of marks where they are too many to draw one by one.
std::vector<std::size_t> per_column(const std::vector<std::uint64_t>& at, std::uint64_t samples,
                                    int columns) {
  std::vector<std::size_t> counts(static_cast<std::size_t>(columns), 0);
  // The order of the samples does not matter. Sample 500 of 1000 falls in column 515 of 1030. The
  // minimum keeps a mark at the very end of the capture in the last column instead of one past the
  // vector. `samples` must not be zero.
  for (const std::uint64_t sample : at)
    ++counts[std::min<std::size_t>(
        columns - 1,
        static_cast<std::size_t>(static_cast<double>(sample) / static_cast<double>(samples) * columns))];
  return counts;
}

// A column's mark the darker the more it counts: half for one, a step per power of ten, solid past ten.
double opacity_of(std::size_t count) {
  // One mark gives 0.5, two to ten give 0.75, eleven or more give 1. A count of zero has no
  // logarithm to use, so the caller skips empty columns.
  return std::min(1.0, 0.5 + 0.25 * std::ceil(std::log10(static_cast<double>(count))));
}

struct Lane {
  const char* label;
  // Sample numbers. The label shows how many there are, so the count stays exact even where marks
  // share a column.
  std::vector<std::uint64_t> at;
  const char* colour;
};

}  // namespace

// Divides the range by `wanted` and rounds that to a round step, so the number of ticks is near
// `wanted` but not fixed. For 19.6 to 25.4 the rough step is 1.16, the step becomes 1, and the
// ticks are the six values 20 to 25.
Ticks round_ticks(double low, double high, int wanted) {
  Ticks ticks;
  // Written as a negation so that a NaN ends up here too. One tick at `low` comes back, since an
  // empty range would have no logarithm for its step.
  if (!(high > low) || !std::isfinite(low) || !std::isfinite(high)) {
    ticks.values.push_back(low);
    return ticks;
  }
  const double rough = (high - low) / wanted, power = std::pow(10.0, std::floor(std::log10(rough)));
  // The round step nearest the rough one.
  const double fraction = rough / power;
  // The fraction lies between 1 and 10. For 0 to 1.2 the rough step is 0.24, the power 0.1 and the
  // fraction 2.4, which gives a step of 0.2.
  const double step = power * (fraction < 1.5 ? 1 : fraction < 3 ? 2 : fraction < 7 ? 5 : 10);
  // A step of 0.2 has a logarithm of about -0.7, whose floor of -1 means one decimal; a step of 20
  // would give a negative number and is held at none. The small addend keeps an exact power of ten
  // from being floored one too low by rounding error.
  ticks.decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  const double last = std::floor(high / step + 1e-9);
  // Counts whole multiples of the step instead of adding it up, so rounding errors do not pile up.
  // The slack of 1e-9 here and in `last` keeps a tick that lies right on an end of the range. The
  // test for zero turns a minus zero from ceil() into a plain one.
  for (double k = std::ceil(low / step - 1e-9); k <= last; ++k)
    ticks.values.push_back(k == 0 ? 0.0 : k * step);
  return ticks;
}

void write_timeline(std::ostream& out, const Analysis& a, const std::vector<std::size_t>& shown) {
  constexpr double kWidth = 1200, kLeft = 150, kRight = 20, kLaneHeight = 26;
  // 1200 - 150 - 20 = 1030 columns, each one user unit wide.
  const int columns = static_cast<int>(kWidth - kLeft - kRight);
  // The transactions must stay the first lane, with one entry per transaction in the network
  // layer's order: the links below look up their place in it by transaction index.
  std::vector<Lane> lanes{{"transactions", {}, "#999"}, {"outside a window", {}, "#c00"}};
  for (const Transaction& t : a.network.transactions) lanes[0].at.push_back(a.link.resets[t.reset].low.fall);
  // Violations, faults and glitches share the second lane, so its count is the sum of the three.
  for (const Violation& v : a.timing.violations) lanes[1].at.push_back(v.at);
  for (const Fault& f : a.faults) lanes[1].at.push_back(f.at);
  for (const Glitch& g : a.link.glitches) lanes[1].at.push_back(g.at);
  // The lane appears whenever a serial channel is known, even if no line was read on it; its
  // legend entry below waits for at least one line.
  if (a.uart) {
    lanes.push_back({"serial lines", {}, "#2ca02c"});
    for (const SerialCheck& c : a.serial) lanes.back().at.push_back(c.line.at);
  }
  const double height = 20 + lanes.size() * kLaneHeight + 30;
  // An empty capture counts as one sample, so that the divisions by `samples` stay defined.
  const std::uint64_t samples = std::max<std::uint64_t>(a.capture.samples, 1);
  auto x = [&](std::uint64_t sample) {
    return kLeft + static_cast<double>(sample) / static_cast<double>(samples) * columns;
  };
  open_svg(out, "timeline", kWidth, height);
  for (std::size_t l = 0; l < lanes.size(); ++l) {
    const double top = 10 + l * kLaneHeight;
    out << "<text x=\"" << kLeft - 8 << "\" y=\"" << top + 16 << "\" font-size=\"12\" text-anchor=\"end\">"
        << lanes[l].label << " (" << lanes[l].at.size() << ")</text>\n<rect x=\"" << kLeft << "\" y=\""
        << top + 2 << "\" width=\"" << columns << "\" height=\"" << kLaneHeight - 4
        << "\" fill=\"#f7f7f7\"/>\n";
    const std::vector<std::size_t> counts = per_column(lanes[l].at, samples, columns);
    // At most one rectangle a column, so a lane never has more than 1030 marks. The time in the
    // title is that of the column's left edge: column 515 stands for the middle of the capture.
    for (int c = 0; c < columns; ++c)
      if (counts[static_cast<std::size_t>(c)])
        out << "<rect class=\"mark\" x=\"" << kLeft + c << "\" y=\"" << top + 4 << "\" width=\"1\" height=\""
            << kLaneHeight - 8 << "\" fill=\"" << lanes[l].colour << "\" fill-opacity=\""
            << fixed(opacity_of(counts[static_cast<std::size_t>(c)]), 2) << "\"><title>"
            << counts[static_cast<std::size_t>(c)] << ' ' << lanes[l].label << " near "
            << fixed(a.capture.seconds(static_cast<std::uint64_t>(c) * samples / columns), 3)
            << " s</title></rect>\n";
  }
  // The transactions this page draws, each linked to its diagram, over the others.
  for (const std::size_t i : shown) {
    // `i` must be an index of an existing transaction; it is not checked here.
    const std::uint64_t at = lanes[0].at[i];
    // The mark is three units wide and centred on the reset's fall, hence the 1.5. Indices count
    // from 0 and the ids from 1.
    out << "<a href=\"#transaction-" << i + 1 << "\"><rect class=\"shown\" x=\"" << fixed(x(at) - 1.5, 1)
        << "\" y=\"12\" width=\"3\" height=\"" << kLaneHeight - 4 << "\" fill=\"#1f5fbf\"><title>transaction "
        << i + 1 << " at " << fixed(a.capture.seconds(at), 6) << " s: its diagram</title></rect></a>\n";
  }
  time_axis(out, kLeft, kLeft + columns, 14 + lanes.size() * kLaneHeight, 0, a.capture.seconds(samples), "s");
  out << "</svg>\n";
  // The colours repeat those of the lanes and of the links above, and have to be changed together
  // with them.
  std::vector<LegendEntry> entries{{"<rect x=\"9\" y=\"0\" width=\"3\" height=\"12\" fill=\"#1f5fbf\"/>",
                                    "a transaction drawn below (select it for its diagram)"},
                                   {"<rect x=\"10\" y=\"0\" width=\"1\" height=\"12\" fill=\"#999\"/>",
                                    "transactions, the darker the more"},
                                   {"<rect x=\"10\" y=\"0\" width=\"1\" height=\"12\" fill=\"#c00\"/>",
                                    "a phase outside its window, a fault or a glitch"}};
  if (!a.serial.empty())
    entries.push_back({"<rect x=\"10\" y=\"0\" width=\"1\" height=\"12\" fill=\"#2ca02c\"/>",
                       "a line on the serial channel"});
  legend(out, entries);
}

namespace {

struct Point {
  double seconds, celsius;
};

// The points have to be in time order: the polyline joins them as they come, and thinned() relies
// on it.
struct Series {
  std::string name;
  std::vector<Point> points;
  const char* colour;
};

// The scratchpad readings on the bus, one series per ROM code (after Skip ROM: one for the bus), and the
// power-up value apart: it is no measurement, and would squash the scale.
std::vector<Series> bus_series(const Analysis& a, std::vector<Point>& power_up) {
  // Maps a series' name to its index in `series`. An index stays good while the vector grows, and
  // the series keep the order in which their codes first appear.
  std::map<std::string, std::size_t> by_code;
  std::vector<Series> series;
  for (const Transaction& t : a.network.transactions) {
    // Leaves out reads without a decoded temperature and those whose reading did not prove valid.
    if (!t.is(board::Command::ReadScratchpad) || !t.sixteenths || !t.reading_valid) continue;
    const Point p{a.capture.seconds(a.link.resets[t.reset].low.fall), *t.sixteenths / 16.0};
    // Judged by the value alone: any reading of exactly 85 C goes to `power_up`, and takes no part
    // in the temperature scale.
    if (*t.sixteenths == kPowerUpSixteenths) {
      power_up.push_back(p);
      continue;
    }
    const std::string name = t.rom ? board::rom_text(*t.rom) : "after Skip ROM";
    // emplace leaves an existing entry alone, so `found` points at the code's first index and
    // `added` tells whether a new series is due.
    const auto [found, added] = by_code.emplace(name, series.size());
    // With six colours, the seventh code gets the first colour again.
    if (added) series.push_back({name, {}, kSeriesColours[series.size() % std::size(kSeriesColours)]});
    series[found->second].points.push_back(p);
  }
  return series;
}

// Past two points a pixel column, each column's lowest and highest in time order: the line looks the
// same, and a long capture's plot stays the size of a short one's.
std::vector<Point> thinned(const std::vector<Point>& points, double duration, int columns) {
  if (points.size() <= 2 * static_cast<std::size_t>(columns)) return points;
  std::vector<Point> kept;
  auto column = [&](const Point& p) {
    // A point at the very end of the capture would give `columns` itself, so it is held in the
    // last column.
    return std::min(columns - 1, static_cast<int>(p.seconds / duration * columns));
  };
  for (std::size_t from = 0; from < points.size();) {
    std::size_t to = from, low = from, high = from;
    // The first pass compares the point with itself, so `to` moves on by at least one and the
    // outer loop comes to an end.
    for (; to < points.size() && column(points[to]) == column(points[from]); ++to) {
      if (points[to].celsius < points[low].celsius) low = to;
      if (points[to].celsius > points[high].celsius) high = to;
    }
    // The smaller index goes first, which keeps the time order. A column with 20, 22, 19 and 21
    // keeps 22 and then 19; one whose values are all equal keeps a single point.
    kept.push_back(points[std::min(low, high)]);
    if (low != high) kept.push_back(points[std::max(low, high)]);
    from = to;
  }
  return kept;
}

std::vector<Point> printed_values(const Analysis& a) {
  std::vector<Point> printed;
  for (const SerialCheck& c : a.serial) {
    char* end = nullptr;
    // `end` shows how far the number reaches. A line counts only if it is a number to its last
    // character, so "25.1 C" is left out. An empty line would pass that test with nothing read, so
    // it is excluded by itself.
    const double value = std::strtod(c.line.text.c_str(), &end);
    // strtod also accepts "nan" and "inf", which would spoil the scale. A printed 85 is dropped
    // altogether: the power-up marks come from the bus readings.
    if (!c.line.text.empty() && end == c.line.text.c_str() + c.line.text.size() && std::isfinite(value) &&
        value > -1000 && value != kPowerUpSixteenths / 16.0)
      printed.push_back({a.capture.seconds(c.line.at), value});
  }
  return printed;
}

}  // namespace

void write_readings_plot(std::ostream& out, const Analysis& a) {
  std::vector<Point> power_up;
  std::vector<Series> series = bus_series(a, power_up);
  // The printed series has to be the last one: the drawing loop below recognises it by its
  // position.
  if (a.uart)
    series.push_back({"printed on " + a.capture.channels[*a.uart].name, printed_values(a), kPrintedColour});
  constexpr double kWidth = 1200, kHeight = 300, kLeft = 70, kRight = 20, kTop = 28, kBottom = 40;
  // Starting the wrong way round lets the first point set both ends, and leaves low > high as the
  // sign that there is no point at all.
  double low = 1e9, high = -1e9;
  for (const Series& s : series)
    for (const Point& p : s.points) low = std::min(low, p.celsius), high = std::max(high, p.celsius);
  if (low > high) low = 20, high = 25;
  // At least 0.25 on each side, so that a single reading of 25 gives 24.75 to 25.25 and py never
  // divides by zero.
  const double margin = std::max(0.25, (high - low) * 0.08);
  low -= margin, high += margin;
  const double duration = std::max(a.capture.seconds(a.capture.samples), 1e-6);
  const double plot_width = kWidth - kLeft - kRight, plot_height = kHeight - kTop - kBottom;
  auto px = [&](double seconds) { return kLeft + seconds / duration * plot_width; };
  // SVG counts y downwards, so the highest temperature lies at the top. With 24.75 to 25.25, a
  // reading of 25 lands at 28 + 0.5 * 232 = 144.
  auto py = [&](double celsius) { return kTop + (high - celsius) / (high - low) * plot_height; };
  // Thinning keeps each column's extremes, so the scale worked out above still fits the points
  // that are left.
  for (Series& s : series) s.points = thinned(s.points, duration, static_cast<int>(plot_width));
  power_up = thinned(power_up, duration, static_cast<int>(plot_width));
  open_svg(out, "readings-plot", kWidth, kHeight);
  out << "<rect x=\"" << kLeft << "\" y=\"" << kTop << "\" width=\"" << plot_width << "\" height=\""
      << plot_height << "\" fill=\"#f7f7f7\" stroke=\"#888\"/>\n";
  const Ticks celsius = round_ticks(low, high);
  for (const double value : celsius.values)
    out << "<line x1=\"" << kLeft << "\" y1=\"" << fixed(py(value), 1) << "\" x2=\"" << kLeft + plot_width
        << "\" y2=\"" << fixed(py(value), 1) << "\" stroke=\"#ddd\"/><text x=\"" << kLeft - 6 << "\" y=\""
        << fixed(py(value) + 4, 1) << "\" font-size=\"11\" text-anchor=\"end\">"
        << tick_text(value, celsius.decimals) << " C</text>\n";
  time_axis(out, kLeft, kLeft + plot_width, kTop + plot_height, 0, duration, "s");
  for (std::size_t i = 0; i < series.size(); ++i) {
    const Series& s = series[i];
    // Only the printed series can be empty: a series from the bus is created together with its
    // first point.
    if (s.points.empty()) continue;
    const bool printed = a.uart && i + 1 == series.size();
    std::string line;
    for (const Point& p : s.points) line += fixed(px(p.seconds), 1) + "," + fixed(py(p.celsius), 1) + " ";
    out << "<g id=\"" << (printed ? "printed-readings" : "bus-readings-" + std::to_string(i + 1))
        << "\" class=\"series\"><polyline points=\"" << line << "\" fill=\"none\" stroke=\"" << s.colour
        << "\" stroke-width=\"2\"/>\n";
    // Counted after thinning. Without circles the single values have no title to show, but the
    // line still passes through them.
    if (s.points.size() <= kMostCircles)
      for (const Point& p : s.points)
        out << "<circle cx=\"" << fixed(px(p.seconds), 1) << "\" cy=\"" << fixed(py(p.celsius), 1)
            << "\" r=\"" << (printed ? 2.5 : 4) << "\" fill=\"" << s.colour << "\"><title>"
            << fixed(p.seconds, 6) << " s: " << fixed(p.celsius, 4) << " C</title></circle>\n";
    out << "</g>\n";
  }
  // The power-up value on the plot's top edge, whatever the scale.
  for (const Point& p : power_up)
    out << "<path class=\"power-up\" d=\"M" << fixed(px(p.seconds), 1) << ' ' << kTop - 2
        << " l-5 -9 h10 z\" "
        << "fill=\"#ff7f0e\"><title>" << fixed(p.seconds, 6)
        << " s: 85 C, the power-up value</title></path>\n";
  // Also true when there is no series at all. The message still waits for `power_up` to be empty,
  // because those marks are drawn too.
  const bool none =
      std::all_of(series.begin(), series.end(), [](const Series& s) { return s.points.empty(); });
  if (none && power_up.empty())
    out << "<text x=\"" << kWidth / 2 << "\" y=\"" << kHeight / 2
        << "\" text-anchor=\"middle\">no readings in this capture</text>\n";
  out << "</svg>\n";
  std::vector<LegendEntry> entries;
  for (const Series& s : series) {
    if (s.points.empty()) continue;
    // Compares the pointers and not the text, which holds because the series carries the constant
    // itself.
    const bool printed = s.colour == kPrintedColour;
    entries.push_back({"<line x1=\"0\" y1=\"6\" x2=\"22\" y2=\"6\" stroke=\"" + std::string(s.colour) +
                           "\" stroke-width=\"1.5\"/><circle cx=\"11\" cy=\"6\" r=\"4\" fill=\"" + s.colour +
                           "\"/>",
                       printed ? "values " + s.name : "readings on the bus of " + s.name});
  }
  if (!power_up.empty())
    entries.push_back({"<path d=\"M11 11 l-5 -9 h10 z\" fill=\"#ff7f0e\"/>",
                       "85 C read: the value a sensor holds from power-up until its first conversion (not to "
                       "scale, not a measurement)"});
  legend(out, entries);
}

void write_distributions(std::ostream& out, const Analysis& a) {
  constexpr double kWidth = 400, kHeight = 120, kLeft = 16, kRight = 28, kBase = 90;
  legend(out,
         {{"<rect width=\"22\" height=\"12\" fill=\"#2ca02c\" fill-opacity=\"0.18\"/>", "the phase's window"},
          {"<rect x=\"6\" width=\"10\" height=\"12\" fill=\"#1f5fbf\"/>", "how many lie in that range"},
          {"<rect x=\"6\" width=\"10\" height=\"12\" fill=\"#c00\"/>", "a range wholly outside the window"}});
  out << "<div id=\"distributions\">\n";
  for (const PhaseInfo& phase : a.timing.phases) {
    // `measured` and `summary` are both indexed by the phase's enum value, not by its position in
    // `phases`.
    const auto& values = a.timing.measured[static_cast<std::size_t>(phase.phase)];
    const PhaseSummary& s = a.timing.summary[static_cast<std::size_t>(phase.phase)];
    // The axis spans the window and the values but for the rarest: one idle gap of milliseconds would
    // squeeze all the rest into the first bar. Those beyond the axis count in the last bar.
    double top = phase.window.bounded() ? phase.window.high_us * 1.25 : phase.window.low_us * 2.0;
    // Until here a window of 60 to 120 us gives an axis up to 150. The values can only lengthen
    // it, never cut the window off.
    if (s.count) {
      std::vector<double> sorted;
      sorted.reserve(values.size());
      for (const Measurement& m : values) sorted.push_back(m.value_us);
      // The index of the 99th percentile, rounded down: of 200 values it is 197, which leaves two
      // above it.
      const auto at =
          sorted.begin() + static_cast<std::ptrdiff_t>(0.99 * static_cast<double>(sorted.size() - 1));
      // Puts at `at` the value a full sort would put there, without the cost of one. It reorders
      // the range, which is why it works on a copy.
      std::nth_element(sorted.begin(), at, sorted.end());
      top = std::max(top, *at * 1.05);
    }
    const double scale = (kWidth - kLeft - kRight) / top;
    std::vector<std::size_t> bins(kBins, 0);
    // With an axis up to 150 us, a value of 61 gives 61 / 150 * 48 = 19.5 and counts in bar 19.
    // Values at or past the end go to the last bar.
    for (const Measurement& m : values)
      ++bins[std::min<std::size_t>(kBins - 1, static_cast<std::size_t>(m.value_us / top * kBins))];
    const std::size_t most = std::max<std::size_t>(1, *std::max_element(bins.begin(), bins.end()));
    out << "<figure class=\"phase\"><figcaption>" << phase.title << " (" << window_text(phase.window)
        << "): " << s.count << " measured";
    if (s.count) out << ", median " << fixed(s.median_us, 2) << " us, " << s.outside << " outside";
    out << "</figcaption>\n";
    open_svg(out, (std::string("dist-") + phase.key).c_str(), kWidth, kHeight);
    const double window_left = kLeft + phase.window.low_us * scale;
    // A window without an upper limit is shaded to the right edge of the plot.
    const double window_right =
        phase.window.bounded() ? kLeft + phase.window.high_us * scale : kWidth - kRight;
    out << "<rect class=\"window\" x=\"" << fixed(window_left, 1) << "\" y=\"8\" width=\""
        << fixed(window_right - window_left, 1) << "\" height=\"" << kBase - 8
        << "\" fill=\"#2ca02c\" fill-opacity=\"0.18\"/>\n";
    const double bin_width = (kWidth - kLeft - kRight) / kBins;
    for (int b = 0; b < kBins; ++b) {
      if (bins[b] == 0) continue;
      // The fullest bar is 80 units high. The two units added keep a bar with one value in sight
      // beside one with thousands.
      const double height = (kBase - 12) * static_cast<double>(bins[b]) / static_cast<double>(most) + 2;
      const double from = top * b / kBins, to = top * (b + 1) / kBins;
      // A bar with one edge inside the window stays blue, though some of its values may lie
      // outside; the exact number is in the caption.
      const bool bad = outside(phase.window, from, a.timing.tolerance_us) &&
                       outside(phase.window, to, a.timing.tolerance_us);
      out << "<rect class=\"bar\" x=\"" << fixed(kLeft + b * bin_width, 1) << "\" y=\""
          << fixed(kBase - height, 1) << "\" width=\"" << fixed(bin_width - 1, 1) << "\" height=\""
          << fixed(height, 1) << "\" fill=\"" << (bad ? "#c00" : "#1f5fbf") << "\"><title>" << fixed(from, 1)
          << "-" << fixed(to, 1) << " us: " << bins[b]
          << (b == kBins - 1 && s.count && s.max_us > top ? " (and all beyond)" : "") << "</title></rect>\n";
    }
    time_axis(out, kLeft, kWidth - kRight, kBase, 0, top, "us");
    out << "</svg></figure>\n";
  }
  out << "</div>\n";
}

}  // namespace trace
