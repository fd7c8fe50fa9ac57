// The two-fault campaign's draw, its pairs' command lines and their judging, on a few hand-made cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "board/units.h"
#include "campaign/judge.h"
#include "campaign/pairs.h"

namespace campaign {
namespace {

// The temperature is appended after the @, so it is part of the argument text as well as a field
// of the run.
const std::string kSensor = "--sensor=ds1822:220E6D33000000BB@";

// Arguments go in the order common, sensor, fault, which the expected command line of a pair
// relies on. The temperature is written both to the field and into the sensor argument, and the
// two must agree.
campaign::Run single(const std::string& temperature, const std::string& kind, std::vector<std::string> fault,
                     unsigned lines = 3) {
  campaign::Run run;
  run.kind = kind;
  run.phase = "read";
  run.temperature = temperature;
  run.arguments = common_arguments(lines);
  run.arguments.push_back(kSensor + temperature);
  run.arguments.insert(run.arguments.end(), fault.begin(), fault.end());
  return run;
}

campaign::Run flip(const std::string& temperature, unsigned slot) {
  return single(temperature, "flipped bit", {"--flip-bit-at=" + std::to_string(slot)});
}

campaign::Run glitch(const std::string& from, const std::string& to) {
  return single("21.5", "power glitch", {"--detach-at=" + from, "--attach-at=" + to});
}

campaign::Run late_crystal() {
  // This fault has no argument: it exists only in crystal_startup, so code that looks at arguments
  // alone would take the run for one without a fault.
  campaign::Run run = single("21.5", "late crystal 5 ms", {});
  run.crystal_startup = board::ms(5);
  return run;
}

// Forty flipped bits at each of two temperatures, and the runs that are no cases of the plan.
std::vector<campaign::Run> forty_flips_at_two_temperatures() {
  // Index 0 holds the run without a fault, 1 to 40 the flips at 21.5, 41 to 80 those at -55, and
  // 81 and 82 the two runs that must be left out.
  std::vector<campaign::Run> runs;
  runs.push_back(single("21.5", "none", {}));
  for (const char* t : {"21.5", "-55"})
    for (unsigned slot = 1; slot <= 40; ++slot) runs.push_back(flip(t, slot));
  // Slots 41 and 42 occur nowhere else in the list, so a run wrongly accepted as a case would
  // raise the count above 80 and could not pass as a duplicate.
  campaign::Run emulated = flip("21.5", 41);
  emulated.engine = Engine::Emulated;
  runs.push_back(emulated);
  campaign::Run crc = flip("21.5", 42);
  crc.crc_limit = true;
  runs.push_back(crc);
  return runs;
}

TEST(CampaignPairs, CasesAreTheNativeSingleFaultsOfThePlan) {
  const std::vector<campaign::Run> runs = forty_flips_at_two_temperatures();
  const std::vector<PairCase> cases = pair_cases(runs, "");
  ASSERT_EQ(cases.size(), 80u);
  // A case refers to its run by index in the list. The run without a fault comes first, so case 0
  // is run 1.
  EXPECT_EQ(cases.front().run, 1u);
  // Just the fault's own argument is kept; the common and sensor arguments are not part of a case.
  EXPECT_EQ(cases.front().faults, std::vector<std::string>{"--flip-bit-at=1"});
}

// Both ways of drawing: at random (few of the pairs taken) and from the list of all (most taken).
class CampaignPairsDraw : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(CampaignPairsDraw, IsTheSameFromASeedAndNeverRepeatsAPair) {
  const std::vector<campaign::Run> runs = forty_flips_at_two_temperatures();
  const std::vector<PairCase> cases = pair_cases(runs, "");
  const std::uint64_t count = GetParam();
  const auto drawn = draw_pairs(cases, runs, count, 11);
  // The draw must depend on nothing but its inputs and the seed, so that the same campaign can be
  // drawn again.
  ASSERT_EQ(drawn.size(), count);
  EXPECT_EQ(drawn, draw_pairs(cases, runs, count, 11));
  EXPECT_NE(drawn, draw_pairs(cases, runs, count, 12));
  std::set<std::pair<std::size_t, std::size_t>> seen;
  std::set<std::string> temperatures;
  for (const auto& [a, b] : drawn) {
    // Each pair has the smaller index first. Without this order, (3, 7) and (7, 3) would count as
    // two different pairs in the set below.
    EXPECT_LT(a, b);
    EXPECT_TRUE(seen.insert({a, b}).second) << a << " " << b << " drawn twice";
    // The drawn numbers index the cases, not the runs, hence the step through run. Both faults
    // need one temperature because a pair becomes a single run with one sensor setting.
    EXPECT_EQ(runs[cases[a].run].temperature, runs[cases[b].run].temperature);
    temperatures.insert(runs[cases[a].run].temperature);
  }
  EXPECT_EQ(temperatures.size(), 2u);
}

// 2 x 780 pairs: 100 are drawn at random, 1500 from the list.
INSTANTIATE_TEST_SUITE_P(Counts, CampaignPairsDraw, ::testing::Values(100, 1500),
                         [](const auto& info) { return "of_" + std::to_string(info.param); });

TEST(CampaignPairs, MorePairsThanThereAreIsRefused) {
  const std::vector<campaign::Run> runs = forty_flips_at_two_temperatures();
  const std::vector<PairCase> cases = pair_cases(runs, "");
  // Forty cases give 40 * 39 / 2 = 780 pairs at each temperature, 1560 in total, and drawing
  // exactly that many must still work.
  EXPECT_EQ(draw_pairs(cases, runs, 1560, 1).size(), 1560u);
  try {
    draw_pairs(cases, runs, 1561, 1);
    // FAIL records the failure and returns from the test, so it does not end up in the catch
    // below.
    FAIL() << "1561 pairs of 1560 drawn";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("only 1560 distinct pairs"), std::string::npos) << e.what();
  }
}

struct ExclusiveCase {
  const char* name;
  campaign::Run a, b;
  bool exclusive;
};

// Two faults exclude each other when one board could not carry both as separate faults: they set
// the same crystal, their glitches meet, or one case already contains the other.
TEST(CampaignPairs, TheBoardTakesTwoFaultsButOneCrystalOrGlitchesThatMeet) {
  const campaign::Run stuck = single("21.5", "stuck conversion", {"--stuck-conversion"}, 2);
  const campaign::Run stuck_glitch = single("21.5", "stuck conversion, power glitch",
                                            {"--stuck-conversion", "--detach-at=0.5", "--attach-at=0.5002"});
  // This differs from the previous run only in its glitch time. The two share the stuck
  // conversion, yet each adds something the other lacks, so they may be paired.
  const campaign::Run stuck_later_glitch =
      single("21.5", "stuck conversion, power glitch",
             {"--stuck-conversion", "--detach-at=0.6", "--attach-at=0.6002"});
  const campaign::Run no_crystal = single("21.5", "no crystal", {"--no-crystal"});
  // A glitch includes both its ends: 0.1 to 0.2 meets 0.2 to 0.3, while a start at 0.2001 is clear
  // of it. Shorts have no such rule, so 0.1 to 0.101 may overlap one that starts at 0.1005.
  const ExclusiveCase table[] = {
      {"no crystal and a late one", no_crystal, late_crystal(), true},
      {"two late crystals", late_crystal(), late_crystal(), true},
      {"glitches that overlap", glitch("0.1", "0.2"), glitch("0.15", "0.25"), true},
      {"a glitch inside another", glitch("0.1", "0.2"), glitch("0.12", "0.13"), true},
      {"glitches that touch", glitch("0.1", "0.2"), glitch("0.2", "0.3"), true},
      {"glitches apart", glitch("0.1", "0.2"), glitch("0.2001", "0.3"), false},
      {"a stuck conversion and it with a glitch", stuck, stuck_glitch, true},
      {"a stuck conversion with two glitches", stuck_glitch, stuck_later_glitch, false},
      {"a flipped bit and a short", flip("21.5", 3), single("21.5", "short", {"--short-at=0.1:0.0001"}),
       false},
      {"two shorts that overlap", single("21.5", "short", {"--short-at=0.1:0.001"}),
       single("21.5", "short", {"--short-at=0.1005:0.001"}), false},
      {"a late crystal and a glitch", late_crystal(), glitch("0.1", "0.2"), false},
  };
  for (const ExclusiveCase& c : table) {
    const std::vector<PairCase> cases = pair_cases({c.a, c.b}, "");
    // Both runs have to be accepted as cases first, since the next line indexes them; for the late
    // crystal this shows that a fault without an argument is recognised.
    ASSERT_EQ(cases.size(), 2u) << c.name;
    EXPECT_EQ(exclusive(cases[0], cases[1]), c.exclusive) << c.name;
  }
}

TEST(CampaignPairs, APairRunsBothFaultsOnTheShorterRunsLines) {
  const campaign::Run stuck_glitch =
      single("-55", "stuck conversion, power glitch",
             {"--stuck-conversion", "--detach-at=0.5", "--attach-at=0.5002"}, 2);
  const campaign::Run stuck_later =
      single("-55", "stuck conversion, power glitch",
             {"--stuck-conversion", "--detach-at=0.6", "--attach-at=0.6002"}, 2);
  campaign::Run late = late_crystal();
  late.temperature = "-55";
  // Changing the field alone would leave 21.5 in the sensor argument, so the arguments are built
  // again for -55. They ask for three lines, one more than the stuck conversions do.
  late.arguments = single("-55", "", {}).arguments;
  const std::vector<PairCase> cases = pair_cases({stuck_glitch, stuck_later, late}, "");
  ASSERT_EQ(cases.size(), 3u);

  const campaign::Run both = pair_run(stuck_glitch, cases[0], stuck_later, cases[1], "");
  EXPECT_EQ(both.kind, "stuck conversion, power glitch + stuck conversion, power glitch");
  EXPECT_EQ(both.phase, "read + read");
  EXPECT_EQ(both.temperature, "-55");
  std::vector<std::string> expected = common_arguments(2);
  // The first run's faults come in alphabetical order, then those of the second that are not there
  // yet, so --stuck-conversion appears once.
  expected.insert(expected.end(), {kSensor + "-55", "--attach-at=0.5002", "--detach-at=0.5",
                                   "--stuck-conversion", "--attach-at=0.6002", "--detach-at=0.6"});
  EXPECT_EQ(both.arguments, expected);

  const campaign::Run crystal = pair_run(late, cases[2], stuck_glitch, cases[0], "");
  // The late crystal is no argument, so it has to be carried over as a field.
  EXPECT_EQ(crystal.crystal_startup, board::ms(5));
  // The runs ask for three lines and two; the pair takes the smaller number and gives the option
  // once.
  EXPECT_EQ(std::count(crystal.arguments.begin(), crystal.arguments.end(), "--lines=2"), 1);
}

// The outcome of a run of three lines at 1, 2 and 3 s.
Outcome lines(const char* first, const char* second, const char* third) {
  // The zeroed outcome supplies the terminator: strncpy below copies at most kLineText - 1
  // characters and leaves the last one untouched.
  Outcome out{};
  out.finished = 1;
  const char* texts[] = {first, second, third};
  for (std::size_t l = 0; l < 3; ++l) {
    std::strncpy(out.text[l], texts[l], kLineText - 1);
    out.at[l] = board::seconds(l + 1);
  }
  out.lines = 3;
  return out;
}

// One pair of two flipped bits and its singles, natively.
struct PairFixture {
  PairPlan plan;
  // Filled by each test before it calls texts(), one outcome per run and in the order of
  // plan.runs: first single, second single, pair.
  std::vector<Outcome> outcomes;
  // Indices of the runs whose outcomes count; a test can drop one to act as a partial campaign.
  std::vector<std::size_t> counted{0, 1, 2};

  PairFixture() {
    const std::vector<campaign::Run> runs = {flip("21.5", 40), flip("21.5", 120)};
    const std::vector<PairCase> cases = pair_cases(runs, "");
    plan.runs = runs;
    plan.runs.push_back(pair_run(runs[0], cases[0], runs[1], cases[1], ""));
    // The pair's own run comes first, then its two singles, as indices into plan.runs.
    plan.pairs.push_back({2, 0, 1});
  }
  PairTexts texts() { return pair_texts(plan, plan.runs, outcomes.data(), counted, "tempnode.elf"); }
};

TEST(CampaignPairs, AWrongValueInAPairFailsItsJudge) {
  PairFixture f;
  f.outcomes = {lines("21.5", "-1000.000", "21.5"), lines("21.5", "21.5", "21.5"),
                lines("21.5", "37.0625", "21.5")};
  const Judged pair = judge(f.plan.runs[2], f.outcomes[2]);
  // The sensor is at 21.5, and 37.0625 is neither that nor the error value -1000.000, so it counts
  // as wrong.
  EXPECT_EQ(pair.tally.wrong, 1u);
  EXPECT_EQ(pair.marks, "twt");
  EXPECT_EQ(pair.wrong_lines, std::vector<std::string>{"37.0625"});
  const std::string tables = f.texts().tables;
  EXPECT_NE(tables.find("| flipped bit + flipped bit | 1 | 0 | 0 | 1 | 1 |"), std::string::npos) << tables;
  // The marks give one letter per line for the first single, the second and the pair: t for a true
  // reading, e for the error value, w for a wrong one. The first single's error in its second line
  // makes tet.
  EXPECT_NE(tables.find("| flipped bit + flipped bit | read + read | 21.5 | native | 2 | tet | ttt | twt |"),
            std::string::npos)
      << tables;
}

TEST(CampaignPairs, APairIsNewOnlyWhereNeitherSingleGaveItsLine) {
  struct Case {
    const char *first, *second, *pair;
    bool shows_new;
  };
  // Lines two and three are the same in every run, so the verdict rests on the first. The last row
  // shows that a new result need not be a wrong value: the error value is enough if neither single
  // gave it there.
  const Case table[] = {
      {"-1000.000", "21.5", "-1000.000", false},  // the first's error, at its place
      {"-1000.000", "21.5", "21.5", false},       // the second's true reading there
      {"21.5", "21.5", "-1000.000", true},        // an error neither gave
  };
  for (const Case& c : table) {
    PairFixture f;
    f.outcomes = {lines(c.first, "21.5", "21.5"), lines(c.second, "21.5", "21.5"),
                  lines(c.pair, "21.5", "21.5")};
    const std::string csv = f.texts().csv;
    EXPECT_NE(csv.find(c.shows_new ? ",yes," : ",no,"), std::string::npos)
        << c.first << c.second << c.pair << csv;
  }
}

TEST(CampaignPairs, APairIsCountedOnlyWithBothItsSingles) {
  PairFixture f;
  f.outcomes = {lines("21.5", "21.5", "21.5"), lines("21.5", "21.5", "21.5"), lines("21.5", "21.5", "21.5")};
  // The pair's own run stays counted, so the missing single is the sole reason for leaving the
  // pair out.
  f.counted = {1, 2};  // a part of the campaign without the first single
  EXPECT_NE(f.texts().tables.find("0 of the 1 runs of two faults"), std::string::npos) << f.texts().tables;
}

}  // namespace
}  // namespace campaign
