// Reverse execution through the protocol, against the states the forward run showed: each step back
// and each reverse-continue lands exactly where the forward run stood (registers, the firmware's RAM,
// TIM7 and USART3, virtual time and cycles), across TIM7's and USART3's interrupts, and never further
// on; the history's start answers replaylog:begin.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "emu/elf_image.h"
#include "emu/gdb/packet.h"
#include "tests/image/gdb_client.h"

namespace {

using emu::gdb::frame;
using image_test::Debugged;
using image_test::GdbClient;

// The lines of two states that differ, both ways.
std::string difference(const std::string& got, const std::string& wanted) {
  std::istringstream a(got), b(wanted);
  std::string out;
  for (std::string x, y; std::getline(a, x) && std::getline(b, y);)
    if (x != y) out += "\n  got    " + x + "\n  wanted " + y;
  return out;
}

constexpr char kBegins[] = "T05replaylog:begin;thread:1;";

std::string hex_of(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// A client in no-acknowledgement mode that takes replies as their payloads.
class Session {
 public:
  explicit Session(Debugged& run)
      : client_(run.port()), image_(emu::ElfImage::load(image_test::image_path())) {
    EXPECT_EQ(client_.exchange(frame("QStartNoAckMode"), 7), "+$OK#9a");
  }
  std::string ask(const std::string& payload) {
    const std::string reply = client_.packet(frame(payload));
    const std::size_t hash = reply.rfind('#');
    return reply.size() > 1 && reply[0] == '$' && hash != std::string::npos ? reply.substr(1, hash - 1)
                                                                            : reply;
  }
  std::string at(const char* symbol) const { return hex_of(image_.symbol(symbol)->address & ~1u); }
  // What a debugger can see of where the core stands: registers, the firmware's RAM, TIM7, USART3
  // and the virtual time.
  std::string state() {
    std::string seen = "registers " + ask("g");
    for (const std::string memory : {"20000000,400", "20000400,400", "40001400,30", "40004800,1c"})
      seen.append("\n").append(memory).append(" ").append(ask("m" + memory));
    return seen + "\ntime " + ask("qRcmd," + emu::gdb::to_hex(std::string_view("time")));
  }

 private:
  GdbClient client_;
  emu::ElfImage image_;
};

std::vector<std::string> step_forward(Session& gdb, int steps) {
  std::vector<std::string> stood;
  for (int k = 0; k < steps; ++k) {
    EXPECT_EQ(gdb.ask("s"), "T05thread:1;");
    stood.push_back(gdb.state());
  }
  return stood;
}

TEST(GdbHistory, StepsBackOneByOneAndByManyLandWhereTheForwardStepsStood) {
  REQUIRE_IMAGE();
  struct Case {
    const char* what;
    const char* symbol;
    int hit;
    int back_first;  // steps back from the hit before stepping (0: none)
    int steps;
  };
  const Case cases[] = {
      {"a 1-Wire read slot, TIM7 ticking in its delay", "Kal_OneWire_ReadBit", 3, 0, 120},
      {"into and out of TIM7's handler", "TIM7_IRQHandler", 30, 0, 300},
      {"TIM7 returning into USART3's handler", "USART3_IRQHandler", 1, 60, 140},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Debugged run({image_test::kSensorAt23, "--duration", "10", "--rx", "x''y@0.03"});
    Session gdb(run);
    ASSERT_EQ(gdb.ask("Z0," + gdb.at(c.symbol) + ",2"), "OK");
    for (int hit = 0; hit < c.hit; ++hit) ASSERT_EQ(gdb.ask("c"), "T05swbreak:;thread:1;");
    ASSERT_EQ(gdb.ask("z0," + gdb.at(c.symbol) + ",2"), "OK");
    for (int k = 0; k < c.back_first; ++k) ASSERT_EQ(gdb.ask("bs"), "T05thread:1;");
    std::vector<std::string> stood{gdb.state()};
    for (std::string& s : step_forward(gdb, c.steps)) stood.push_back(std::move(s));
    for (int k = c.steps - 1; k >= 0; --k) {
      ASSERT_EQ(gdb.ask("bs"), "T05thread:1;") << k;
      ASSERT_EQ(difference(gdb.state(), stood[k]), "") << "one step back to step " << k;
    }
    const std::vector<std::string> again = step_forward(gdb, c.steps);
    for (int k = 0; k < c.steps; ++k)
      ASSERT_EQ(difference(again[k], stood[k + 1]), "") << "forward again to step " << k + 1;
    for (const int many : {2, 7, 60, c.steps}) {
      for (int k = 0; k < many; ++k) ASSERT_EQ(gdb.ask("bs"), "T05thread:1;");
      ASSERT_EQ(difference(gdb.state(), stood[c.steps - many]), "") << many << " steps back";
      step_forward(gdb, many);
    }
    gdb.ask("k");
    EXPECT_EQ(run.end().exit_code, 0);
  }
}

// Continue to each hit of a breakpoint or watchpoint, then reverse-continue from the last to each
// before it and on to the history's start (where the debugger attached): the same states, and the
// start's reply.
TEST(GdbHistory, ReverseContinueLandsOnEachEarlierHitThenOnTheStart) {
  REQUIRE_IMAGE();
  struct Case {
    const char* what;
    std::string point;  // Z packet's arguments, with {TICKS} for the tick counter's address
    std::string reply;
  };
  const emu::ElfImage image = emu::ElfImage::load(image_test::image_path());
  const std::string ticks = hex_of(image.symbol("ow_akt_delay")->address);
  const Case cases[] = {
      {"a breakpoint in TIM7's handler", "0," + hex_of(image.symbol("TIM7_IRQHandler")->address & ~1u) + ",2",
       "T05swbreak:;thread:1;"},
      {"a write watchpoint on the tick count", "2," + ticks + ",4",
       "T05watch:" + std::string(8 - ticks.size(), '0') + ticks + ";thread:1;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Debugged run({image_test::kSensorAt23, "--duration", "10"});
    Session gdb(run);
    const std::string start = gdb.state();
    ASSERT_EQ(gdb.ask("Z" + c.point), "OK");
    std::vector<std::string> hits;
    for (int k = 0; k < 12; ++k) {
      ASSERT_EQ(gdb.ask("c"), c.reply);
      hits.push_back(gdb.state());
    }
    for (int k = static_cast<int>(hits.size()) - 2; k >= 0; --k) {
      ASSERT_EQ(gdb.ask("bc"), c.reply) << k;
      ASSERT_EQ(difference(gdb.state(), hits[k]), "") << "back to hit " << k;
    }
    ASSERT_EQ(gdb.ask("bc"), kBegins);
    EXPECT_EQ(difference(gdb.state(), start), "");
    EXPECT_EQ(gdb.ask("bc"), kBegins) << "and it stays there";
    EXPECT_EQ(gdb.ask("bs"), kBegins);
    EXPECT_EQ(difference(gdb.state(), start), "");
    gdb.ask("k");
    EXPECT_EQ(run.end().exit_code, 0);
  }
}

}  // namespace

namespace {

std::string monitor(Session& gdb, const std::string& command) {
  const std::string reply = gdb.ask("qRcmd," + emu::gdb::to_hex(std::string_view(command)));
  if (reply == "OK") return "";
  const auto text = emu::gdb::from_hex(reply);
  return text ? std::string(text->begin(), text->end()) : "not hex: " + reply;
}

// Commands that only look keep the history.
TEST(GdbHistory, LookingKeepsTheHistory) {
  REQUIRE_IMAGE();
  Debugged run({image_test::kSensorAt23, "--duration", "10", "--conversion-scale", "0.02"});
  Session gdb(run);
  const std::string check = "0," + gdb.at("P_DS18XX_CheckScratchpad") + ",2";
  ASSERT_EQ(gdb.ask("Z" + check), "OK");
  ASSERT_EQ(gdb.ask("c"), "T05swbreak:;thread:1;");
  const std::string first = gdb.state();
  ASSERT_EQ(gdb.ask("c"), "T05swbreak:;thread:1;");
  for (const char* look : {"time", "help", "halt", "mdw 0x20000000 4", "mdb 0x40004800", "reg pc", "reg"})
    EXPECT_FALSE(monitor(gdb, look).empty()) << look;
  ASSERT_EQ(gdb.ask("bc"), "T05swbreak:;thread:1;");
  EXPECT_EQ(difference(gdb.state(), first), "") << "back to the first hit, the history kept";
  gdb.ask("k");
  EXPECT_EQ(run.end().exit_code, 0);
}

// A reset, like a write, is kept in the history and made again where it came: a step back from the
// state after it lands on the step before it, a step forward from there makes it again, and a continue
// from before it goes through it to a breakpoint after it, each time on the state the forward run had
// (the state before it, at its own position, is not stood at again).
TEST(GdbHistory, StepsAndContinuesAcrossAResetOrAWriteLandWhereTheForwardRunStood) {
  REQUIRE_IMAGE();
  const emu::ElfImage image = emu::ElfImage::load(image_test::image_path());
  const std::string alarm_high = hex_of(image.symbol("ds_data_read")->address + 2);
  struct Case {
    const char* what;
    std::function<bool(Session&)> made;
  };
  const Case cases[] = {
      {"a reset",
       [](Session& gdb) {
         return image_test::contains(monitor(gdb, "reset halt"), "halted at the reset vector");
       }},
      {"a write to the scratchpad read, which its check then fails",
       [&](Session& gdb) { return gdb.ask("M" + alarm_high + ",1:55") == "OK"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Debugged run({image_test::kSensorAt23, "--duration", "10", "--conversion-scale", "0.02"});
    Session gdb(run);
    const std::string check = "0," + gdb.at("P_DS18XX_CheckScratchpad") + ",2";
    ASSERT_EQ(gdb.ask("Z" + check), "OK");
    ASSERT_EQ(gdb.ask("c"), "T05swbreak:;thread:1;");
    ASSERT_EQ(gdb.ask("z" + check), "OK");
    constexpr int kSteps = 40;
    std::vector<std::string> stood{gdb.state()};
    for (std::string& s : step_forward(gdb, kSteps)) stood.push_back(std::move(s));
    ASSERT_TRUE(c.made(gdb));
    stood.back() = gdb.state();
    for (std::string& s : step_forward(gdb, kSteps)) stood.push_back(std::move(s));

    for (int k = 2 * kSteps - 1; k >= 0; --k) {
      ASSERT_EQ(gdb.ask("bs"), "T05thread:1;") << k;
      ASSERT_EQ(difference(gdb.state(), stood[k]), "") << "one step back to step " << k;
    }
    const std::vector<std::string> again = step_forward(gdb, 2 * kSteps);
    for (int k = 0; k < 2 * kSteps; ++k)
      ASSERT_EQ(difference(again[k], stood[k + 1]), "") << "forward again to step " << k + 1;

    ASSERT_EQ(gdb.ask("Z" + check), "OK");
    ASSERT_EQ(gdb.ask("c"), "T05swbreak:;thread:1;");
    const std::string after = gdb.state();
    ASSERT_EQ(gdb.ask("bc"), "T05swbreak:;thread:1;");
    EXPECT_EQ(difference(gdb.state(), stood[0]), "") << "back over it to the hit before it";
    ASSERT_EQ(gdb.ask("c"), "T05swbreak:;thread:1;");
    EXPECT_EQ(difference(gdb.state(), after), "") << "on through it to the hit after it";
    gdb.ask("k");
    EXPECT_EQ(run.end().exit_code, 0);
    EXPECT_FALSE(image_test::contains(run.error_so_far(), "begins anew")) << run.error_so_far();
  }
}

}  // namespace

namespace {

// A session file (--sr) is an archive a replay cannot take up again where it stood: the run says that
// reverse execution is off and why, offers no reverse commands, and still writes the whole session.
TEST(GdbHistory, ASessionFileTurnsReverseExecutionOff) {
  REQUIRE_IMAGE();
  const std::string sr = image_test::temp_path("debugged.sr");
  Debugged run({"--duration", "0.05", "--sr", sr});
  Session gdb(run);
  EXPECT_TRUE(image_test::contains(run.error_so_far(), "reverse execution is off: --sr's session file"))
      << run.error_so_far();
  EXPECT_EQ(gdb.ask("qSupported").find("ReverseContinue"), std::string::npos);
  EXPECT_EQ(gdb.ask("bc"), "") << "not a command of this run";
  EXPECT_EQ(gdb.ask("c").substr(0, 3), "W00");
  EXPECT_EQ(run.end().exit_code, 0);
  EXPECT_EQ(image_test::read_file(sr).substr(0, 4), std::string("PK\x03\x04", 4));
  std::remove(sr.c_str());
}

// Bytes typed on the pseudo-terminal come again where they came when the run goes back over them, the
// terminal unread: the forward run's states at each byte's interrupt, and again going forward.
TEST(GdbHistory, WhatIsTypedOnThePseudoTerminalIsReplayedWhereItCame) {
  REQUIRE_IMAGE();
  Debugged run({image_test::kSensorAt23, "--duration", "3", "--pty"});
  std::smatch found;
  const std::string err = run.error_so_far();
  ASSERT_TRUE(std::regex_search(err, found, std::regex("USART3 is on (/dev/pts/[0-9]+)"))) << err;
  const int pty = ::open(found[1].str().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  Session gdb(run);
  EXPECT_FALSE(image_test::contains(run.error_so_far(), "reverse execution is off")) << run.error_so_far();
  // Typed once the firmware listens: at its first 1-Wire bit.
  ASSERT_EQ(gdb.ask("Z0," + gdb.at("Kal_OneWire_ReadBit") + ",2"), "OK");
  ASSERT_EQ(gdb.ask("c"), "T05swbreak:;thread:1;");
  ASSERT_EQ(gdb.ask("z0," + gdb.at("Kal_OneWire_ReadBit") + ",2"), "OK");
  ASSERT_EQ(::write(pty, "abcd", 4), 4);
  ASSERT_EQ(gdb.ask("Z0," + gdb.at("USART3_IRQHandler") + ",2"), "OK");
  std::vector<std::string> hits;
  for (int k = 0; k < 4; ++k) {
    ASSERT_EQ(gdb.ask("c"), "T05swbreak:;thread:1;") << k;
    hits.push_back(gdb.state());
  }
  for (int k = 2; k >= 0; --k) {
    ASSERT_EQ(gdb.ask("bc"), "T05swbreak:;thread:1;") << k;
    ASSERT_EQ(difference(gdb.state(), hits[k]), "") << "back to the byte " << k;
  }
  // Back before the bytes came, to the history's start, and on again over them.
  ASSERT_EQ(gdb.ask("bc"), kBegins);
  for (int k = 0; k < 4; ++k) {
    ASSERT_EQ(gdb.ask("c"), "T05swbreak:;thread:1;") << k;
    ASSERT_EQ(difference(gdb.state(), hits[k]), "") << "forward again to the byte " << k;
  }
  ::close(pty);
  gdb.ask("k");
  EXPECT_EQ(run.end().exit_code, 0);
}

}  // namespace
