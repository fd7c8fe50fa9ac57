// The engine sweep's share of the test suite (campaign/engine_sweep.h): cases of the image drawn at
// random from a fixed seed (either clock, the sensors' corners, faults and serial bytes at any
// microsecond, short runs), each made with the fast execution and the reference in this process. Both
// must give the same serial bytes, waveform and counts; a case that does not is named by the command line
// that makes it again. In shards that ctest runs side by side; `make bench` sweeps thousands more.
#include <gtest/gtest.h>

#include <algorithm>

#include "campaign/engine_sweep.h"
#include "tests/image/support.h"

namespace {

constexpr std::uint64_t kSeed = 2;  // the bench's sweep takes seed 1
constexpr unsigned kShards = 6, kCasesPerShard = 50;

const emu::ElfImage& firmware() {
  static const emu::ElfImage image = emu::ElfImage::load(image_test::image_path());
  return image;
}

class EngineSweep : public testing::TestWithParam<unsigned> {};

TEST_P(EngineSweep, EveryCaseGivesWhatTheReferenceGives) {
  REQUIRE_IMAGE();
  unsigned skipping = 0;
  for (unsigned k = 0; k < kCasesPerShard; ++k) {
    const std::uint64_t index = GetParam() * kCasesPerShard + k;
    const campaign::Compared c =
        campaign::compare_engines(firmware(), image_test::image_path(), kSeed, index);
    EXPECT_EQ(c.difference, "") << "case " << index << " of seed " << kSeed << ": "
                                << campaign::reproducer(image_test::image_path(), c.arguments)
                                << "\n(and the same with --engine reference)";
    skipping += c.fast.skipped_ticks > 0 ? 1 : 0;
  }
  EXPECT_GT(skipping, kCasesPerShard / 2) << "the tick wait skipped ticks in too few cases: the fast paths "
                                             "that matter most were hardly compared";
}

INSTANTIATE_TEST_SUITE_P(Shards, EngineSweep, testing::Range(0u, kShards));

// The counts compared are what the programs show with --stats and --stats-json, the resets by kind
// among them: a fast path that changed a reset would not pass.
TEST(EngineSweepCounts, HoldTheResetsTheProgramsShow) {
  REQUIRE_IMAGE();
  const campaign::SeenRun seen = campaign::see_run(
      firmware(), image_test::image_path(),
      {"--duration", "0.3", "--conversion-scale", "0.05", "--reset-at", "0.1"}, emu::Execution::Fast);
  const auto has = [&](const std::string& line) {
    return std::find(seen.counts.begin(), seen.counts.end(), line) != seen.counts.end();
  };
  EXPECT_TRUE(has("resets            1 pin")) << testing::PrintToString(seen.counts);
  EXPECT_TRUE(has("    \"pin\": 1")) << testing::PrintToString(seen.counts);
}

}  // namespace
