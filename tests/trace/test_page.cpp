// The report page's content: the readings one series per ROM code with the power-up value apart, round
// axis ticks, a legend entry for each mark drawn and none for marks not drawn, the transactions the
// user chose (and the page saying which), a plot that stays bounded, and a page that is either whole at
// its name or not there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "tests/trace/bus_generator.h"
#include "tests/trace/support.h"
#include "trace/html_plots.h"

namespace {

using trace_test::BusBuilder;

// Match ROM, Convert T done at once, then Match ROM and Read Scratchpad.
void matched_reading(BusBuilder& bus, const board::RomCode& rom, int sixteenths) {
  for (const std::uint8_t function : {0x44, 0xBE}) {
    bus.reset();
    bus.write_byte(0x55);
    bus.write_bytes(std::vector<std::uint8_t>(rom.begin(), rom.end()));
    bus.write_byte(function);
    if (function == 0x44) bus.read_bit(true);
  }
  bus.read_bytes(trace_test::scratchpad(sixteenths));
  bus.idle(2000);
}

// Two sensors, each first answering with the power-up value, then readings near 21.5 C.
std::string two_sensor_page(const std::string& name, std::vector<std::string> arguments = {},
                            int exit_code = 0) {
  BusBuilder bus;
  const board::RomCode first = trace_test::rom_code(0x28, 1), second = trace_test::rom_code(0x28, 2);
  for (int round = 0; round < 4; ++round) {
    matched_reading(bus, first, round == 0 ? 85 * 16 : 344 + round);
    matched_reading(bus, second, round == 0 ? 85 * 16 : 360 - round);
  }
  bus.reset();
  const std::string vcd = trace_test::temp_path(name + ".vcd"), page = trace_test::temp_path(name + ".html");
  trace_test::write_vcd(bus.capture(), vcd);
  arguments.insert(arguments.begin(), {vcd, "--html", page});
  const trace_test::Finished made = trace_test::run_trace(arguments);
  EXPECT_EQ(made.exit_code, exit_code) << made.err;
  return trace_test::read_file(page);
}

std::string between(const std::string& text, const std::string& from, const std::string& to) {
  const std::size_t start = text.find(from);
  if (start == std::string::npos) return "";
  return text.substr(start, text.find(to, start) - start);
}

TEST(Page, ReadingsAreOneSeriesPerRomCodeWithThePowerUpValueMarkedApart) {
  const std::string html = two_sensor_page("two_sensors");
  const std::string plot =
      between(html, "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"readings-plot\"", "</svg>");
  ASSERT_FALSE(plot.empty());
  EXPECT_NE(plot.find("id=\"bus-readings-1\""), std::string::npos);
  EXPECT_NE(plot.find("id=\"bus-readings-2\""), std::string::npos);
  EXPECT_EQ(plot.find("id=\"bus-readings-3\""), std::string::npos);
  std::size_t power_up = 0;
  for (std::size_t at = plot.find("class=\"power-up\""); at != std::string::npos;
       at = plot.find("class=\"power-up\"", at + 1))
    ++power_up;
  EXPECT_EQ(power_up, 2u) << "one mark for each sensor's first answer";
  // The scale is the readings', not stretched to 85 C: every tick label lies between 21 and 23 C.
  const std::regex tick(">(-?[0-9.]+) C</text>");
  std::size_t ticks = 0;
  for (auto m = std::sregex_iterator(plot.begin(), plot.end(), tick); m != std::sregex_iterator();
       ++m, ++ticks) {
    EXPECT_GT(std::stod((*m)[1]), 20.5);
    EXPECT_LT(std::stod((*m)[1]), 23.0);
  }
  EXPECT_GE(ticks, 3u);
  const std::string legend =
      between(html.substr(html.find("id=\"readings-plot\"")), "<ul class=\"legend\">", "</ul>");
  for (const board::RomCode& rom : {trace_test::rom_code(0x28, 1), trace_test::rom_code(0x28, 2)})
    EXPECT_NE(legend.find(board::rom_text(rom)), std::string::npos);
  EXPECT_NE(html.find("85 C read: the value a sensor holds from power-up"), std::string::npos);
  EXPECT_EQ(html.find("printed on"), std::string::npos) << "no serial legend without a serial line";
  EXPECT_EQ(html.find("serial lines ("), std::string::npos);
  EXPECT_EQ(html.find("<pre"), std::string::npos) << "tables, not a preformatted dump";
  // A serial channel that carries no line: said, but no legend for lines or values never drawn.
  const std::string silent = two_sensor_page("silent_serial", {"--uart", "tx"}, 1);
  EXPECT_NE(silent.find("serial lines (0)"), std::string::npos);
  EXPECT_EQ(silent.find("a line on the serial channel"), std::string::npos);
  EXPECT_EQ(silent.find("values printed on"), std::string::npos);
}

// The timeline's legend says "the darker the more": a column of many transactions is darker than one of
// a single transaction.
TEST(Page, TheTimelineMarksAColumnTheDarkerTheMoreItCounts) {
  BusBuilder bus;
  for (int i = 0; i < 20; ++i) bus.reset();  // within a column of a capture this long
  bus.idle(30e6);
  bus.reset();
  const std::string vcd = trace_test::temp_path("burst.vcd"), page = trace_test::temp_path("burst.html");
  trace_test::write_vcd(bus.capture(), vcd);
  ASSERT_EQ(trace_test::run_trace({vcd, "--html", page}).exit_code, 0);
  const std::string timeline = between(trace_test::read_file(page), "id=\"timeline\"", "</svg>");
  const std::regex mark("fill-opacity=\"([0-9.]+)\"><title>([0-9]+) transactions near");
  std::map<int, double> opacity_of_count;
  for (auto m = std::sregex_iterator(timeline.begin(), timeline.end(), mark); m != std::sregex_iterator();
       ++m)
    opacity_of_count[std::stoi((*m)[2])] = std::stod((*m)[1]);
  ASSERT_GE(opacity_of_count.size(), 2u) << timeline;
  ASSERT_EQ(opacity_of_count.begin()->first, 1);
  EXPECT_GE(opacity_of_count.rbegin()->first, 10);
  for (auto o = std::next(opacity_of_count.begin()); o != opacity_of_count.end(); ++o)
    EXPECT_GE(o->second, std::prev(o)->second) << o->first << " transactions";
  EXPECT_GT(opacity_of_count.rbegin()->second, opacity_of_count.begin()->second);
  EXPECT_LE(opacity_of_count.rbegin()->second, 1.0);
}

TEST(Page, AxisTicksAreRound) {
  struct Case {
    double low, high;
    std::vector<double> ticks;
    int decimals;
  };
  const std::vector<Case> cases{
      {0, 0.313, {0, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3}, 2}, {0, 1, {0, 0.2, 0.4, 0.6, 0.8, 1}, 1},
      {21.25, 21.75, {21.3, 21.4, 21.5, 21.6, 21.7}, 1},   {0, 1200, {0, 200, 400, 600, 800, 1000, 1200}, 0},
      {-10.4, 3.1, {-10, -8, -6, -4, -2, 0, 2}, 0},        {0, 86400, {0, 20000, 40000, 60000, 80000}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.low) + " to " + std::to_string(c.high));
    const trace::Ticks ticks = trace::round_ticks(c.low, c.high);
    ASSERT_EQ(ticks.values.size(), c.ticks.size());
    for (std::size_t i = 0; i < c.ticks.size(); ++i) EXPECT_NEAR(ticks.values[i], c.ticks[i], 1e-9);
    EXPECT_EQ(ticks.decimals, c.decimals);
  }
}

TEST(Page, TheChosenTransactionsAreListedAndDrawnAndThePageSaysWhich) {
  BusBuilder bus;
  for (int i = 0; i < 300; ++i) trace_test::skip_rom_reading(bus, 344);
  const std::string vcd = trace_test::temp_path("readings.vcd");
  trace_test::write_vcd(bus.capture(), vcd);
  struct Case {
    std::vector<std::string> choice;
    const char* said;
    std::vector<int> drawn;
  };
  const std::vector<Case> cases{
      {{}, "transactions 1-5 and 596-600 of 600", {1, 2, 5, 596, 600}},
      {{"--transactions", "2"}, "transactions 1-2 and 599-600 of 600", {1, 2, 599, 600}},
      {{"--transactions", "40-42"}, "transactions 2 and 40-42 of 600", {2, 40, 42}},
  };
  std::vector<std::size_t> sizes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    const std::string page = trace_test::temp_path("chosen.html");
    std::vector<std::string> arguments{vcd, "--html", page};
    arguments.insert(arguments.end(), c.choice.begin(), c.choice.end());
    ASSERT_EQ(trace_test::run_trace(arguments).exit_code, 0);
    const std::string html = trace_test::read_file(page);
    EXPECT_NE(html.find(c.said), std::string::npos) << between(html, "<p id=\"transactions-shown\">", "</p>");
    for (const int n : c.drawn) {
      EXPECT_NE(html.find("<section class=\"transaction\" id=\"transaction-" + std::to_string(n) + "\">"),
                std::string::npos)
          << n;
      EXPECT_NE(html.find("href=\"#transaction-" + std::to_string(n) + "\""), std::string::npos) << n;
    }
    EXPECT_EQ(html.find("id=\"transaction-100\""), std::string::npos);
    sizes.push_back(html.size());
  }
  EXPECT_LT(sizes[2], sizes[0]) << "the page grows with the transactions shown";
  const trace_test::Finished past = trace_test::run_trace({vcd, "--html", "-", "--transactions", "601-700"});
  EXPECT_EQ(past.exit_code, 2);
  EXPECT_NE(past.err.find("--transactions 601-700: the capture has 600 transactions"), std::string::npos);
  for (const char* bad : {"0", "5-3", "1-2000", "x"})
    EXPECT_EQ(trace_test::run_trace({vcd, "--html", "-", "--transactions", bad}).exit_code, 2) << bad;
}

// A page that cannot be written whole leaves the file at its name as it was and no .part behind; one
// that can is renamed into place.
TEST(Page, APageIsWholeAtItsNameOrNotThere) {
  const std::string capture = trace_test::board_capture("board.vcd");
  for (const char* option : {"--html", "--svg", "--json"}) {
    SCOPED_TRACE(option);
    const std::string page = trace_test::temp_path(std::string("whole.") + (option + 2));
    std::ofstream(page) << "the page before\n";
    const trace_test::Finished cut =
        trace_test::run({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" \"$@\"",
                         TEMPNODE_TRACE_PROGRAM, capture, option, page});
    EXPECT_EQ(cut.exit_code, 1) << cut.err;
    EXPECT_NE(cut.err.find(std::string(option) + ": \"" + page + "\": cannot be written (File too large)"),
              std::string::npos)
        << cut.err;
    EXPECT_EQ(trace_test::read_file(page), "the page before\n");
    EXPECT_FALSE(std::filesystem::exists(page + ".part"));
    const trace_test::Finished whole = trace_test::run_trace({capture, option, page});
    EXPECT_EQ(whole.exit_code, 0) << whole.err;
    EXPECT_GT(std::filesystem::file_size(page), 8u * 1024);
    EXPECT_FALSE(std::filesystem::exists(page + ".part"));
  }
  const std::string page = trace_test::temp_path("clash.html");
  const trace_test::Finished clash =
      trace_test::run_trace({capture, "--html", page, "--json", page + ".part"});
  EXPECT_EQ(clash.exit_code, 2);
  EXPECT_NE(clash.err.find(" and --html's page while written \"" + page + ".part\" are the same file"),
            std::string::npos)
      << clash.err;
}

// Thousands of readings make a plot no larger than a few hundred do: at most two points a pixel column.
TEST(Page, TheReadingsPlotOfThousandsOfReadingsStaysBounded) {
  BusBuilder bus;
  for (int i = 0; i < 3000; ++i) trace_test::skip_rom_reading(bus, 344 + i % 7);
  const std::string vcd = trace_test::temp_path("many_readings.vcd"),
                    page = trace_test::temp_path("many.html");
  trace_test::write_vcd(bus.capture(), vcd);
  ASSERT_EQ(trace_test::run_trace({vcd, "--html", page}).exit_code, 0);
  const std::string html = trace_test::read_file(page);
  const std::string plot = between(html, "id=\"readings-plot\"", "</svg>");
  const std::string line = between(plot, "<polyline points=\"", "\" fill");
  const auto points = static_cast<std::size_t>(std::count(line.begin(), line.end(), ','));
  EXPECT_GT(points, 100u);
  EXPECT_LE(points, 2 * 1110u);
  EXPECT_EQ(plot.find("<circle"), std::string::npos) << "the line alone past a few hundred points";
  EXPECT_LT(plot.size(), 100'000u);
}

}  // namespace

// --against on the page: the two captures named, the medians in the groups of the text summary (the
// master's phases apart from the sensors'), and a phase seen in one capture only never "same".
TEST(Page, AgainstAReferenceGroupsThePhasesBySideAndSaysWhatOneCaptureLacks) {
  BusBuilder reading, resets_only;
  trace_test::skip_rom_reading(reading, 344);
  for (int i = 0; i < 3; ++i) resets_only.reset();
  const std::string capture = trace_test::temp_path("against.vcd"),
                    reference = trace_test::temp_path("ref.vcd");
  trace_test::write_vcd(reading.capture(), capture);
  trace_test::write_vcd(resets_only.capture(), reference);
  const std::string page = trace_test::temp_path("against.html");
  EXPECT_EQ(trace_test::run_trace({capture, "--against", reference, "--html", page}).exit_code, 1);
  const std::string table = between(trace_test::read_file(page), "<table id=\"comparison\">", "</table>");
  const std::size_t master = table.find(">master-driven<"), sensor = table.find(">sensor-driven<");
  ASSERT_NE(master, std::string::npos) << table;
  ASSERT_NE(sensor, std::string::npos) << table;
  const std::size_t reset_low = table.find(">reset low<"), hold = table.find(">read low answered 0 (hold)<");
  EXPECT_TRUE(master < reset_low && reset_low < sensor) << table;
  EXPECT_GT(hold, sensor) << table;
  EXPECT_NE(table.find("DIFFERS: only in the capture"), std::string::npos) << table;
  EXPECT_NE(trace_test::read_file(page).find(reference), std::string::npos) << "the reference is named";
}
