// The diagram and the page stay bounded whatever the capture: a reset of a second, a poll of thousands of
// slots minutes apart, thousands of transactions; what is left out is said where it is left out.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "tests/trace/bus_generator.h"
#include "tests/trace/support.h"
#include "trace/analysis.h"

namespace {

using trace_test::BusBuilder;

double svg_width(const std::string& svg) {
  std::smatch width;
  EXPECT_TRUE(std::regex_search(svg, width, std::regex("width=\"([0-9]+)\"")));
  return width.empty() ? 0 : std::stod(width[1]);
}

TEST(ReportBounds, TheDiagramOfALongResetOrALongPollStaysBounded) {
  struct Case {
    const char* name;
    std::function<void(BusBuilder&)> master;
    const char* said;  // on the diagram
  };
  const std::vector<Case> cases{
      {"second_long_reset", [](BusBuilder& bus) { bus.hold_low(1e6); }, "us more, not drawn"},
      {"slow_poll",
       [](BusBuilder& bus) {
         bus.reset();
         bus.write_bytes({0xCC, 0x44});
         bus.set_timing({.slots = {5000}});
         for (int i = 0; i < 2000; ++i) bus.read_bit(i > 1990);
       },
       "more slots of this transaction, not drawn (at most 48 rows)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BusBuilder bus;
    c.master(bus);
    bus.set_timing({});
    bus.idle(500);
    bus.reset();
    const std::string vcd = trace_test::temp_path(std::string(c.name) + ".vcd"),
                      svg = trace_test::temp_path(std::string(c.name) + ".svg");
    trace_test::write_vcd(bus.capture(), vcd);
    trace_test::run_trace({vcd, "--svg", svg, "--transaction", "1"});
    const std::string drawn = trace_test::read_file(svg);
    EXPECT_LE(svg_width(drawn), 2300);
    EXPECT_LT(drawn.size(), 1u << 20);
    EXPECT_NE(drawn.find(c.said), std::string::npos);
  }
}

// A slot outside its window is named in the legend only where the diagram draws it: not when it lies in
// the part of a long row that is cut off.
TEST(ReportBounds, TheLegendNamesAViolationOnlyWhereItIsDrawn) {
  struct Case {
    const char* name;
    double gap_us;  // before the short write-0 low, in the ROM command's row
    bool named;
  };
  for (const Case& c : {Case{"drawn", 0, true}, Case{"cut_off", 3000, false}}) {
    SCOPED_TRACE(c.name);
    BusBuilder bus;
    bus.reset();
    for (const bool bit : {false, false, true, true}) bus.write_bit(bit);  // 0xCC from its lowest bit
    bus.idle(c.gap_us);
    bus.set_timing({.write0_lows = {30}});
    bus.write_bit(false);
    bus.set_timing({});
    for (const bool bit : {false, true, true}) bus.write_bit(bit);
    bus.write_bytes({0x44});
    bus.idle(500);
    bus.reset();
    const std::string vcd = trace_test::temp_path("legend_" + std::string(c.name) + ".vcd"),
                      svg = trace_test::temp_path("legend_" + std::string(c.name) + ".svg");
    trace_test::write_vcd(bus.capture(), vcd);
    EXPECT_EQ(trace_test::run_trace({vcd, "--svg", svg, "--transaction", "1"}).exit_code, 1);
    const std::string drawn = trace_test::read_file(svg);
    EXPECT_EQ(drawn.find("us more, not drawn") != std::string::npos, !c.named);
    EXPECT_EQ(drawn.find("outside its window") != std::string::npos, c.named);
  }
}

TEST(ReportBounds, ThePageListsTheFirstAndLastTransactionsAndSaysWhich) {
  BusBuilder bus;
  for (int i = 0; i < 1200; ++i) bus.reset();
  const std::string vcd = trace_test::temp_path("many.vcd"), page = trace_test::temp_path("many.html");
  trace_test::write_vcd(bus.capture(), vcd);
  EXPECT_EQ(trace_test::run_trace({vcd, "--html", page}).exit_code, 0);
  const std::string html = trace_test::read_file(page);
  EXPECT_NE(html.find("transactions 1-5 and 1196-1200 of 1200 (--transactions FIRST-LAST, or N for the first "
                      "and last N, chooses)"),
            std::string::npos);
  EXPECT_LT(html.size(), 1u << 20);
}

}  // namespace

// Read for its last seconds, a long capture keeps only those: the levels where they begin, the changes
// after, the samples left out counted; the same analysis as a capture of only that stretch.
TEST(ReportBounds, ACaptureReadForItsLastSecondsKeepsOnlyThose) {
  BusBuilder bus;
  for (int i = 0; i < 200; ++i) {
    trace_test::skip_rom_reading(bus, 344 + i % 40);
    bus.idle(50'000);
  }
  const std::string vcd = trace_test::temp_path("long.vcd");
  const trace::Capture whole = bus.capture();
  trace_test::write_vcd(whole, vcd);
  trace::ReadLimits limits;
  limits.max_edges = 10'000;  // a fifth of the whole capture's changes: only the tail fits
  ASSERT_GT(whole.channels[0].edges.size(), limits.max_edges);
  limits.last_seconds = 0.3;
  const trace::Capture tail = trace::read_capture(vcd, limits);
  const std::uint64_t from = whole.samples - whole.samples_of_us(0.3e6);
  EXPECT_EQ(tail.skipped, from);
  EXPECT_EQ(tail.samples, whole.samples - from);
  const trace::Channel& line = whole.channels[0];
  EXPECT_FALSE(tail.channels[0].dropped);
  EXPECT_EQ(tail.channels[0].initial, line.level_at(from));
  std::vector<std::uint64_t> after;
  for (const std::uint64_t edge : line.edges)
    if (edge > from) after.push_back(edge - from);
  EXPECT_EQ(tail.channels[0].edges, after);
  const trace::Analysis analysed = trace::analyse(vcd, tail, 0, std::nullopt, 115200);
  EXPECT_GE(analysed.network.transactions.size(), 6u);
  EXPECT_TRUE(analysed.passed());
}

// tempnode-native's --report covers the run's last seconds, and the page says which.
TEST(ReportBounds, TheRunsReportCoversItsLastSeconds) {
  const std::string page = trace_test::temp_path("last.html");
  const trace_test::Finished run = trace_test::run(
      {TEMPNODE_NATIVE_PROGRAM, "--fast", "--duration", "3", "--report", page, "--report-last", "1.5"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string html = trace_test::read_file(page);
  EXPECT_NE(html.find("the run&apos;s last 1.500 s, from 1.500 to 3.000 s of the waveform"),
            std::string::npos);
  EXPECT_NE(html.find("class=\"verdict pass\""), std::string::npos);
  // --vcd-to narrows what is recorded for the report too.
  const trace_test::Finished narrowed =
      trace_test::run({TEMPNODE_NATIVE_PROGRAM, "--fast", "--duration", "3", "--report", page, "--vcd-to",
                       "2", "--report-last", "5"});
  ASSERT_EQ(narrowed.exit_code, 0) << narrowed.err;
  EXPECT_NE(trace_test::read_file(page).find("the whole recorded run, 2.000 s, from 0.000 to 2.000 s"),
            std::string::npos);
  for (const std::vector<std::string>& wrong :
       {std::vector<std::string>{"--report-last", "1"}, {"--report", page, "--report-last", "0"}}) {
    std::vector<std::string> command{TEMPNODE_NATIVE_PROGRAM, "--fast", "--duration", "1"};
    command.insert(command.end(), wrong.begin(), wrong.end());
    EXPECT_EQ(trace_test::run(command).exit_code, 2) << wrong.back();
  }
}
