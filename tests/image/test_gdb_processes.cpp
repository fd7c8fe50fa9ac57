// The copies of tempnode-emu that reverse execution keeps as checkpoints: each waited for while the
// program runs, and none left once it has ended, however it ends (Debugged checks both as it ends).
#include <csignal>

#include "emu/gdb/packet.h"
#include "tests/image/gdb_client.h"
#include "tests/image/processes.h"

namespace {

using emu::gdb::frame;
using image_test::Debugged;
using image_test::descendants_of;
using image_test::GdbClient;

enum class End { Signal, GoingBack, ClientLeaves, RunEnds, RunningCopyCrashes };

TEST(GdbProcesses, CheckpointsAreWaitedForAndNoneOutlivesTheProgramHoweverItEnds) {
  REQUIRE_IMAGE();
  struct Case {
    const char* what;
    End end;
    int signal;
    const char* duration;
    int exit_code;
  };
  const Case cases[] = {
      {"SIGTERM while the core runs", End::Signal, SIGTERM, "600", 0},
      {"SIGINT while the core runs", End::Signal, SIGINT, "600", 0},
      {"SIGTERM while going back", End::GoingBack, SIGTERM, "600", 0},
      {"the client leaving, then SIGTERM", End::ClientLeaves, SIGTERM, "600", 0},
      {"the run's end", End::RunEnds, 0, "4", 0},
      {"the copy that runs killed", End::RunningCopyCrashes, 0, "600", 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Debugged run({"--duration", c.duration});
    GdbClient client(run.port());
    ASSERT_EQ(client.exchange(frame("QStartNoAckMode"), 7), "+$OK#9a");
    client.send(frame("c"));
    // Running, the program keeps a checkpoint every slice and drops the oldest past its number.
    EXPECT_TRUE(image_test::eventually([&] { return descendants_of(run.pid()).alive >= 4; }, 60));
    if (c.end == End::RunEnds) {
      EXPECT_EQ(client.packet(""), frame("W00"));
    } else if (c.end == End::GoingBack) {
      EXPECT_EQ(client.packet("\x03"), frame("T02thread:1;"));
      client.send(frame("bc"));  // back through the whole history: no breakpoint on the way
    } else if (c.end == End::ClientLeaves) {
      client.close();
      EXPECT_TRUE(image_test::eventually([&] { return descendants_of(run.pid()).alive == 1; }, 60))
          << "the history ends";
    } else if (c.end == End::RunningCopyCrashes) {
      int running = 0;
      ASSERT_TRUE(image_test::eventually(
          [&] { return (running = image_test::running_descendant(run.pid())) > 0; }, 60));
      ::kill(running, SIGKILL);
    }
    EXPECT_EQ(run.stop(c.signal, 30).exit_code, c.exit_code);
  }
}

}  // namespace
