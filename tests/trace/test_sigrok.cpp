// An independent check of the decoded bytes: sigrok's own onewire_link and onewire_network decoders on
// the same files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tests/trace/bus_generator.h"
#include "tests/trace/support.h"

namespace {

using Json = nlohmann::json;

// "reset", "command 55", "rom 220E6D33000000BB", "data BE", ... as sigrok-cli prints them.
std::vector<std::string> sigrok_items(const std::string& capture, const std::string& channel) {
  // The two decoders are stacked: the link decoder turns edges into bits, and the network decoder
  // turns those into ROM commands, codes and bytes. Only the latter's annotations are printed.
  const trace_test::Finished done =
      trace_test::run({"sigrok-cli", "-i", capture, "-P", "onewire_link:owr=" + channel + ",onewire_network",
                       "-A", "onewire_network"});
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_EQ(done.err, "") << "sigrok-cli reports a missing channel only on stderr";
  std::vector<std::string> items;
  std::istringstream lines(done.out);
  auto upper = [](std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  for (std::string line; std::getline(lines, line);) {
    // Drops the decoder's name in front of the first colon and blank, leaving the annotation's
    // text.
    const std::string text = line.substr(line.find(": ") + 2);
    // Finding the prefix at position 0 is a test for how the text starts. Lines with none of the
    // four prefixes are dropped.
    if (text.rfind("Reset/presence", 0) == 0) {
      items.push_back("reset");
    } else if (text.rfind("ROM command: 0x", 0) == 0) {
      // The prefix is 15 characters long, so the two hex digits start at index 15. The offsets 7
      // and 8 below follow from their prefixes in the same way.
      items.push_back("command " + upper(text.substr(15, 2)));
    } else if (text.rfind("ROM: 0x", 0) == 0) {
      std::string rom;  // sigrok prints the family code last
      // Byte 7 sits last, at offset 7 + 14 = 21. Printed BB000000336D0E22 thus becomes
      // 220E6D33000000BB, the order our report uses.
      for (int byte = 7; byte >= 0; --byte) rom += upper(text.substr(7 + 2 * byte, 2));
      items.push_back("rom " + rom);
    } else if (text.rfind("Data: 0x", 0) == 0) {
      items.push_back("data " + upper(text.substr(8, 2)));
    }
  }
  return items;
}

// Flattens a report into the same words sigrok_items gives, so the two lists can be compared
// directly. The function command counts as data, since sigrok's network decoder does not tell it
// from the bytes that follow.
std::vector<std::string> our_items(const Json& report) {
  std::vector<std::string> items;
  for (const Json& t : report["transactions"]) {
    items.push_back("reset");
    // Fields a transaction lacks are null and add nothing: a reset on its own gives just "reset".
    if (!t["rom_command"].is_null()) items.push_back("command " + t["rom_command"].get<std::string>());
    if (!t["rom"].is_null()) items.push_back("rom " + t["rom"].get<std::string>());
    if (!t["function"].is_null()) items.push_back("data " + t["function"].get<std::string>());
    // Written bytes go before read ones, which matches the bus order for transactions that write
    // first and read afterwards.
    for (const char* field : {"written", "read"}) {
      const std::string hex = t[field];
      for (std::size_t i = 0; i < hex.size(); i += 2) items.push_back("data " + hex.substr(i, 2));
    }
  }
  return items;
}

TEST(Sigrok, DecodesTheSameBytesAsSigroksOwnDecoders) {
  // Synthetic masters (two sensors found by Search ROM, read by Match ROM) and the simulated board.
  trace_test::BusBuilder bus({.read_lows = {1, 2, 3}});
  const std::vector<board::RomCode> sensors{{0x28, 1, 2, 3, 4, 5, 6, 0}, {0x22, 9, 8, 7, 6, 5, 4, 0}};
  // Both passes use one builder and the same sensors. The code a pass finds is then selected with
  // Match ROM and sent 0x4E with three bytes.
  for (int pass = 0; pass < 2; ++pass) {
    bus.reset();
    bus.write_byte(0xF0);
    const board::RomCode found = bus.search_pass(sensors);
    bus.reset();
    bus.write_byte(0x55);
    bus.write_bytes({found.begin(), found.end()});
    bus.write_bytes({0x4E, 0x12, 0x34, 0x7F});
  }
  bus.reset();
  const std::string vcd = trace_test::temp_path("crosscheck.vcd"),
                    sr = trace_test::temp_path("crosscheck.sr");
  trace_test::write_vcd(bus.capture(), vcd);
  trace_test::write_sr(bus.capture(), 4'000'000, sr);
  struct Case {
    std::string file, channel;
  };
  for (const Case& c :
       {Case{vcd, "owr"}, Case{sr, "owr"}, Case{trace_test::board_capture("board-1mhz.sr"), "onewire"},
        Case{trace_test::board_capture("board-4mhz.sr"), "onewire"}}) {
    SCOPED_TRACE(c.file);
    const Json report = trace_test::trace_json(c.file, {"--onewire", c.channel}, 0);
    const std::vector<std::string> ours = our_items(report);
    // Two empty lists would be equal too. The synthetic capture gives 21 items: per pass 3 for the
    // search and 7 for the write, and then the last reset.
    EXPECT_GT(ours.size(), 20u);
    EXPECT_EQ(ours, sigrok_items(c.file, c.channel));
  }
}

// The programs' own session files (--sr), as a viewer loads them: sigrok's library reads the rate and
// the channels, and its decoders find the bytes ours do and the serial text.
TEST(Sigrok, LoadsAndDecodesTheProgramsOwnSessionFiles) {
  // The shell's "command -v" returns 0 when the program is found. Without this check a machine
  // lacking sigrok-cli would fail the test instead of skipping it.
  if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "sigrok-cli is not installed: the session files are not loaded by sigrok's library";
  struct Case {
    const char* file;
    const char* rate;
  };
  for (const Case& c : {Case{"board-own-1mhz.sr", "1000000"}, Case{"board-own-4mhz.sr", "4000000"},
                        Case{"board-own-24mhz.sr", "24000000"}, Case{"native-4mhz.sr", "4000000"}}) {
    SCOPED_TRACE(c.file);
    const std::string file = trace_test::board_capture(c.file);
    const trace_test::Finished shown = trace_test::run({"sigrok-cli", "-i", file, "--show"});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    // The newline belongs to the match: without it 1000000 would also be found at the start of
    // 10000000.
    EXPECT_NE(shown.out.find(std::string("Samplerate: ") + c.rate + "\n"), std::string::npos) << shown.out;
    for (const char* channel : {"onewire", "usart3_tx", "usart3_rx", "marker"})
      EXPECT_NE(shown.out.find(std::string("- ") + channel + ": logic"), std::string::npos) << shown.out;
    const Json report = trace_test::trace_json(file, {"--onewire", "onewire"}, 0);
    EXPECT_EQ(our_items(report), sigrok_items(file, "onewire"));
    const trace_test::Finished serial =
        trace_test::run({"sigrok-cli", "-i", file, "-P", "uart:tx=usart3_tx:baudrate=115200:format=ascii",
                         "-A", "uart=tx-data"});
    std::string text;
    std::istringstream lines(serial.out);
    // The decoder prints one annotation per character, so the pieces are joined again without
    // separators.
    for (std::string line; std::getline(lines, line);) text += line.substr(line.find(": ") + 2);
    // Three readings, each ended by carriage return and line feed, which the ascii format shows as
    // [0D][0A].
    EXPECT_EQ(text, "21.500[0D][0A]21.500[0D][0A]21.500[0D][0A]") << serial.err;
  }
}

}  // namespace
