/*
 * Draws one transaction as an SVG: a row for the reset and presence, then a row for each run of
 * slots in the same place of the protocol, usually one byte. rows_of picks the sample range and
 * slots of each row, and the layout follows: the widest row sets the width, which decides how the
 * title and legend wrap, and so where the first row starts. Drawing then turns sample numbers into
 * positions relative to the row's first sample. Rows, row length and edges are capped, and the
 * diagram says what was left out.
 */
#include "trace/svg_diagram.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "common/text.h"
#include "trace/report_text.h"
#include "trace/transaction_text.h"

namespace trace {

namespace {

namespace w = board::onewire_windows;

// The header text written by write_svg says "1 px = 1 us" in words, so a change here must be made
// there too.
constexpr double kPxPerUs = 1.0;
// Room for the row's label; the waveform of each row starts at this x.
constexpr double kLabelWidth = 210;
// Must hold what a row draws: the lowest item is the ruler's text, 88 px below the row's top (kLow
// + 26).
constexpr double kRowHeight = 96;
// In SVG y grows downwards, so the high level has the smaller number.
constexpr double kHigh = 30, kLow = 62;  // waveform levels within a row
// The diagram's bounds, whatever the capture: rows, the time a row shows (1 px a µs) and the level
// changes drawn in a row.
constexpr std::size_t kMostRows = 48;
constexpr double kLongestRowUs = 2000;
constexpr std::size_t kMostEdgesInRow = 2000;
// Scoped to the diagram: inside a page its rules would otherwise style the page's tables too.
constexpr const char* kStyle =
    ".diagram .wave{fill:none;stroke:#1040a0;stroke-width:1.6}"
    ".diagram .window{fill:#2ca02c;fill-opacity:0.18}"
    ".diagram .ruler line{stroke:#888;stroke-width:0.6}"
    ".diagram .ruler text{font:9px sans-serif;fill:#666;text-anchor:middle}"
    ".diagram .bit{font:10px monospace;fill:#222}.diagram .bad{font:bold 10px monospace;fill:#c00}"
    ".diagram .row{font:12px sans-serif;fill:#000}"
    ".diagram .sample{stroke:#d62728;stroke-dasharray:2,2;stroke-width:0.8}"
    ".diagram .glitch{stroke:#c00;stroke-width:1.5}.diagram .title{font:bold 14px sans-serif}"
    ".diagram .sub{font:11px sans-serif;fill:#444}";

// rows_of fills this by position, so the order of the first five fields matters. It leaves `to` at
// 0 at first and sets it once the row's end is known.
struct Row {
  std::string label;
  std::uint64_t from, to;          // samples shown
  std::vector<std::size_t> slots;  // indices into link.slots
  bool reset = false;
  double not_drawn_us = 0;  // of the row's time, past kLongestRowUs
};

// write_svg unpacks this by position, so the two fields must keep their order.
struct Rows {
  std::vector<Row> rows;
  std::size_t slots_not_drawn = 0;  // in rows past kMostRows
};

// Each row cut to kLongestRowUs, its slots to those that start in what is shown.
void cut_long_rows(const Analysis& a, std::vector<Row>& rows) {
  const std::uint64_t longest = a.capture.samples_of_us(kLongestRowUs);
  for (Row& row : rows) {
    // A row of 2500 us keeps its first 2000, and not_drawn_us becomes 500. Shorter rows stay as
    // they are.
    if (row.to - row.from <= longest) continue;
    row.not_drawn_us = a.capture.us(row.to - row.from - longest);
    row.to = row.from + longest;
    // A slot that starts in the shown part stays even if it ends beyond it; the drawing methods
    // stop at the row's end.
    std::erase_if(row.slots, [&](std::size_t i) { return a.link.slots[i].low.fall >= row.to; });
  }
}

std::string place_label(const Transaction& t, const SlotPlace& place) {
  using Part = SlotPlace::Part;
  const std::string byte = std::to_string(place.byte);
  // The value is added only if that byte was decoded; for a byte cut short the label gives just
  // its number.
  auto value = [](std::span<const std::uint8_t> bytes, std::size_t i) {
    return i < bytes.size() ? std::string(" = ").append(hex_bytes(bytes.subspan(i, 1))) : std::string();
  };
  auto byte_and_name = [](std::uint8_t code, const std::string& name) {
    return std::string(" ").append(hex_bytes(std::span(&code, 1))).append(" ").append(name);
  };
  switch (place.part) {
    case Part::RomCommand:
      return "ROM command" +
             (t.rom_command ? byte_and_name(*t.rom_command, rom_command_name(*t.rom_command)) : "");
    case Part::Rom:
    case Part::Search: {
      const std::string what = place.part == Part::Search ? "search, ROM byte " : "ROM byte ";
      return what + byte + (t.rom ? value(*t.rom, place.byte) : "");
    }
    case Part::Function:
      return "function" + (t.function ? byte_and_name(*t.function, function_name(*t.function)) : "");
    case Part::Data:
      // The same part covers both directions: after Write Scratchpad the master's bytes are shown,
      // otherwise those read.
      return t.is(board::Command::WriteScratchpad) ? "written byte " + byte + value(t.written, place.byte)
                                                   : "read byte " + byte + value(t.read, place.byte);
    case Part::AfterRead: return "written after the read, byte " + byte + value(t.after_read, place.byte);
    case Part::Poll:
      // Poll slots carry no byte value, so they are named by number: byte 2 stands for slots
      // 16-23.
      return "poll, slots " + std::to_string(place.byte * 8) + "-" + std::to_string(place.byte * 8 + 7);
    case Part::Unknown: break;
  }
  return "unclassified slots";
}

Rows rows_of(const Analysis& a, const Transaction& t) {
  std::vector<Row> rows;
  std::size_t drawn = 0;
  const Reset& reset = a.link.resets[t.reset];
  // Time shown around the reset, 20 us. The tests against it keep the unsigned subtraction from
  // wrapping when the capture begins close to a fall.
  const std::uint64_t margin = a.capture.samples_of_us(20);
  Row first{"reset and presence", reset.low.fall > margin ? reset.low.fall - margin : 0, 0, {}, true};
  // A reset that never rises runs to the end of the capture. Otherwise the row covers the whole
  // time in which a presence pulse is looked for, and more if the pulse ends later. The sum may
  // pass the last sample, so it is cut to the capture below.
  std::uint64_t end = reset.low.rise == kNoSample ? a.capture.samples : reset.low.rise;
  end += a.capture.samples_of_us(kPresenceSearchUs);
  if (reset.presence && reset.presence->rise != kNoSample) end = std::max(end, reset.presence->rise + margin);
  first.to = std::min(end, a.capture.samples);
  rows.push_back(first);
  for (std::size_t i = t.first_slot; i < t.first_slot + t.slot_count; ++i) {
    const SlotPlace& place = a.network.places[i];
    const Slot& slot = a.link.slots[i];
    // A new row starts when the part or the byte changes. The first slot is tested on its own,
    // because the slot before it belongs to another transaction or does not exist.
    if (i == t.first_slot ||
        !(place.part == a.network.places[i - 1].part && place.byte == a.network.places[i - 1].byte)) {
      // The reset's row counts towards the limit. The last row allowed is still filled with all
      // its slots; the loop ends at the slot that would open another.
      if (rows.size() == kMostRows) break;
      rows.push_back(
          {place_label(t, place), slot.low.fall > margin / 4 ? slot.low.fall - margin / 4 : 0, 0, {}, false});
    }
    Row& row = rows.back();
    row.slots.push_back(i);
    ++drawn;
    // A slot lasts until the next fall. Without one it gets 60 us after its rise, and if it never
    // rose, the rest of the capture.
    const std::uint64_t slot_end = slot.next_fall != kNoSample  ? slot.next_fall
                                   : slot.low.rise != kNoSample ? slot.low.rise + a.capture.samples_of_us(60)
                                                                : a.capture.samples;
    // Set again for each slot, so that the row ends where its last slot does.
    row.to = std::min(slot_end, a.capture.samples);
  }
  cut_long_rows(a, rows);
  // Slots removed from long rows were counted as drawn already, so they do not appear here; their
  // row reports them as time not drawn.
  return {std::move(rows), t.slot_count - drawn};
}

// Signed, since samples are unsigned and a plain difference would wrap. The first row starts
// before the reset and gives -20.0 where the margin fits.
double offset_us(const Analysis& a, std::uint64_t at, std::uint64_t origin) {
  return at >= origin ? a.capture.us(at - origin) : -a.capture.us(origin - at);
}

// The first of `all` (in time order) at or after `from`.
template <class Marked>
auto first_from(const std::vector<Marked>& all, std::uint64_t from) {
  // A binary search, so the list must be sorted by `at`.
  return std::lower_bound(all.begin(), all.end(), from,
                          [](const Marked& m, std::uint64_t at) { return m.at < at; });
}

// The range is half open: a mark exactly at `to` belongs to what follows.
template <class Marked>
bool any_in(const std::vector<Marked>& all, std::uint64_t from, std::uint64_t to) {
  const auto first = first_from(all, from);
  return first != all.end() && first->at < to;
}

// fixed() writes the minus itself, so only the plus is added; 0 becomes "+0.0".
std::string signed_text(double us) { return std::string(us >= 0 ? "+" : "").append(fixed(us, 1)); }

// Writes the parts of a row. In its methods y is the row's top edge, apart from label, where it is
// the text's own position.
class Drawing {
 public:
  Drawing(std::ostream& out, const Analysis& a) : out_(out), a_(a) {}

  // The sample must not lie before row.from, as the subtraction is unsigned. A sample 100 us into
  // the row lands at 210 + 100 = 310.
  double x(const Row& row, std::uint64_t sample) const {
    return kLabelWidth + a_.capture.us(sample - row.from) * kPxPerUs;
  }

  // Shades where a phase that starts at `from` may end. With `from` 20 us into the row and a
  // window of 15 to 60 us, the box runs from x 245 to 290. A window without an upper bound reaches
  // to open_end; either way the box stops at the row's end, and nothing is drawn if no width is
  // left.
  void window(const Row& row, double y, std::uint64_t from, const w::Window& window, std::uint64_t open_end,
              const char* phase) {
    const double left = x(row, from + a_.capture.samples_of_us(window.low_us));
    const double right = std::min(
        window.bounded() ? x(row, from + a_.capture.samples_of_us(window.high_us)) : x(row, open_end),
        x(row, row.to));
    if (right <= left) return;
    out_ << "<rect class=\"window\" x=\"" << fixed(left, 2) << "\" y=\"" << fixed(y + kHigh - 6, 1)
         << "\" width=\"" << fixed(right - left, 2) << "\" height=\"" << fixed(kLow - kHigh + 12, 1)
         << "\"><title>" << phase << " window " << window_text(window) << "</title></rect>\n";
  }

  void waveform(const Row& row, double y) {
    const Channel& line = a_.onewire_channel();
    bool level = line.level_at(row.from);
    std::string points;
    // Takes the level by reference, so calling it before and after the level flips gives the two
    // ends of a vertical step.
    auto point = [&](double at) {
      points.append(fixed(at, 2)).append(",").append(fixed(y + (level ? kHigh : kLow), 1)).append(" ");
    };
    point(x(row, row.from));
    std::uint64_t end = row.to;
    std::size_t drawn = 0;
    // Edges exactly at row.from are skipped, so the starting level has to come from level_at.
    for (auto e = std::upper_bound(line.edges.begin(), line.edges.end(), row.from);
         e != line.edges.end() && *e <= row.to; ++e) {
      // Stops at the first edge past the limit. The line is then drawn up to that edge, and the
      // label below explains the gap.
      if (drawn++ == kMostEdgesInRow) {
        end = *e;
        break;
      }
      const double at = x(row, *e);
      point(at);
      level = !level;
      point(at);
    }
    point(x(row, end));
    out_ << "<polyline class=\"wave\" points=\"" << points << "\"/>\n";
    if (end != row.to)
      label(x(row, end) + 4, y + kLow + 4, "the rest of the row changes level too often to draw", true);
    if (row.not_drawn_us > 0)
      out_ << "<text class=\"sub\" text-anchor=\"end\" x=\"" << fixed(x(row, row.to), 1) << "\" y=\""
           << fixed(y + kHigh - 10, 1) << "\">... " << fixed(row.not_drawn_us, 0)
           << " us more, not drawn</text>\n";
  }

  void ruler(const Row& row, double y) {
    const double length = a_.capture.us(row.to - row.from);
    out_ << "<g class=\"ruler\">";
    // Ticks count from the row's start, not from the first fall, which lies a few us further in.
    // Each fifth tick is longer and numbered, except the one at 0.
    for (int us = 0; us <= length; us += 10) {
      const double at = kLabelWidth + us * kPxPerUs;
      const bool major = us % 50 == 0;
      out_ << "<line x1=\"" << fixed(at, 1) << "\" y1=\"" << fixed(y + kLow + 10, 1) << "\" x2=\""
           << fixed(at, 1) << "\" y2=\"" << fixed(y + kLow + (major ? 16 : 13), 1) << "\"/>";
      if (major && us > 0)
        out_ << "<text x=\"" << fixed(at, 1) << "\" y=\"" << fixed(y + kLow + 26, 1) << "\">" << us
             << "</text>";
    }
    out_ << "</g>\n";
  }

  void reset_row(const Row& row, double y, const Reset& reset) {
    // A line that never rises within the capture is treated as low up to the row's end.
    const std::uint64_t rise = reset.low.rise == kNoSample ? row.to : reset.low.rise;
    const w::Window& reset_low = a_.timing.phase(Phase::ResetLow).window;
    window(row, y, reset.low.fall, reset_low, rise, "reset low");
    if (reset.low.rise != kNoSample)
      window(row, y, reset.low.rise, a_.timing.phase(Phase::PresenceWait).window, rise, "presence wait");
    if (reset.presence)
      window(row, y, reset.presence->fall, a_.timing.phase(Phase::PresenceLow).window, rise, "presence low");
    // Judged only if the rise was seen; without it the length shown is that of the drawing, not of
    // the pulse.
    const bool bad =
        reset.low.rise != kNoSample &&
        outside(reset_low, a_.capture.us(reset.low.rise - reset.low.fall), a_.timing.tolerance_us);
    label(x(row, reset.low.fall) + 4, y + kHigh - 10,
          "reset " + fixed(a_.capture.us(rise - reset.low.fall), 1) + " us", bad);
    if (reset.presence && reset.presence->fall < row.to)
      label(x(row, reset.presence->fall) + 4, y + kHigh - 10,
            "presence after " + fixed(a_.capture.us(reset.presence->fall - rise), 1) + " us", false);
  }

  void slot(const Row& row, double y, std::size_t index) {
    const Slot& s = a_.link.slots[index];
    // roles and places run parallel to link.slots, so one index serves all three.
    const SlotRole role = a_.network.roles[index];
    const std::uint64_t rise = s.low.rise == kNoSample ? row.to : s.low.rise;
    bool bad = false;
    // The role and the bit together choose the phase. Slots without one, such as overdrive slots,
    // get no window and are not marked bad.
    if (const std::optional<Phase> phase = low_phase(role, s.bit)) {
      const PhaseInfo& judged = a_.timing.phase(*phase);
      window(row, y, s.low.fall, judged.window, rise, judged.title);
      bad = outside(judged.window, a_.capture.us(rise - s.low.fall), a_.timing.tolerance_us);
    }
    if (role == SlotRole::Read && s.low.fall + a_.capture.samples_of_us(w::kMasterSampleUs) < row.to) {
      // The master must have sampled by tRDV; where it did is not on the wire.
      const double at = x(row, s.low.fall + a_.capture.samples_of_us(w::kMasterSampleUs));
      out_ << "<line class=\"sample\" x1=\"" << fixed(at, 2) << "\" y1=\"" << fixed(y + kHigh - 4, 1)
           << "\" x2=\"" << fixed(at, 2) << "\" y2=\"" << fixed(y + kLow + 4, 1)
           << "\"><title>latest master sample (15 us)</title></line>\n";
    }
    // The legend in legend_items explains these letters, so a new one needs an entry there.
    const char* letter = role == SlotRole::Write       ? "W"
                         : role == SlotRole::Read      ? "R"
                         : role == SlotRole::Overdrive ? "O"
                                                       : "?";
    label(x(row, s.low.fall) + 2, y + kHigh - 10,
          std::string(letter) + (s.bit ? "1" : "0") + " b" + std::to_string(a_.network.places[index].bit),
          bad);
  }

  // Each glitch in the row, with what a sensor makes of it.
  void glitches(const Row& row, double y) {
    const auto& all = a_.link.glitches;
    // Starts at row.from, so a glitch in the margin before the first fall is drawn too; marks_of
    // counts it in the same way.
    for (auto g = first_from(all, row.from); g != all.end() && g->at < row.to; ++g) {
      const double at = x(row, g->at);
      out_ << "<line class=\"glitch\" x1=\"" << fixed(at, 2) << "\" y1=\"" << fixed(y + kHigh - 8, 1)
           << "\" x2=\"" << fixed(at, 2) << "\" y2=\"" << fixed(y + kLow + 6, 1)
           << "\"><title>glitch: " << common::xml_text(glitch_effect(*g)) << "</title></line>\n";
      label(at + 2, y + kLow + 6, "glitch", true);
    }
  }

  // Escapes the text itself, so callers pass it raw.
  void label(double at, double y, const std::string& text, bool bad) {
    out_ << "<text class=\"" << (bad ? "bad" : "bit") << "\" x=\"" << fixed(at, 1) << "\" y=\"" << fixed(y, 1)
         << "\">" << common::xml_text(text) << "</text>\n";
  }

 private:
  std::ostream& out_;
  const Analysis& a_;
};

// The title in lines that fit the diagram's width (bold 14 px, at most 10 px a letter), three at most.
std::vector<std::string> title_lines(const std::string& text, double width) {
  // At the least width of 600 this is 58 letters a line.
  const std::size_t fits = static_cast<std::size_t>((width - 20) / 10);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size() && lines.size() < 3;) {
    std::size_t end = std::min(text.size(), at + fits);
    if (end < text.size()) {
      // Breaks at the last space that fits. The space must lie beyond the line's start, or the
      // loop would make no progress; a word longer than the line is cut in the middle.
      const std::size_t space = text.rfind(' ', end);
      if (space != std::string::npos && space > at) end = space;
    }
    lines.push_back(text.substr(at, end - at));
    // Skips the one space at the break, so the next line does not begin with it.
    at = end + (end < text.size() && text[end] == ' ');
    // If text is left after the third line, its last three characters give way to dots, which
    // keeps the line within the width.
    if (lines.size() == 3 && at < text.size())
      lines.back().replace(lines.back().size() - std::min<std::size_t>(3, lines.back().size()), 3, "...");
  }
  return lines;
}

// Which marks the diagram draws, so that its legend names each of them and nothing else.
struct Marks {
  bool read = false, glitch = false, bad = false, overdrive = false;
};

Marks marks_of(const Analysis& a, const Transaction& t, const std::vector<Row>& rows) {
  const std::uint64_t reset_fall = a.link.resets[t.reset].low.fall;
  Marks marks;
  for (const Row& row : rows) {
    for (const std::size_t i : row.slots) {
      const SlotRole role = a.network.roles[i];
      marks.read = marks.read || role == SlotRole::Read;
      marks.overdrive = marks.overdrive || role == SlotRole::Overdrive;
    }
    marks.glitch = marks.glitch || any_in(a.link.glitches, row.from, row.to);
    // Not before the reset: the first row's margin may show the end of the transaction before.
    marks.bad = marks.bad || any_in(a.timing.violations, std::max(row.from, reset_fall), row.to);
  }
  return marks;
}

// The mark is written as SVG as it stands, while the text is escaped when drawn.
struct LegendItem {
  std::string mark;  // drawn in a 24 x 12 box at the item's place
  std::string text;
};

std::vector<LegendItem> legend_items(const Marks& marks) {
  // These two are in the legend of every diagram; the others depend on the marks.
  std::vector<LegendItem> items{{"<rect class=\"window\" width=\"24\" height=\"12\"/>", "a phase's window"},
                                {"<text class=\"bit\" y=\"10\">W1 b0</text>",
                                 "W/R: a write or read slot, its bit, bN: bit N of the byte"}};
  if (marks.read)
    items.push_back({"<line class=\"sample\" x1=\"12\" y1=\"0\" x2=\"12\" y2=\"12\"/>",
                     "the master's latest sample, 15 us after the fall"});
  if (marks.overdrive)
    items.push_back({"<text class=\"bit\" y=\"10\">O1</text>", "overdrive slot, not judged"});
  if (marks.bad) items.push_back({"<text class=\"bad\" y=\"10\">W0</text>", "outside its window"});
  if (marks.glitch)
    items.push_back({"<line class=\"glitch\" x1=\"12\" y1=\"0\" x2=\"12\" y2=\"12\"/>", "a glitch"});
  return items;
}

// The text starts at 34, past the 24 px box and a gap. 6.2 px a letter is an estimate, and 18 px
// separate the items: "a glitch" takes 34 + 49.6 + 18 = 101.6.
double item_width(const LegendItem& item) { return 34 + item.text.size() * 6.2 + 18; }

// Counts the lines that draw_legend will fill, so that the rows can be placed below them. Both
// must wrap by the same rule, or the legend would run into the first row.
std::size_t legend_lines(const Marks& marks, double width) {
  std::size_t lines = 1;
  double x = 10;
  for (const LegendItem& item : legend_items(marks)) {
    // An item wider than the diagram stays on its line if it is the first there, so no empty line
    // arises.
    if (x + item_width(item) > width && x > 10) ++lines, x = 10;
    x += item_width(item);
  }
  return lines;
}

void draw_legend(std::ostream& out, const Marks& marks, double width, double y) {
  double x = 10;
  out << "<g class=\"legend\">";
  for (const LegendItem& item : legend_items(marks)) {
    if (x + item_width(item) > width && x > 10) y += 18, x = 10;
    out << "<g transform=\"translate(" << fixed(x, 1) << ' ' << fixed(y, 1) << ")\">" << item.mark
        << "<text class=\"sub\" x=\"34\" y=\"10\">" << common::xml_text(item.text) << "</text></g>";
    x += item_width(item);
  }
  out << "</g>\n";
}

}  // namespace

// Prefers the first transaction that reads a scratchpad, then the first of any kind; nothing if
// the capture has none.
std::optional<std::size_t> default_transaction(const Analysis& a) {
  const auto& all = a.network.transactions;
  const auto found = std::find_if(all.begin(), all.end(),
                                  [](const Transaction& t) { return t.is(board::Command::ReadScratchpad); });
  if (found != all.end()) return found - all.begin();
  if (!all.empty()) return 0;
  return std::nullopt;
}

void write_svg(std::ostream& out, const Analysis& a, std::size_t index) {
  // The index counts from 0, though the title and the id show it plus 1. at() throws for an index
  // out of range.
  const Transaction& t = a.network.transactions.at(index);
  const auto [rows, slots_not_drawn] = rows_of(a, t);
  double width = 600;
  // A row of the full 2000 us makes the diagram 210 + 2000 + 20 = 2230 wide.
  for (const Row& row : rows)
    width = std::max(width, kLabelWidth + a.capture.us(row.to - row.from) * kPxPerUs + 20);
  const std::vector<std::string> title =
      title_lines("Transaction " + std::to_string(index + 1) + " at " +
                      fixed(a.capture.seconds(a.link.resets[t.reset].low.fall), 6) +
                      " s: " + transaction_line(a.capture, t),
                  width);
  const Marks marks = marks_of(a, t, rows);
  // One title line and one legend line give 22 + 18 + 20 + 18 = 78. The legend then starts at 62
  // and its 12 px marks end at 74, just above the first row.
  const double top = 22 + title.size() * 18 + 20 + 18 * legend_lines(marks, width);
  const double height = top + rows.size() * kRowHeight + (slots_not_drawn ? 30 : 10);
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"diagram-" << index + 1
      << "\" class=\"diagram\" viewBox=\"0 0 " << fixed(width, 0) << ' ' << fixed(height, 0) << "\" width=\""
      << fixed(width, 0) << "\" height=\"" << fixed(height, 0) << "\">\n"
      << "<style>" << kStyle << "</style>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
  for (std::size_t line = 0; line < title.size(); ++line)
    out << "<text class=\"title\" x=\"10\" y=\"" << 22 + line * 18 << "\">" << common::xml_text(title[line])
        << "</text>\n";
  out << "<text class=\"sub\" x=\"10\" y=\"" << 22 + title.size() * 18 + 2 << "\">"
      << common::xml_text(a.onewire_channel().name) << ", sampled every "
      << common::xml_text(fixed(a.capture.period_us(), 3)) << " us (" << a.capture.samplerate_hz
      << " Hz); 1 px = 1 us, rows cut at " << fixed(kLongestRowUs, 0) << " us</text>\n";
  draw_legend(out, marks, width, 22 + title.size() * 18 + 22);
  Drawing draw(out, a);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    const double y = top + r * kRowHeight;
    out << "<g class=\"row-group\"><text class=\"row\" x=\"10\" y=\"" << fixed(y + kLow - 8, 1) << "\">"
        << common::xml_text(row.label) << "</text>\n<text class=\"sub\" x=\"10\" y=\""
        << fixed(y + kLow + 8, 1) << "\">"
        << signed_text(offset_us(a, row.from, a.link.resets[t.reset].low.fall)) << " us</text>\n";
    // SVG paints in document order: the windows come first so that the waveform lies over them,
    // and the glitches follow so that it does not hide them.
    if (row.reset) draw.reset_row(row, y, a.link.resets[t.reset]);
    for (const std::size_t slot : row.slots) draw.slot(row, y, slot);
    draw.waveform(row, y);
    draw.glitches(row, y);
    draw.ruler(row, y);
    out << "</g>\n";
  }
  // Uses the 30 px that the height kept free below the last row for this case.
  if (slots_not_drawn)
    out << "<text class=\"sub\" x=\"10\" y=\"" << fixed(top + rows.size() * kRowHeight + 20, 1)
        << "\">... and " << slots_not_drawn << " more slots of this transaction, not drawn (at most "
        << kMostRows << " rows)</text>\n";
  out << "</svg>\n";
}

}  // namespace trace
