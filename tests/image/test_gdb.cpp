// tempnode-emu --gdb with a real client: gdb-multiarch in batch mode against the image and the probe
// fixtures, and the protocol's framing from a raw socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <vector>

#include "emu/gdb/packet.h"
#include "tests/image/gdb_client.h"

namespace {

using image_test::contains;
using image_test::Debugged;
using image_test::Finished;
using image_test::GdbClient;
using image_test::kSensorAt23;

// The breakpoint stops before the conversion to text, so wert is still a number; finish runs to
// the caller, where buf holds the result. The last continue lets the single line go out and the
// program end by itself.
TEST(Gdb, BreakInTempToStrShowsTheReadingAndFinishShowsTheLineThatGoesOut) {
  REQUIRE_IMAGE();
  REQUIRE_GDB();
  Debugged run({kSensorAt23, "--lines", "1"});
  Finished gdb = run.gdb(
      "break Kal_DS18XX_TempToStr\ncontinue\nprint wert\nfinish\nprint buf\nmonitor time\ncontinue\n");
  EXPECT_TRUE(contains(gdb.out, "$1 = 23.25")) << gdb.out << gdb.err;
  // The numbers are gdb's value history. This is $2 only because finish printed no return value,
  // which would have taken that number.
  EXPECT_TRUE(contains(gdb.out, "$2 = \"23.250\"")) << gdb.out;
  EXPECT_TRUE(std::regex_search(gdb.err, std::regex("virtual time 0\\.[0-9]{9} s, [0-9]+ core cycles")))
      << gdb.err;
  EXPECT_TRUE(contains(gdb.out, "exited normally")) << gdb.out;
  Finished emu = run.end();
  EXPECT_EQ(emu.exit_code, 0) << emu.err;
  EXPECT_EQ(emu.out, "23.250\r\n");
}

TEST(Gdb, AWatchpointOnTheScratchpadStopsDuringItsReadWithTheBytesRead) {
  REQUIRE_IMAGE();
  REQUIRE_GDB();
  Debugged run({kSensorAt23, "--lines", "1"});
  // The first reading reads the scratchpad before its conversion (its power-on +85 C, 0x0550) and again
  // after it: 23.25 C is 0x0174 in sixteenths. The MSB is the scratchpad's byte 1.
  Finished gdb = run.gdb(
      "break P_DS18XX_readTemp\ncontinue\ndelete\nwatch ds_data_read[1]\ncontinue\ncontinue\n"
      "print/x ds_data_read\nbt\ndelete\nkill\n");
  EXPECT_TRUE(contains(gdb.out, "Hardware watchpoint 2: ds_data_read[1]")) << gdb.out << gdb.err;
  EXPECT_TRUE(contains(gdb.out, "New value = 5 '\\005'")) << gdb.out;
  EXPECT_TRUE(contains(gdb.out, "New value = 1 '\\001'")) << gdb.out;
  EXPECT_TRUE(contains(gdb.out, "= {0x74, 0x1, 0x")) << gdb.out;
  // The stop comes right after the store of the byte read, in the loop that stores it (gdb steps one
  // instruction on from there), not in the next call to read a byte.
  EXPECT_TRUE(std::regex_search(
      gdb.out, std::regex("#0  0x[0-9a-f]+ in .*P_DS18XX_ReadScratchpad[\\s\\S]*P_DS18XX_readTemp")))
      << gdb.out;
  EXPECT_EQ(run.end().exit_code, 0);
}

// The low nine bits of xPSR hold the active exception number, zero outside handlers. The first
// loop therefore steps until the handler has returned, the second until an interrupt is taken
// again, and the echoed OUT and IN mark both places in the output.
TEST(Gdb, StepiIntoAndOutOfTheTim7HandlerAndBacktraceOutOfIt) {
  REQUIRE_IMAGE();
  REQUIRE_GDB();
  Debugged run({"--duration", "1"});
  Finished gdb = run.gdb(
      "break TIM7_IRQHandler\ncontinue\nbt\ndelete\n"
      "while ($xpsr & 0x1ff) != 0\n  stepi\nend\necho OUT\\n\ninfo symbol $pc\n"
      "while ($xpsr & 0x1ff) == 0\n  stepi\nend\necho IN\\n\ninfo symbol $pc\nprint $xpsr & "
      "0x1ff\nbt\nkill\n");
  const std::string& out = gdb.out;
  std::size_t first_bt = out.find("#0  TIM7_IRQHandler");
  ASSERT_NE(first_bt, std::string::npos) << out << gdb.err;
  // gdb shows the exception frame as a signal handler call. A frame #2 after it means that the
  // unwinding got through the stacked registers to the interrupted code.
  EXPECT_TRUE(std::regex_search(out.substr(first_bt), std::regex("#1  <signal handler called>\n#2  ")))
      << out;
  std::size_t out_at = out.find("OUT\n"), in_at = out.find("IN\n");
  ASSERT_NE(out_at, std::string::npos) << out;
  ASSERT_NE(in_at, std::string::npos) << out;
  EXPECT_FALSE(contains(out.substr(out_at, in_at - out_at), "TIM7_IRQHandler")) << out;
  EXPECT_TRUE(contains(out.substr(in_at), "TIM7_IRQHandler in section .text")) << out;
  // Exception numbers count the 16 system entries first, so IRQ 55 reads as 16 + 55 = 71.
  EXPECT_TRUE(contains(out.substr(in_at), "= 71")) << "IPSR: IRQ 55" << out;
  EXPECT_TRUE(contains(out.substr(in_at), "<signal handler called>")) << out;
  EXPECT_EQ(run.end().exit_code, 0);
}

TEST(Gdb, CtrlCThenMemoryRegistersAndAReset) {
  REQUIRE_IMAGE();
  REQUIRE_GDB();
  Debugged run({"--duration", "30"});
  // gdb turns its own SIGINT into the protocol's Ctrl-C.
  Finished gdb = run.gdb(
      "shell (sleep 0.5; kill -INT $PPID) &\ncontinue\ninfo registers\nx/8xw 0x20000000\nx/2xw 0x40004800\n"
      "monitor reset halt\nmaintenance flush register-cache\ninfo registers pc\nmonitor time\nmonitor "
      "help\nkill\n");
  const std::string out = gdb.out + gdb.err;  // what the monitor says comes on stderr
  EXPECT_TRUE(contains(out, "Program received signal SIGINT")) << out << gdb.err;
  for (const char* name : {"r0 ", "r12 ", "sp ", "lr ", "pc ", "xpsr ", "msp ", "psp ", "primask ",
                           "basepri ", "faultmask ", "control "}) {
    EXPECT_TRUE(std::regex_search(out, std::regex(std::string("\n") + name + " *0x"))) << name << out;
  }
  EXPECT_TRUE(std::regex_search(out, std::regex("0x20000000 <[^>]+>:(\t0x[0-9a-f]{8}){4}"))) << out;
  EXPECT_TRUE(contains(out, "0x40004800:\t0x000000c0\t0x00000000")) << "USART3 SR: TXE and TC" << out;
  EXPECT_TRUE(contains(out, "pin reset: the chip back to its reset values")) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("pc +0x[0-9a-f]+ +0x[0-9a-f]+ <[A-Za-z_]*Reset_Handler")))
      << out;
  EXPECT_TRUE(contains(out, "monitor reset")) << out;
  EXPECT_EQ(run.end().exit_code, 0);
}

// All the virtual times a text names, in order.
std::vector<double> virtual_times(const std::string& text) {
  std::vector<double> times;
  const std::regex time("virtual time ([0-9]+\\.[0-9]+) s");
  for (auto m = std::sregex_iterator(text.begin(), text.end(), time); m != std::sregex_iterator(); ++m)
    times.push_back(std::stod((*m)[1]));
  return times;
}

// `monitor reset` resets the chip as a probe's reset line does: RCC_CSR's flags (cleared first) show
// PINRSTF alone, the sensor keeps the mark the firmware left in its scratchpad (TH 0x7E, TL 0x80, which
// a power cycle would have replaced with its EEPROM's), virtual time goes on, and after a plain
// `monitor reset` the firmware runs on to its readings.
TEST(Gdb, MonitorResetIsAPinResetThatTheSensorAndTimeGoOnThrough) {
  REQUIRE_IMAGE();
  REQUIRE_GDB();
  Debugged run({kSensorAt23, "--lines", "4", "--conversion-scale", "0.02"});
  // The first reading checks the scratchpad as it finds it, marks it, and checks it after the
  // conversion; once started again, the firmware checks it as it finds it.
  Finished gdb = run.gdb(
      "break P_DS18XX_CheckScratchpad\ncontinue\ncontinue\nprint/x ds_data_read[2]@2\nmonitor time\n"
      "monitor mww 0x40023874 0x01000000\nmonitor reset halt\nmonitor mdw 0x40023874\ncontinue\n"
      "print/x ds_data_read[2]@2\ndelete\nmonitor reset\ncontinue\n");
  EXPECT_TRUE(contains(gdb.out, "$1 = {0x7e, 0x80}")) << gdb.out << gdb.err;
  EXPECT_TRUE(contains(gdb.out, "$2 = {0x7e, 0x80}")) << "the sensor kept its scratchpad" << gdb.out;
  EXPECT_TRUE(contains(gdb.err, "halted at the reset vector 0x")) << gdb.err;
  EXPECT_TRUE(contains(gdb.err, "0x40023874: 04000000")) << "RCC_CSR: PINRSTF" << gdb.err;
  const std::vector<double> times = virtual_times(gdb.err);
  ASSERT_EQ(times.size(), 3u) << gdb.err;
  EXPECT_GT(times[0], 0.0) << gdb.err;
  EXPECT_GT(times[1], times[0]) << "time goes on through the reset" << gdb.err;
  EXPECT_GT(times[2], times[1]) << gdb.err;
  EXPECT_TRUE(contains(gdb.err, "running from 0x")) << gdb.err;
  EXPECT_TRUE(contains(gdb.out, "exited normally")) << gdb.out;
  Finished emu = run.end();
  EXPECT_EQ(emu.exit_code, 0) << emu.err;
  EXPECT_EQ(emu.out, "\r\n\r\n23.250\r\n23.250\r\n") << "each pin reset ends the line it may have cut";
}

// gdb's own words of a session, without the port it attached to.
std::string transcript(const std::string& out) {
  std::istringstream lines(out);
  std::string kept;
  // The port can differ from run to run, so a line that names it would make two equal sessions
  // compare as different. The whole line is dropped.
  for (std::string line; std::getline(lines, line);)
    if (!contains(line, "127.0.0.1:")) kept += line + "\n";
  return kept;
}

// The same session on both executions: the same stops, registers and memory, and the same bytes and
// waveform as an undebugged run.
TEST(Gdb, ADebuggedRunThatDetachesSendsTheSameBytesAndWaveformAsAnUndebuggedOne) {
  REQUIRE_IMAGE();
  REQUIRE_GDB();
  // One entry for each execution, in loop order: index 0 is fast, index 1 is reference. They are
  // compared after the loop, once both sessions are over.
  std::vector<std::string> transcripts, outputs;
  for (const char* engine : {"fast", "reference"}) {
    SCOPED_TRACE(engine);
    image_test::BesidePlainRun both(std::string("detach-") + engine,
                                    {"--lines", "2", "--conversion-scale", "0.02", "--engine", engine});
    // Breakpoints mid-block and at block starts, steps, an access watchpoint, then the run goes on alone.
    Finished gdb = both.debugged().gdb(
        "break Kal_DS18XX_TempToStr\ncontinue\nstepi\nstepi\nnexti\ninfo registers\ndelete\n"
        "break P_DS18XX_readTemp\ncontinue\ndelete\nbreak TIM7_IRQHandler\ncontinue\nstepi 3\n"
        "info registers\ndelete\nawatch ds_data_read[0]\ncontinue\ncontinue\ndelete\ndetach\n");
    EXPECT_TRUE(contains(gdb.out, "Hardware access (read/write) watchpoint")) << gdb.out << gdb.err;
    EXPECT_TRUE(contains(gdb.out, "(Remote target) detached]")) << gdb.out;
    both.expect_same_outputs();
    // Each line is 8 bytes with its CR and LF, so two lines make 16. Only the size is checked
    // here, not the readings themselves.
    EXPECT_EQ(both.plain().out.size(), 2 * std::string("21.500\r\n").size()) << both.plain().out;
    transcripts.push_back(transcript(gdb.out));
    outputs.push_back(both.plain().out);
  }
  EXPECT_EQ(transcripts[0], transcripts[1]) << "the session's stops differ between the executions";
  EXPECT_EQ(outputs[0], outputs[1]);
}

// Needs gdb but not the firmware image, since every case runs a fixture of its own. The kill after
// the backtrace ends the program with status 0, although the core had faulted.
TEST(Gdb, FaultsStopWithTheirSignalInsteadOfEndingTheRun) {
  REQUIRE_GDB();
  struct Case {
    const char* fixture;
    const char* signal;
  };
  for (const Case& c :
       {Case{"unmapped_load", "SIGSEGV"}, Case{"undefined", "SIGILL"}, Case{"unbound_irq", "SIGTRAP"}}) {
    Debugged run({"--duration", "1"}, image_test::fixture(c.fixture));
    Finished gdb = run.gdb("continue\nbt\nkill\n");
    EXPECT_TRUE(contains(gdb.out, std::string("Program received signal ") + c.signal))
        << c.fixture << gdb.out;
    EXPECT_EQ(run.end().exit_code, 0) << c.fixture;
  }
}

// ---- the protocol from a raw socket ----------------------------------------------------------------

TEST(GdbProtocol, BrokenPacketsGetTheirAnswerAndNeverStallTheServer) {
  REQUIRE_IMAGE();
  Debugged run({"--duration", "30"});
  {
    GdbClient client(run.port());
    ASSERT_TRUE(client.connected());
    struct Case {
      const char* what;
      std::string sent;
      std::string answer;
    };
    const Case cases[] = {
        {"a good packet", "$?#3f", "+$T05thread:1;#d7"},
        {"a bad checksum", "$?#00", "-"},
        {"a checksum that is not hex", "$?#zz", "-"},
        {"an unknown command", "$qNoSuchThing#bb", "+$#00"},
        {"junk before a packet", std::string("\x01\xff\x7f junk\0", 9) + "$?#3f", "+$T05thread:1;#d7"},
        {"a packet cut short by the next", "$m0800$?#3f", "-+$T05thread:1;#d7"},
        {"an overlong packet", "$" + std::string(0x4100, 'a') + "#00", "-"},
        {"memory outside the map", "$m30000000,4#50", "+$E14#aa"},
        {"a malformed read", "$mzz#61", "+$E01#a6"},
        {"a range that wraps past 4 GB", "$mffffffff,2#fb", "+$E01#a6"},
        {"a register one past the last", "$p17#d8", "+$E01#a6"},
        {"a register write one past the last", "$P17=00000000#75", "+$E01#a6"},
        {"a second client while this one stays", "", ""},
        {"a good packet still", "$qC#b4", "+$QC1#c5"},
    };
    for (const Case& c : cases) {
      if (c.sent.empty()) {
        GdbClient second(run.port());
        std::string refusal = second.receive(1000);
        EXPECT_TRUE(contains(refusal, "already has a debugger attached")) << refusal;
        continue;
      }
      EXPECT_EQ(client.exchange(c.sent, c.answer.size()), c.answer) << c.what;
    }
    {
      // A monitor command is echoed quoted and escaped, never raw into the debugger's console.
      const std::string packet = "qRcmd,1b5b33316d0a78";  // ESC [31m LF x
      unsigned sum = 0;
      for (const char c : packet) sum += static_cast<unsigned char>(c);
      char checksum[3];
      std::snprintf(checksum, sizeof checksum, "%02x", sum % 256);
      client.send("$" + packet + "#" + checksum);
      const std::string reply = client.receive(1000);
      const std::size_t start = reply.find('$') + 1, end = reply.find('#', start);
      ASSERT_NE(end, std::string::npos) << reply;
      std::string text;
      for (std::size_t i = start; i + 1 < end; i += 2)
        text += static_cast<char>(std::stoi(reply.substr(i, 2), nullptr, 16));
      EXPECT_EQ(text.rfind("unknown monitor command \"\\x1B[31m\\x0Ax\"; these are known:\n", 0), 0u) << text;
    }
    {
      // A document read asked for in a piece longer than a packet comes in one that fits.
      const std::string reply = client.packet(emu::gdb::frame("qXfer:memory-map:read::0,5000"));
      ASSERT_GT(reply.size(), 6u) << reply;
      EXPECT_EQ(reply.substr(0, 3), "+$l") << reply.substr(0, 40);
      EXPECT_TRUE(contains(reply, "</memory-map>")) << reply;
      EXPECT_LE(reply.find('#') - 2, emu::gdb::kMaxPayload);
    }
    client.send("$m08000000,");  // and it leaves in the middle of a packet
  }
  {
    GdbClient again(run.port());  // the server took the leaving for a detach and takes the next client
    ASSERT_TRUE(again.connected());
    EXPECT_EQ(again.exchange("$QStartNoAckMode#b0", 7), "+$OK#9a");
    EXPECT_EQ(again.exchange("$?#00", 7), "$E01#a6") << "without acknowledgements, a bad packet is an error";
    again.send("$k#6b");
  }
  Finished emu = run.end();
  EXPECT_EQ(emu.exit_code, 0) << emu.err;
  EXPECT_TRUE(contains(emu.err, "refused a second debugger")) << emu.err;
}

TEST(GdbProtocol, APortInUseIsExitTwoWithOneLine) {
  REQUIRE_IMAGE();
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and the kernel picks a free one at bind; getsockname then
  // reads back which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening matters: on Linux a listening socket holds its port even against a bind with
  // SO_REUSEADDR. It stays open until the program has ended.
  ASSERT_EQ(::listen(taken, 1), 0);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  std::string port = std::to_string(ntohs(address.sin_port));
  Finished emu = image_test::run_program(
      {image_test::emu_program(), "--image", image_test::image_path(), "--gdb", port, "--duration", "0.1"},
      20);
  ::close(taken);
  EXPECT_EQ(emu.exit_code, 2);
  // Compared for equality, so anything further on stderr fails the test too.
  EXPECT_EQ(emu.err, "tempnode-emu: --gdb: port " + port + " on 127.0.0.1: Address already in use\n");
}

}  // namespace
