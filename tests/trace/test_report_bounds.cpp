// The diagram and the page stay bounded whatever the capture: a reset of a second, a poll of thousands of
// slots minutes apart, thousands of transactions; what is left out is said where it is left out.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "tests/trace/bus_generator.h"
#include "tests/trace/support.h"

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

TEST(ReportBounds, ThePageListsAThousandTransactionsAndSaysHowManyMore) {
  BusBuilder bus;
  for (int i = 0; i < 1200; ++i) bus.reset();
  const std::string vcd = trace_test::temp_path("many.vcd"), page = trace_test::temp_path("many.html");
  trace_test::write_vcd(bus.capture(), vcd);
  EXPECT_EQ(trace_test::run_trace({vcd, "--html", page}).exit_code, 0);
  const std::string html = trace_test::read_file(page);
  EXPECT_NE(html.find("The first 1000 of 1200 rows; the JSON report has them all."), std::string::npos);
  EXPECT_LT(html.size(), 1u << 20);
}

}  // namespace
