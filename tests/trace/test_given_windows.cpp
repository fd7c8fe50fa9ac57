// A known master judged by its own windows (--window), said in every report; and --against laid out for
// a reader: the capture's and the reference's medians and their difference, the master's phases apart
// from the sensors'.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/trace/bus_generator.h"
#include "tests/trace/support.h"

namespace {

using trace_test::BusBuilder;
using trace_test::BusTiming;
using Json = nlohmann::json;

// The bus helpers take temperatures in sixteenths of a degree: 344 / 16 = 21.5.
constexpr int k21_5 = 344;  // 1/16 °C
// Searched for word for word in both the text summary and the HTML page, so the two outputs have
// to share this wording.
constexpr const char* kStatement = "judged by windows given with --window in place of the published ones:";

// Ends the reading with an idle and a further reset before writing it out. The file is named after
// `name`, so two captures used together, as in the --against test, need different names.
std::string reading_vcd(const BusTiming& timing, const std::string& name) {
  BusBuilder bus(timing);
  trace_test::skip_rom_reading(bus, k21_5);
  bus.idle(2000);
  bus.reset();
  const std::string file = trace_test::temp_path(name + ".vcd");
  trace_test::write_vcd(bus.capture(), file);
  return file;
}

// The lines of the --against section under the group's heading, up to the next heading.
std::vector<std::string> group_lines(const std::string& summary, const std::string& heading) {
  std::vector<std::string> lines;
  // A summary without the section makes find return npos and substr throw std::out_of_range, so
  // the calling test fails instead of comparing an empty group.
  std::istringstream in(summary.substr(summary.find("against a reference:")));
  bool inside = false;
  for (std::string line; std::getline(in, line) && !line.empty();) {
    // A heading is indented by exactly two spaces, a phase line by more. Reading line[2] is valid
    // even for a line of two characters, as std::string gives a null character at its size. Each
    // heading sets `inside` anew.
    if (line.rfind("  ", 0) == 0 && line[2] != ' ')
      inside = line.rfind("  " + heading + " ", 0) == 0;
    else if (inside)
      lines.push_back(line);
  }
  return lines;
}

TEST(GivenWindows, AKnownMasterIsJudgedByItsOwnWindowsAndEveryReportSaysSo) {
  struct Case {
    const char* name;
    BusTiming timing;
    std::vector<std::string> windows;  // PHASE=MIN-MAX
    int exit_code;
    const char* outside;  // the phase judged outside, if any
  };
  // A master whose reset lasts 1000 us: past the published 960, inside its own 990-1010.
  const BusTiming long_reset{.reset_low = 1000, .write0_lows = {64}, .slots = {70}};
  // The bus timing is the same in each case, so only the options change the verdict. By the
  // published windows 1000 us is past 960: exit code 1. With 990-1010 and 62-65 both the reset and
  // the 64 us write-0 low fit: 0. With 66-70 the 64 us falls short: 1 again.
  for (const Case& c :
       {Case{"published", long_reset, {}, 1, "reset_low"},
        Case{"its_own", long_reset, {"reset_low=990-1010", "write0_low=62-65"}, 0, nullptr},
        Case{"narrower", long_reset, {"reset_low=990-1010", "write0_low=66-70"}, 1, "write0_low"}}) {
    SCOPED_TRACE(c.name);
    const std::string file = reading_vcd(c.timing, c.name),
                      page = trace_test::temp_path(c.name + std::string(".html"));
    std::vector<std::string> arguments{file, "--html", page};
    for (const std::string& w : c.windows) arguments.insert(arguments.end(), {"--window", w});
    const trace_test::Finished text = trace_test::run_trace(arguments);
    EXPECT_EQ(text.exit_code, c.exit_code) << text.err;
    // trace_json takes the capture as its own argument, so begin() + 1 leaves it out of the
    // options passed on.
    const Json report = trace_test::trace_json(
        file, std::vector<std::string>(arguments.begin() + 1, arguments.end()), c.exit_code);
    // The null test has to come before the comparison, because comparing a std::string with a null
    // pointer is undefined. Phases other than the named one must have nothing outside.
    for (const auto& [key, phase] : report["phases"].items())
      EXPECT_EQ(phase["outside"] != 0, c.outside && key == c.outside) << key << phase;
    for (const Json& v : report["violations"])
      EXPECT_EQ(v["consequence"] == "outside the window given with --window", !c.windows.empty()) << v;
    // Said in the summary's head and verdict, the JSON and the page; and not said without --window.
    const bool given = !c.windows.empty();
    EXPECT_EQ(text.out.find(kStatement) != std::string::npos, given) << text.out;
    EXPECT_EQ(text.out.find("; by the windows given with --window\n") != std::string::npos, given);
    EXPECT_EQ(trace_test::read_file(page).find("<p id=\"windows-given\">" + std::string(kStatement)) !=
                  std::string::npos,
              given);
    EXPECT_EQ(report["windows_given"].size(), c.windows.size()) << report["windows_given"];
    for (const std::string& w : c.windows) {
      const std::string key = w.substr(0, w.find('='));
      // For "reset_low=990-1010" the first stoi reads 990 and stops at the dash, and the second
      // reads 1010 from behind it. Finding the first dash works because phase names are spelled
      // with underscores.
      const int low = std::stoi(w.substr(w.find('=') + 1)), high = std::stoi(w.substr(w.find('-') + 1));
      EXPECT_EQ(report["windows_given"][key]["window_us"], Json::array({low, high})) << key;
      EXPECT_EQ(report["phases"][key]["window_us"], Json::array({low, high})) << key;
      EXPECT_NE(
          text.out.find(key + " " + std::to_string(low) + "-" + std::to_string(high) + " us (published "),
          std::string::npos)
          << text.out;
    }
  }
}

// The capture has the default timing, so the refusal comes from the options alone.
TEST(GivenWindows, BadWindowsAreRefused) {
  const std::string file = reading_vcd({}, "plain");
  struct Case {
    std::vector<std::string> windows;
    const char* message;
  };
  // The expected texts are fragments: the first stops inside the list of phases, so the names
  // after reset_low are left open. In the last case a slot window stands between the two
  // write0_low entries, so a repeat must be noticed even when they are not adjacent.
  for (const Case& c :
       {Case{{"write_low=60-120"},
             "--window \"write_low=60-120\": no phase \"write_low\" (the phases: reset_low, "},
        Case{{"write0_low=65-62"}, "--window \"write0_low=65-62\": the range is reversed (MIN above MAX)"},
        Case{{"write0_low=62-62"}, "--window \"write0_low=62-62\": the range is empty (MIN equals MAX)"},
        Case{{"write0_low"}, "--window \"write0_low\": expected PHASE=MIN-MAX in whole microseconds"},
        Case{{"write0_low=62"}, "--window \"write0_low=62\": expected PHASE=MIN-MAX"},
        Case{{"write0_low=62-"}, "--window \"write0_low=62-\": MAX \"\" is not a whole number"},
        Case{{"write0_low=62.5-65"}, "--window \"write0_low=62.5-65\": MIN \"62.5\" is not a whole number"},
        Case{{"write0_low=62-65", "slot=70-90", "write0_low=60-70"}, "--window: write0_low given twice"}}) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> arguments{file};
    for (const std::string& w : c.windows) arguments.insert(arguments.end(), {"--window", w});
    const trace_test::Finished done = trace_test::run_trace(arguments);
    // Exit code 2 marks refused arguments, apart from the 1 that a phase outside its window gives;
    // nothing may reach standard output.
    EXPECT_EQ(done.exit_code, 2);
    EXPECT_EQ(done.out, "");
    EXPECT_NE(done.err.find(c.message), std::string::npos) << done.err;
  }
}

TEST(Against, MediansAreLabelledAndGroupedByWhoseTimingTheyShow) {
  // The reference's master writes its 0s 5 us shorter; its sensor answers 10 us sooner.
  const std::string capture = reading_vcd({}, "capture"),
                    reference = reading_vcd({.presence_wait = 20, .write0_lows = {60}}, "reference");
  const trace_test::Finished done = trace_test::run_trace({capture, "--against", reference});
  EXPECT_EQ(done.exit_code, 1);
  EXPECT_NE(done.out.find("  capture:   \"" + capture + "\"\n  reference: \"" + reference + "\"\n"),
            std::string::npos)
      << done.out;
  EXPECT_NE(done.out.find("  master-driven                 capture    reference  difference\n"),
            std::string::npos)
      << done.out;
  // The first line starting with the label decides. A missing label gives false, so a phase that
  // drops out of its group fails the check.
  auto has = [](const std::vector<std::string>& lines, const std::string& start, const std::string& rest) {
    for (const std::string& line : lines)
      if (line.rfind("    " + start, 0) == 0) return line.find(rest) != std::string::npos;
    return false;
  };
  const std::vector<std::string> master = group_lines(done.out, "master-driven"),
                                 sensor = group_lines(done.out, "sensor-driven"),
                                 both = group_lines(done.out, "master and sensor");
  EXPECT_EQ(master.size(), 5u) << done.out;
  // The difference is capture minus reference: 65 - 60 = +5.
  EXPECT_TRUE(has(master, "write-0 low", "65.000     60.000     +5.000     DIFFERS")) << done.out;
  EXPECT_TRUE(has(master, "reset low", "0.000      same")) << done.out;
  EXPECT_EQ(sensor.size(), 3u) << done.out;
  EXPECT_TRUE(has(sensor, "presence wait", "30.000     20.000     +10.000    DIFFERS")) << done.out;
  EXPECT_TRUE(has(sensor, "presence low", "same")) << done.out;
  EXPECT_EQ(both.size(), 1u) << done.out;

  const Json report = trace_test::trace_json(capture, {"--against", reference}, 1);
  // The JSON must assign the phases to the same sides as the text groups do: three to the sensor,
  // recovery to both, the rest to the master.
  for (const Json& p : report["against"]["phases"]) {
    const std::string key = p["phase"];
    const char* driver = key == "presence_wait" || key == "presence_low" || key == "read0_low" ? "sensor"
                         : key == "recovery"                                                   ? "both"
                                                                                               : "master";
    EXPECT_EQ(p["driven_by"], driver) << key;
    if (key == "presence_wait") {
      EXPECT_DOUBLE_EQ(p["difference_us"].get<double>(), 10.0);
    }
  }
}

}  // namespace
