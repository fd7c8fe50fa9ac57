// Reverse execution through gdb-multiarch: going back lands where a forward run stood, with the same
// registers, and the outputs are given once.
#include <map>
#include <regex>

#include "tests/image/gdb_client.h"

namespace {

using image_test::contains;
using image_test::Debugged;
using image_test::Finished;

// What `info registers` printed after each "@@NAME" that the script echoed.
std::map<std::string, std::string> register_dumps(const std::string& out) {
  std::map<std::string, std::string> dumps;
  const std::regex marker("@@([A-Z])\n");
  for (auto m = std::sregex_iterator(out.begin(), out.end(), marker); m != std::sregex_iterator(); ++m) {
    const std::size_t from = static_cast<std::size_t>(m->position() + m->length());
    const std::size_t control = out.find("control", from);
    if (control == std::string::npos) continue;
    dumps[(*m)[1]] = out.substr(from, out.find('\n', control) - from);
  }
  return dumps;
}

// Lines 1 and 2 of a run; the first reading's breakpoint, 100 steps back and forth, and back again
// from the second reading's.
TEST(GdbReverse, StepsAndContinuesBackLandOnTheRegistersTheForwardRunHad) {
  REQUIRE_IMAGE();
  REQUIRE_GDB();
  image_test::BesidePlainRun both("reverse", {"--lines", "2", "--conversion-scale", "0.02"});
  Finished gdb = both.debugged().gdb(
      "break Kal_DS18XX_TempToStr\ncontinue\necho @@A\\n\ninfo registers\nstepi 50\necho @@B\\n\ninfo "
      "registers\n"
      "stepi 50\nreverse-stepi 50\necho @@C\\n\ninfo registers\nreverse-stepi 50\necho @@D\\n\ninfo "
      "registers\n"
      "continue\nreverse-continue\necho @@E\\n\ninfo registers\nreverse-continue\ndelete\ncontinue\n");
  const std::map<std::string, std::string> dumps = register_dumps(gdb.out);
  ASSERT_EQ(dumps.size(), 5u) << gdb.out << gdb.err;
  EXPECT_NE(dumps.at("A"), dumps.at("B")) << "the steps went somewhere";
  EXPECT_EQ(dumps.at("C"), dumps.at("B")) << "50 steps back from 100";
  EXPECT_EQ(dumps.at("D"), dumps.at("A")) << "100 steps back";
  EXPECT_EQ(dumps.at("E"), dumps.at("A")) << "back from the second reading's breakpoint to the first's";
  EXPECT_TRUE(contains(gdb.out, "No more reverse-execution history.")) << gdb.out;
  EXPECT_TRUE(contains(gdb.out, "exited normally")) << gdb.out;
  both.expect_same_outputs();  // every line once
}

// A register written at the first reading's breakpoint makes that reading 30.000; going back there
// finds the write made, and the line it led to comes out once.
TEST(GdbReverse, ADebuggersWriteIsReplayedWhereItCame) {
  REQUIRE_IMAGE();
  REQUIRE_GDB();
  Debugged run({"--lines", "2", "--conversion-scale", "0.02"});
  Finished gdb = run.gdb(
      "break Kal_DS18XX_TempToStr\ncontinue\nset var $r0 = 0x41f00000\ncontinue\nreverse-continue\n"
      "print/x $r0\nprint wert\ndelete\ncontinue\n");
  EXPECT_TRUE(contains(gdb.out, "$1 = 0x41f00000")) << gdb.out << gdb.err;
  EXPECT_TRUE(contains(gdb.out, "$2 = 30")) << gdb.out;
  Finished emu = run.end();
  EXPECT_EQ(emu.exit_code, 0) << emu.err;
  EXPECT_EQ(emu.out, "30.000\r\n21.500\r\n");
}

}  // namespace
