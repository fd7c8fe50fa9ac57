// The campaign's judge on made-up outputs of runs with a reset: it takes a line the reset cut as cut and
// never as a reading, and it fails a glued line, a stale reading, no line or no reading after the reset.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "campaign/judge.h"

namespace {

using campaign::Engine;
using campaign::Outcome;

// The sensor at 20 °C up to 0.2 s, at 30 °C from just after: a reading after the reset at 0.2 s that
// shows 20 is one from before it.
std::string step_profile() {
  const std::string path = ::testing::TempDir() + "/judge_step.csv";
  std::ofstream(path) << "0,20\n0.2,20\n0.2001,30\n";
  return path;
}

Outcome outcome(const std::vector<std::pair<double, std::string>>& lines) {
  Outcome out{};
  out.finished = 1;
  for (const auto& [seconds, text] : lines) {
    out.at[out.lines] = static_cast<board::Ticks>(seconds * 1e6) * board::kTicksPerUs;
    std::strncpy(out.text[out.lines], text.c_str(), campaign::kLineText - 1);
    ++out.lines;
  }
  return out;
}

TEST(CampaignJudge, TakesACutLineAsCutAndFailsWhatAResetMustNotLeave) {
  const std::vector<std::string> pin = {"--reset-at=0.2"};
  const std::vector<std::string> power = {"--power-cycle-at=0.2"};
  const std::vector<std::string> late_sensor = {"--detach-at=0", "--attach-at=0.1", "--reset-at=0.2"};
  const struct {
    const char* name;
    std::vector<std::string> fault;
    std::vector<std::pair<double, std::string>> lines;
    std::uint64_t cut, true_readings;
    bool fails;
  } cases[] = {
      {"the cut line ended, then a fresh reading",
       pin,
       {{0.16, "20.000"}, {0.2005, "2~"}, {0.35, "30.000"}},
       1,
       2,
       false},
      {"a reset between lines: an empty cut line",
       pin,
       {{0.16, "20.000"}, {0.2005, "~"}, {0.35, "30.000"}},
       1,
       2,
       false},
      {"a framing error before a whole line loses nothing of it",
       power,
       {{0.16, "20.000"}, {0.35, "~30.000"}},
       0,
       2,
       false},
      {"the cut part glued to the next reading", pin, {{0.16, "20.000"}, {0.35, "230.000"}}, 0, 1, true},
      {"glued where the terminal saw the cut: cut, and no line after",
       power,
       {{0.16, "20.000"}, {0.35, "2~30.000"}},
       1,
       1,
       true},
      {"a stale reading after the reset",
       pin,
       {{0.16, "20.000"}, {0.2005, "~"}, {0.35, "20.000"}},
       1,
       1,
       true},
      {"no line after the reset", pin, {{0.16, "20.000"}, {0.2005, "~"}}, 1, 1, true},
      {"\"error\" after the reset", pin, {{0.16, "20.000"}, {0.2005, "~"}, {0.35, "error"}}, 1, 1, true},
      {"an empty line without a framing error",
       pin,
       {{0.16, "20.000"}, {0.2005, ""}, {0.35, "30.000"}},
       0,
       2,
       true},
      {"after \"error\" at start-up, a reading",
       late_sensor,
       {{0.003, "error"}, {0.2005, "~"}, {0.35, "30.000"}},
       1,
       1,
       false},
      {"after \"error\" at start-up, only the error value",
       late_sensor,
       {{0.003, "error"}, {0.2005, "~"}, {0.35, "-1000.000"}},
       1,
       0,
       true},
  };
  const std::string profile = step_profile();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    campaign::Run run;
    run.engine = Engine::Emulated;
    run.arguments = {"--fast", "--lines=3", "--sensor=ds1822:220E6D33000000BB", "--temp-profile=" + profile};
    run.arguments.insert(run.arguments.end(), c.fault.begin(), c.fault.end());
    const campaign::Judged j = campaign::judge(run, outcome(c.lines));
    EXPECT_EQ(j.tally.cut, c.cut);
    EXPECT_EQ(j.tally.true_readings, c.true_readings);
    EXPECT_EQ(j.tally.wrong + j.tally.other != 0, c.fails);
    EXPECT_EQ(j.wrong_lines.empty(), !c.fails);
  }
}

}  // namespace
