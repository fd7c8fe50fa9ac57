// tempnode-emu --gdb against clients that misbehave, and loading a new image through the debugger.
#include <csignal>
#include <cstdlib>
#include <regex>

#include "emu/elf_image.h"
#include "emu/gdb/packet.h"
#include "emu/gdb/timeline.h"
#include "tests/image/gdb_client.h"

namespace {

using emu::gdb::frame;
using image_test::contains;
using image_test::Debugged;
using image_test::Finished;
using image_test::GdbClient;
using image_test::kSensorAt23;

constexpr long kFlatKib = 64 << 10;  // what a bounded server may grow by, far below what a flood sends

std::string stop_reply(const std::string& signal) { return frame("T" + signal + "thread:1;"); }
// A reply after the acknowledgement of the packet.
std::string acked(const std::string& reply) { return std::string(1, '+').append(reply); }

// Each client does its worst and is let go (or kept) as it should be, the program's memory staying
// flat; then the program still ends at once on SIGTERM.
TEST(GdbClients, HostileClientsAreLetGoWithAReasonAndMemoryStaysFlat) {
  REQUIRE_IMAGE();
  struct Case {
    const char* what;
    bool running;       // the core runs while the client does its worst
    std::string flood;  // sent again and again, nothing read
    std::size_t total;
    const char* note;  // what the program says of the client; empty: it stays attached
  };
  const Case cases[] = {
      {"packets while the core runs", true, frame("m8000000,4"), 64 << 20,
       "sent more than 256 KiB of packets without waiting for the replies"},
      {"acknowledgements and junk while the core runs", true, std::string(4096, '+') + std::string(4096, 'x'),
       64 << 20, ""},
      {"requests it never reads the replies to", false, frame("m8000000,1000"), 256 << 20,
       "took no reply for 5 s"},
  };
  // Freed memory that the address sanitizer holds back would hide what the server keeps.
  setenv("ASAN_OPTIONS", "quarantine_size_mb=1", 1);
  for (const Case& c : cases) {
    Debugged run({"--duration", "600"});
    GdbClient client(run.port());
    ASSERT_TRUE(client.connected()) << c.what;
    ASSERT_EQ(client.exchange(frame("?"), 17), acked(stop_reply("05"))) << c.what;
    if (c.running) client.send(frame("c"));
    const long before = run.resident_kib();
    const bool took_all = client.flood(c.flood, c.total);
    EXPECT_LT(run.resident_kib(), before + kFlatKib) << c.what;
    if (*c.note != '\0') {
      EXPECT_FALSE(took_all) << c.what;
      EXPECT_TRUE(run.wait_for_error(c.note, 20)) << c.what << run.error_so_far();
    } else {
      EXPECT_TRUE(took_all) << c.what;
      EXPECT_TRUE(contains(client.exchange("\x03", 16), stop_reply("02"))) << c.what << " Ctrl-C still halts";
    }
    Finished emu = run.stop(SIGTERM, 5);
    EXPECT_EQ(emu.exit_code, 0) << c.what << emu.err;
  }
}

TEST(GdbClients, AClientThatLeavesIsSeenAtOnceAndTheNextOneTakenOn) {
  REQUIRE_IMAGE();
  Debugged run({"--duration", "600"});
  for (int round = 0; round < 40; ++round) {
    GdbClient client(run.port());
    ASSERT_EQ(client.exchange(frame("?"), 17).substr(0, 4), "+$T0") << "round " << round;
    client.send(frame(round % 2 == 0 ? "c" : "g"));  // and leaves with the core running or halted
  }
  Finished emu = run.stop(SIGTERM, 5);
  EXPECT_EQ(emu.exit_code, 0) << emu.err;
  EXPECT_FALSE(contains(emu.err, "refused")) << emu.err;
}

// Packets a client that is not gdb may send; gdb refuses such an image itself ("Load failed").
TEST(GdbClients, FlashCommandsOutsideOrOntoUnerasedFlashAreRefusedWithTheReason) {
  REQUIRE_IMAGE();
  Debugged run({"--duration", "1"});
  GdbClient client(run.port());
  ASSERT_EQ(client.exchange(frame("QStartNoAckMode"), 7), acked(frame("OK")));
  struct Case {
    std::string sent, answer;
  };
  const Case cases[] = {
      {"vFlashErase:08100000,4000",
       "E.erase: 16384 bytes at 0x08100000 are not all in flash (0x08000000 to "
       "0x080fffff)"},
      {"vFlashErase:080f0000,20000",
       "E.erase: 131072 bytes at 0x080f0000 are not all in flash (0x08000000 to "
       "0x080fffff)"},
      {"vFlashErase:20000000,100",
       "E.erase: 256 bytes at 0x20000000 are not all in flash (0x08000000 to "
       "0x080fffff)"},
      {"vFlashWrite:080ffffe:abcd",
       "E.write: 4 bytes at 0x080ffffe are not all in flash (0x08000000 to "
       "0x080fffff)"},
      {"vFlashWrite:08000000:abcd", "E.write: flash at 0x08000000 is not erased (erase its sector first)"},
      {"vFlashErase:08004000,10", "OK"},  // the whole second sector
      {"vFlashWrite:08007ffe:ab", "OK"},
      {"vFlashErase:zz,10", "E.vFlashErase wants ADDRESS,LENGTH in hex"},
      {"vFlashDone", "OK"},
      {"m08007ffc,4", "ffff6162"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(client.exchange(frame(c.sent), frame(c.answer).size()), frame(c.answer)) << c.sent;
  // An unknown monitor command comes back quoted, its control bytes escaped.
  const std::string reply =
      client.packet(frame("qRcmd," + emu::gdb::to_hex(std::string_view("frob \"x\"\x01"))));
  ASSERT_GT(reply.size(), 4u);
  auto text = emu::gdb::from_hex(reply.substr(1, reply.size() - 4));
  ASSERT_TRUE(text) << reply;
  EXPECT_TRUE(contains(std::string(text->begin(), text->end()),
                       "unknown monitor command \"frob \\\"x\\\"\\x01\"; these are known:\nmonitor reset"))
      << std::string(text->begin(), text->end());
  EXPECT_TRUE(run.wait_for_error("flash programming refused: erase: 16384 bytes at 0x08100000", 5))
      << run.error_so_far();
  EXPECT_TRUE(contains(run.error_so_far(), "flash programmed: 16 KiB erased, 2 bytes written"))
      << run.error_so_far();
  client.send(frame("k"));
  EXPECT_EQ(run.end().exit_code, 0);
}

// The emulator starts on the probe fixture; gdb loads the firmware into flash over it, resets and runs
// it, and the firmware's reading comes out.
TEST(Gdb, LoadThenMonitorResetHaltRunsTheNewImage) {
  REQUIRE_IMAGE();
  REQUIRE_GDB();
  Debugged run({kSensorAt23, "--lines", "1"}, image_test::fixture("idle"));
  Finished gdb = run.gdb(
      "info mem\nload\nmonitor reset halt\nmaintenance flush register-cache\n"
      "info registers pc\nbreak Kal_DS18XX_TempToStr\ncontinue\nprint wert\ndelete\ncontinue\n",
      60, image_test::image_path());
  const std::string out = gdb.out + gdb.err;
  EXPECT_TRUE(contains(out, "0x08000000 0x08010000 flash blocksize 0x4000")) << out;
  EXPECT_TRUE(contains(out, "0x08020000 0x08100000 flash blocksize 0x20000")) << out;
  EXPECT_TRUE(contains(out, "0x20000000 0x20020000 rw")) << out;
  EXPECT_TRUE(contains(out, "Start address 0x")) << out;
  EXPECT_FALSE(contains(out, "Load failed")) << out;
  EXPECT_TRUE(contains(out, "halted at the reset vector")) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("pc +0x[0-9a-f]+ +0x[0-9a-f]+ <[A-Za-z_]*Reset_Handler")))
      << out;
  EXPECT_TRUE(contains(out, "$1 = 23.25")) << out;
  EXPECT_TRUE(contains(out, "exited normally")) << out;
  Finished emu = run.end();
  EXPECT_EQ(emu.exit_code, 0) << emu.err;
  EXPECT_EQ(emu.out, "23.250\r\n");
  EXPECT_TRUE(contains(emu.err, "flash programmed: ")) << emu.err;
}

TEST(Gdb, MonitorResumeRunsOnUntilTheNextCommandAndResetRunRestarts) {
  REQUIRE_IMAGE();
  REQUIRE_GDB();
  Debugged run({"--duration", "30"});
  Finished gdb = run.gdb(
      "monitor resume\nshell sleep 0.5\nmonitor halt\nmonitor time\nmonitor reset run\n"
      "shell sleep 0.2\nmonitor time\nmonitor reset sideways\nmonitor reset init\n"
      "monitor time\nkill\n");
  const std::string out = gdb.out + gdb.err;
  EXPECT_TRUE(contains(out, "the core runs on from 0x")) << out;
  EXPECT_TRUE(contains(out, "the core is halted at 0x")) << out;
  std::smatch first;
  ASSERT_TRUE(std::regex_search(out, first, std::regex("virtual time ([0-9]+\\.[0-9]+) s"))) << out;
  EXPECT_GT(std::stod(first[1]), 0.0) << "it ran while resumed" << out;
  EXPECT_TRUE(contains(out, "running from 0x")) << out;
  EXPECT_TRUE(contains(out, "monitor reset takes run, halt or init, not \"sideways\"")) << out;
  EXPECT_TRUE(contains(out, "halted at the reset vector 0x")) << "reset init halts" << out;
  EXPECT_EQ(run.end().exit_code, 0);
}

}  // namespace

namespace {

std::string hex_of(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// Inserting a point twice takes two removals; the first breakpoint costs no memory worth the name.
TEST(GdbClients, PointsInsertedTwiceTakeTwoRemovalsAndABreakpointCostsNoMemory) {
  REQUIRE_IMAGE();
  setenv("ASAN_OPTIONS", "quarantine_size_mb=1", 1);
  const emu::ElfImage image = emu::ElfImage::load(image_test::image_path());
  const std::string handler = hex_of(image.symbol("TIM7_IRQHandler")->address);
  const std::string delay = hex_of(image.symbol("ow_akt_delay")->address);
  Debugged run({"--duration", "0.05"});
  GdbClient client(run.port());
  ASSERT_EQ(client.exchange(frame("QStartNoAckMode"), 7), acked(frame("OK")));
  const long before = run.resident_kib();
  ASSERT_EQ(client.packet(frame("Z0," + handler + ",2")), frame("OK"));
  EXPECT_LT(run.resident_kib(), before + (10 << 10)) << "a breakpoint under 10 MB";
  struct Step {
    std::string sent, answer;
  };
  const Step steps[] = {
      {"Z0," + handler + ",2", "OK"},
      {"z0," + handler + ",2", "OK"},
      {"c", "T05swbreak:;thread:1;"},  // one insert left
      {"z0," + handler + ",2", "OK"},
      {"Z2," + delay + ",4", "OK"},
      {"Z2," + delay + ",4", "OK"},
      {"z2," + delay + ",4", "OK"},
      {"c", "T05watch:" + std::string(8 - delay.size(), '0') + delay + ";thread:1;"},
      {"z2," + delay + ",4", "OK"},
      {"z2," + delay + ",4", "OK"},  // one too many: nothing to take out
      {"c", "W00"},                  // the run's end, with nothing in the way
  };
  for (const Step& s : steps) EXPECT_EQ(client.packet(frame(s.sent)), frame(s.answer)) << s.sent;
  EXPECT_EQ(run.end().exit_code, 0);
}

// No more points than a rewind hands on: the one past them is refused (and the debugger says it
// cannot insert it), one taken out makes room.
TEST(GdbClients, BreakpointsPastWhatARewindKeepsAreRefused) {
  REQUIRE_IMAGE();
  Debugged run({"--duration", "0.05"});
  GdbClient client(run.port());
  ASSERT_EQ(client.exchange(frame("QStartNoAckMode"), 7), acked(frame("OK")));
  auto at = [](std::size_t k) { return hex_of(0x08000200 + 2 * static_cast<std::uint32_t>(k)) + ",2"; };
  for (std::size_t k = 0; k < emu::gdb::Timeline::kMaxPoints; ++k)
    ASSERT_EQ(client.packet(frame("Z1," + at(k))), frame("OK")) << k;
  EXPECT_EQ(client.packet(frame("Z1," + at(0))), frame("OK")) << "the same again is counted, not added";
  EXPECT_EQ(client.packet(frame("Z1," + at(emu::gdb::Timeline::kMaxPoints))), frame("E1c"));
  EXPECT_EQ(client.packet(frame("Z2,20000000,4")), frame("E1c")) << "watchpoints count too";
  EXPECT_EQ(client.packet(frame("z1," + at(1))), frame("OK"));
  EXPECT_EQ(client.packet(frame("Z2,20000000,4")), frame("OK"));
  client.send(frame("k"));
  EXPECT_EQ(run.end().exit_code, 0);
}

}  // namespace

namespace {

std::string monitor_text(GdbClient& client, const std::string& command) {
  const std::string reply = client.packet(frame("qRcmd," + emu::gdb::to_hex(std::string_view(command))));
  const auto text = emu::gdb::from_hex(reply.substr(1, reply.size() - 4));
  return text ? std::string(text->begin(), text->end()) : reply;
}

std::uint64_t core_cycles(GdbClient& client) {
  std::smatch found;
  const std::string text = monitor_text(client, "time");
  return std::regex_search(text, found, std::regex("([0-9]+) core cycles")) ? std::stoull(found[1]) : 0;
}

// What debuggers and firmware read of the chip: its identity, the registers as reset leaves them, and
// a cycle counter that counts the core's cycles once DEMCR and DWT_CTRL enable it.
TEST(GdbClients, TheChipsIdentityResetValuesAndCycleCounterReadAsTheChipsDo) {
  REQUIRE_IMAGE();
  const emu::ElfImage image = emu::ElfImage::load(image_test::image_path());
  const std::string delay = hex_of(image.symbol("P_OW_Delay_us")->address & ~1u);
  Debugged run({"--duration", "1"});
  GdbClient client(run.port());
  ASSERT_EQ(client.exchange(frame("QStartNoAckMode"), 7), acked(frame("OK")));
  struct Read {
    const char* what;
    std::string sent, answer;
  };
  const Read reads[] = {
      {"CPUID", "me000ed00,4", "41c20f41"},
      {"DBGMCU_IDCODE", "me0042000,4", "13640710"},
      {"the flash size in KB", "m1fff7a22,2", "0004"},
      {"xPSR at reset: the Thumb bit", "p10", "00000001"},
      {"LR at reset", "pe", "ffffffff"},
      {"DWT_CTRL: four comparators, counting off", "me0001000,4", "00000040"},
      {"CYCCNT, not counting", "me0001004,4", "00000000"},
  };
  for (const Read& r : reads) EXPECT_EQ(client.packet(frame(r.sent)), frame(r.answer)) << r.what;
  const std::string unique_id = client.packet(frame("m1fff7a10,c"));
  EXPECT_EQ(unique_id.size(), 4u + 24u) << unique_id;
  EXPECT_NE(unique_id, frame(std::string(24, 'f'))) << "the unique ID is there, not erased flash";

  ASSERT_EQ(client.packet(frame("Me000edfc,4:00000001")), frame("OK"));  // DEMCR TRCENA
  ASSERT_EQ(client.packet(frame("Me0001000,4:01000000")), frame("OK"));  // CYCCNTENA
  ASSERT_EQ(client.packet(frame("Z0," + delay + ",2")), frame("OK"));
  std::vector<std::pair<std::uint64_t, std::uint32_t>> counted;  // core cycles, CYCCNT at each hit
  for (int hit = 0; hit < 3; ++hit) {
    ASSERT_EQ(client.packet(frame("c")), frame("T05swbreak:;thread:1;"));
    const std::string cyccnt = client.packet(frame("me0001004,4"));
    const auto bytes = emu::gdb::from_hex(cyccnt.substr(1, 8));
    ASSERT_TRUE(bytes) << cyccnt;
    counted.push_back({core_cycles(client), (*bytes)[0] | (*bytes)[1] << 8 | (*bytes)[2] << 16 |
                                                static_cast<std::uint32_t>((*bytes)[3]) << 24});
  }
  for (std::size_t k = 1; k < counted.size(); ++k) {
    EXPECT_EQ(counted[k].second - counted[k - 1].second, counted[k].first - counted[k - 1].first)
        << "CYCCNT counts what the core's cycles do between hits " << k - 1 << " and " << k;
  }
  client.send(frame("k"));
  EXPECT_EQ(run.end().exit_code, 0);
}

}  // namespace
