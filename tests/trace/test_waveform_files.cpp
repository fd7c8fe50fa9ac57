// The board's two waveform files read back by tempnode-trace's readers: a sigrok session at 1 MHz and a
// VCD at 1 us are the same recording, sample for unit, across the session's chunks; and the programs'
// sessions of a run give the verdict of the run's 1 ns VCD at 1, 4 and 24 MHz.
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>

#include "board/io/sigrok_session.h"
#include "board/io/vcd.h"
#include "tests/trace/support.h"
#include "trace/capture.h"

namespace {

using Json = nlohmann::json;

constexpr board::Ticks at_ns(std::uint64_t ns) { return ns * board::kTicksPerUs / 1000; }  // multiples of 125

// A 375 ns pulse (shorter than a unit of 1 us), a marker toggled with it, and a pulse across the end of
// the session's first chunk, then the end at 5 s.
void record(board::WaveformRecorder& recorder) {
  recorder.change(0, at_ns(1000), false);
  recorder.change(0, at_ns(1375), true);
  recorder.change(1, at_ns(1375), true);
  recorder.change(0, at_ns(2250), false);
  recorder.change(0, at_ns(10125), true);
  recorder.change(0, at_ns(4'194'303'500), false);
  recorder.change(0, at_ns(4'194'304'250), true);
  recorder.finish(at_ns(5'000'000'000));
}

std::vector<std::string> members(const std::string& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr) << path;
  std::vector<std::string> names;
  if (archive == nullptr) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i)
    names.push_back(zip_get_name(archive, i, 0));
  zip_close(archive);
  return names;
}

TEST(WaveformFiles, ASessionAt1MHzHoldsTheSamplesOfTheVcdAt1us) {
  const std::vector<board::WaveformWire> wires{{"line", true}, {"marker", false}};
  const std::string vcd = trace_test::temp_path("same.vcd"), sr = trace_test::temp_path("same.sr");
  {
    std::ofstream vcd_out(vcd), sr_out(sr, std::ios::binary);
    board::VcdWriter vcd_writer(vcd_out, 0, wires, {}, 1000);
    board::SigrokSessionWriter sr_writer(sr_out, 1'000'000, 0, wires);
    record(vcd_writer);
    record(sr_writer);
  }
  const trace::Capture session = trace::read_capture(sr), dump = trace::read_capture(vcd);
  EXPECT_EQ(session.samplerate_hz, 1'000'000u);
  EXPECT_EQ(dump.samplerate_hz, 1'000'000u);
  EXPECT_EQ(session.samples, 5'000'001u) << "from 0 to the end, both included";
  ASSERT_EQ(session.channels.size(), 2u);
  ASSERT_EQ(dump.channels.size(), 2u);
  const std::vector<std::vector<std::uint64_t>> edges{{1, 2, 3, 10, 4'194'303, 4'194'304}, {2}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(wires[i].name);
    EXPECT_EQ(session.channels[i].name, wires[i].name);
    EXPECT_EQ(session.channels[i].initial, wires[i].level);
    EXPECT_EQ(session.channels[i].edges, edges[i]) << "the pulse of 375 ns stretched to one sample";
    EXPECT_EQ(dump.channels[i].initial, wires[i].level);
    EXPECT_EQ(dump.channels[i].edges, edges[i]);
  }
  // Written a chunk of 4 MiB samples at a time, as it went.
  EXPECT_EQ(members(sr), (std::vector<std::string>{"version", "metadata", "logic-1-1", "logic-1-2"}));
}

// A window that opens later: sample 0 is the window's start, with the levels then, and the last sample
// its end.
TEST(WaveformFiles, ASessionsWindowStartsAtSampleZero) {
  const std::string sr = trace_test::temp_path("window.sr");
  {
    std::ofstream out(sr, std::ios::binary);
    board::SigrokSessionWriter writer(out, 4'000'000, 0, {{"line", true}}, {board::ms(100), board::ms(200)});
    writer.change(0, board::ms(50), false);
    writer.change(0, board::ms(150), true);
    writer.change(0, board::ms(250), false);
    writer.finish(board::ms(300));
  }
  const trace::Capture session = trace::read_capture(sr);
  EXPECT_EQ(session.samples, 400'001u);
  ASSERT_EQ(session.channels.size(), 1u);
  EXPECT_FALSE(session.channels[0].initial);
  EXPECT_EQ(session.channels[0].edges, (std::vector<std::uint64_t>{200'000}));
}

// What a verdict is made of: the transactions' contents, the violations and the serial lines.
Json verdict(const std::string& capture) {
  const Json report = trace_test::trace_json(capture, {"--uart", "usart3_tx"}, 0);
  Json transactions = Json::array();
  for (const Json& t : report["transactions"]) {
    transactions.push_back({t["rom_command"], t["rom"], t["function"], t["written"], t["read"], t["crc_ok"],
                            t["temperature_c"]});
  }
  Json serial = Json::array();
  for (const Json& line : report["serial"]) serial.push_back({line["text"], line["matches"]});
  return {{"transactions", transactions}, {"violations", report["violations"]}, {"serial", serial}};
}

TEST(WaveformFiles, TheProgramsSessionsGiveTheVerdictOfTheRunsVcd) {
  const Json of_vcd = verdict(trace_test::board_capture("board.vcd"));
  ASSERT_EQ(of_vcd["serial"].size(), 3u);
  for (const char* session :
       {"board-own-1mhz.sr", "board-own-4mhz.sr", "board-own-24mhz.sr", "board-1us.vcd"}) {
    SCOPED_TRACE(session);
    EXPECT_EQ(verdict(trace_test::board_capture(session)), of_vcd);
    const trace_test::Finished against = trace_test::run_trace(
        {trace_test::board_capture(session), "--against", trace_test::board_capture("board.vcd")});
    EXPECT_EQ(against.exit_code, 0) << against.out;
    EXPECT_NE(against.out.find("medians agree with"), std::string::npos) << against.out;
  }
}

}  // namespace
