// The waveform dump: its format, the wires' values over time, and that sigrok-cli reads and decodes it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "board_rig.h"

namespace board::testing {
namespace {

constexpr std::uint32_t kPortD = gpio_base('D');

struct Change {
  std::uint64_t ns;
  std::string wire;
  bool level;
  bool operator==(const Change&) const = default;
};

struct Dump {
  std::string timescale;
  std::map<char, std::string> names;
  std::vector<Change> changes;
};

// Reads back what VcdWriter writes: 1-bit wires and time stamps; fails the test on anything else.
Dump parse(const std::string& text) {
  Dump dump;
  std::istringstream in(text);
  std::string line;
  std::uint64_t now = 0;
  bool defined = false;
  while (std::getline(in, line)) {
    if (line.rfind("$timescale", 0) == 0) {
      dump.timescale = line;
    } else if (line.rfind("$var", 0) == 0) {
      std::istringstream var(line);
      std::string keyword, type, width, id, name;
      var >> keyword >> type >> width >> id >> name;
      EXPECT_EQ(type + width, "wire1") << line;
      dump.names[id[0]] = name;
    } else if (line == "$enddefinitions $end") {
      defined = true;
    } else if (defined && !line.empty() && line[0] == '#') {
      const std::uint64_t t = std::stoull(line.substr(1));
      EXPECT_TRUE(dump.changes.empty() || t > now) << "time stamps must increase: " << line;
      now = t;
    } else if (defined && line.size() == 2 && (line[0] == '0' || line[0] == '1')) {
      dump.changes.push_back({now, dump.names.at(line[1]), line[0] == '1'});
    } else if (defined && line.rfind("$comment ", 0) == 0) {
      continue;  // the marks' names and the moved changes, after the last time stamp
    } else if (defined || line.empty() || line[0] != '$') {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  return dump;
}

// Drives PD3 like the firmware's bit-banged master, with the recommended standard-speed timings.
class OneWireMaster {
 public:
  explicit OneWireMaster(Rig& rig) : rig_(rig) {
    rig_.enable(rcc::kAhb1enr, 1u << 3);
    rig_.write(kPortD + gpio::kOdr, 1u << 3);
    rig_.write(kPortD + gpio::kOtyper, 1u << 3);
    rig_.write(kPortD + gpio::kPupdr, 1u << 6);
    rig_.write(kPortD + gpio::kModer, 1u << 6);
  }
  bool reset() {
    low(us(480));
    high(us(70));
    const bool presence = (rig_.read(kPortD + gpio::kIdr) & (1u << 3)) == 0;
    rig_.run_for(us(420));  // sigrok wants the first slot more than 480 µs after the release
    return presence;
  }
  void write_byte(std::uint8_t byte) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      const bool one = (byte >> bit) & 1u;
      low(one ? us(6) : us(60));
      high(one ? us(64) : us(10));
    }
  }

 private:
  void low(Ticks t) {
    rig_.write(kPortD + 0x1A, 1u << 3, 2);
    rig_.run_for(t);
  }
  void high(Ticks t) {
    rig_.write(kPortD + 0x18, 1u << 3, 2);
    rig_.run_for(t);
  }
  Rig& rig_;
};

Scenario one_ds1822() {
  Scenario s;
  SensorSpec sensor;
  sensor.family = Family::DS1822;
  sensor.rom = {0x22, 0x0E, 0x6D, 0x33, 0x00, 0x00, 0x00, 0xBB};
  s.sensors.push_back(sensor);
  return s;
}

// A board that records from power-up, sends a reset and Skip ROM + Convert T on the 1-Wire line,
// then "hi\r\n" on USART3; returns the dump, complete once the board is gone.
std::string record_session() {
  std::ostringstream vcd;
  {
    Rig rig(one_ds1822());
    rig.board.record_vcd(vcd);
    rig.start_clocks();
    rig.start_usart(3, 0x2D5, true);
    OneWireMaster master(rig);
    EXPECT_TRUE(master.reset());
    master.write_byte(0xCC);
    master.write_byte(0x44);
    for (char c : std::string("hi\r\n")) rig.send(3, static_cast<std::uint8_t>(c));
    rig.run_for(ms(1));
  }
  return vcd.str();
}

TEST(Vcd, OneNanosecondWiresWithInitialValuesThenOnlyChanges) {
  std::ostringstream vcd;
  Ticks frame_start = 0;
  {
    Rig rig;
    rig.board.record_vcd(vcd);
    rig.start_clocks();
    rig.start_usart(3, 0x2D5, true);
    rig.run_for(us(10));
    rig.send(3, 0x0F);
    frame_start = rig.board.now();
    rig.run_for(ms(1));
  }
  const Dump dump = parse(vcd.str());
  EXPECT_EQ(dump.timescale, "$timescale 1 ns $end");
  EXPECT_EQ(dump.names, (std::map<char, std::string>{
                            {'!', "onewire"}, {'"', "usart3_tx"}, {'#', "usart3_rx"}, {'$', "marker"}}));

  ASSERT_GE(dump.changes.size(), 4u);
  // At power-up the line is pulled up and the terminal holds RX high; PC10 floats, and is drawn at the
  // idle level a receiver on it reads, not as the 0 its input would: its set-up adds no edge.
  const std::vector<Change> initial(dump.changes.begin(), dump.changes.begin() + 4);
  EXPECT_EQ(initial,
            (std::vector<Change>{
                {0, "onewire", true}, {0, "usart3_tx", true}, {0, "usart3_rx", true}, {0, "marker", false}}));
  std::map<std::string, bool> level;
  for (std::size_t i = 0; i < dump.changes.size(); ++i) {
    const Change& c = dump.changes[i];
    if (i >= initial.size()) {
      EXPECT_NE(level.at(c.wire), c.level) << "repeated value at " << c.ns;
    }
    level[c.wire] = c.level;
  }

  // The frame of 0x0F: start, four 1 bits, four 0 bits, stop; time stamps rounded down to the ns.
  const Ticks bit = 365 * kTicksPerSecond / 42'000'000;
  std::vector<Change> frame;
  for (const Change& c : dump.changes) {
    if (c.wire == "usart3_tx" && c.ns >= to_ns(frame_start)) frame.push_back(c);
  }
  EXPECT_EQ(frame, (std::vector<Change>{{to_ns(frame_start), "usart3_tx", false},
                                        {to_ns(frame_start + bit), "usart3_tx", true},
                                        {to_ns(frame_start + 5 * bit), "usart3_tx", false},
                                        {to_ns(frame_start + 9 * bit), "usart3_tx", true}}));
}

// A window keeps the changes inside it, both ends included: the dump starts at the window's start with
// the levels the wires have then, ends with a time stamp at its end, and names only the marks inside it.
TEST(Vcd, AWindowKeepsOnlyTheChangesInsideIt) {
  const std::string header =
      "$version tempnode board $end\n$timescale 1 ns $end\n$scope module board $end\n"
      "$var wire 1 ! line $end\n$var wire 1 \" marker $end\n$upscope $end\n$enddefinitions $end\n";
  struct Case {
    const char* name;
    WaveformWindow window;
    std::string body;
  };
  const Case cases[] = {
      {"whole_run",
       {},
       "#0\n1!\n0\"\n#10000\n0!\n#20000\n1!\n#25000\n1\"\n#30000\n0!\n#40000\n1!\n#50000\n"
       "$comment mark m at 25000 ns $end\n"},
      {"from_between_changes",
       {us(15), kNever},
       "#15000\n0!\n0\"\n#20000\n1!\n#25000\n1\"\n#30000\n0!\n#40000\n1!\n#50000\n"
       "$comment mark m at 25000 ns $end\n"},
      {"from_at_a_change",
       {us(20), kNever},
       "#20000\n1!\n0\"\n#25000\n1\"\n#30000\n0!\n#40000\n1!\n#50000\n"
       "$comment mark m at 25000 ns $end\n"},
      {"to_at_a_change",
       {0, us(30)},
       "#0\n1!\n0\"\n#10000\n0!\n#20000\n1!\n#25000\n1\"\n#30000\n0!\n"
       "$comment mark m at 25000 ns $end\n"},
      {"window_without_the_mark", {us(26), us(35)}, "#26000\n1!\n1\"\n#30000\n0!\n#35000\n"},
      {"window_after_the_run", {us(60), us(70)}, "#50000\n1!\n1\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    VcdWriter vcd(out, 0, {{"line", true}, {"marker", false}}, c.window);
    vcd.change(0, us(10), false);
    vcd.change(0, us(20), true);
    vcd.mark(1, us(25), "m");
    vcd.change(0, us(30), false);
    vcd.change(0, us(40), true);
    vcd.finish(us(50));
    EXPECT_EQ(out.str(), header + c.body);
  }
}

// Each timescale: said in the header (with its rounding when coarser than the ticks' nanoseconds), times
// rounded down to it, and a change that rounds onto its wire's last one (a 375 ns pulse at 1 us) put one
// unit later, the changes after it too where needed for the order, and counted at the end.
TEST(Vcd, EachTimescaleRoundsDownAndLosesNoPulse) {
  const auto at_ns = [](std::uint64_t ns) { return ns * kTicksPerUs / 1000; };  // ns: multiples of 125
  const std::string comment = "$comment times rounded down to ";
  const std::string rest = "; a change onto its wire's last change is put one unit after it $end\n";
  struct Case {
    std::uint64_t timescale_ns;
    std::string timescale, comment, body;
  };
  const Case cases[] = {
      {1, "1 ns", "", "#0\n1!\n0\"\n#1000\n0!\n#1375\n1!\n1\"\n#2250\n0!\n#10125\n1!\n#20000\n"},
      {10, "10 ns", comment + "10 ns" + rest,
       "#0\n1!\n0\"\n#100\n0!\n#137\n1!\n1\"\n#225\n0!\n#1012\n1!\n#2000\n"},
      {100, "100 ns", comment + "100 ns" + rest,
       "#0\n1!\n0\"\n#10\n0!\n#13\n1!\n1\"\n#22\n0!\n#101\n1!\n#200\n"},
      {1000, "1 us", comment + "1 us" + rest,
       "#0\n1!\n0\"\n#1\n0!\n#2\n1!\n1\"\n#3\n0!\n#10\n1!\n#20\n"
       "$comment 3 changes put later than their time, so that no pulse shorter than 1 us is lost and the "
       "order holds $end\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timescale);
    std::ostringstream out;
    VcdWriter vcd(out, 0, {{"line", true}, {"marker", false}}, {}, c.timescale_ns);
    vcd.change(0, at_ns(1000), false);
    vcd.change(0, at_ns(1375), true);
    vcd.change(1, at_ns(1375), true);
    vcd.change(0, at_ns(2250), false);
    vcd.change(0, at_ns(10125), true);
    vcd.finish(at_ns(20000));
    EXPECT_EQ(out.str(), "$version tempnode board $end\n$timescale " + c.timescale + " $end\n" + c.comment +
                             "$scope module board $end\n$var wire 1 ! line $end\n$var wire 1 \" marker $end\n"
                             "$upscope $end\n$enddefinitions $end\n" +
                             c.body);
    const Dump dump = parse(out.str());
    EXPECT_EQ(dump.timescale, "$timescale " + c.timescale + " $end");
    EXPECT_EQ(dump.changes.size(), 7u) << "every change kept";
  }
}

// sigrok-cli's output for `vcd` decoded with the 1-Wire and UART decoders; stderr goes along.
std::string sigrok_decode(const std::string& vcd) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("tempnode-vcd-" + std::to_string(getpid()) + ".vcd");
  std::ofstream(file) << vcd;
  const std::string command = "sigrok-cli -i " + file.string() +
                              " -I vcd -P onewire_link:owr=onewire,onewire_network"
                              " -P uart:tx=usart3_tx:baudrate=115200:format=ascii"
                              " -A onewire_network,uart=tx-data 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
  }
  std::filesystem::remove(file);
  return output;
}

TEST(Vcd, SigrokDecodesTheOneWireTrafficAndTheSerialText) {
  if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "sigrok-cli is not installed";
  const std::string output = sigrok_decode(record_session());
  EXPECT_EQ(output.find("No channel"), std::string::npos) << output;
  EXPECT_NE(output.find("Reset/presence: true"), std::string::npos) << output;
  EXPECT_NE(output.find("ROM command: 0xcc"), std::string::npos) << output;
  EXPECT_NE(output.find("Data: 0x44"), std::string::npos) << output;
  std::string text;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("uart-1: ", 0) == 0) text += line.substr(8);
  }
  EXPECT_EQ(text, "hi[0D][0A]") << output;
}

}  // namespace
}  // namespace board::testing
