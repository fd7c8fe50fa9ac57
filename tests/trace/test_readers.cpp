// Captures the readers refuse: each ends with exit 2 and one line naming the file, bounded in time
// and memory; and the limits that bound them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/text.h"
#include "tests/trace/bus_generator.h"
#include "tests/trace/support.h"
#include "trace/options.h"

namespace {

// Writes exactly text.size() bytes in binary mode, so the NUL and control bytes some cases embed
// reach the file unchanged.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A session file with the given members (name, contents).
void write_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  std::remove(path.c_str());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, contents] : members) {
    // The last argument, 0, leaves the buffer with the caller: libzip neither copies nor frees it
    // and reads it only in zip_close, so members must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, contents.data(), contents.size(), 0);
    ASSERT_GE(zip_file_add(archive, name.c_str(), source, 0), 0);
  }
  // The archive is written to disk only here. A failed ASSERT leaves this helper alone, not the
  // test that called it, which goes on with whatever file is there.
  ASSERT_EQ(zip_close(archive), 0);
}

// One channel, owr, in bit 0 of one-byte samples at 1 MHz; capturefile=logic-1 is why the sample
// members are called logic-1-1. Tests patch this text by searching for "1 MHz" and "total
// probes=1", so both must stay spelled as they are.
const std::string kMetadata =
    "[global]\nsigrok version=0.5.2\n[device 1]\ncapturefile=logic-1\ntotal probes=1\nsamplerate=1 MHz\n"
    "probe1=owr\nunitsize=1\n";

std::string good_sr() {
  const std::string path = trace_test::temp_path("good.sr");
  trace_test::BusBuilder bus;
  bus.reset();
  bus.write_bytes({0xCC, 0x44});
  trace_test::write_sr(bus.capture(), 1'000'000, path);
  return path;
}

// Each case puts something at a fresh path, runs the program on it and checks exit code, empty
// stdout and the single error line. The fifo case has no writer, so a plain blocking open for
// reading would wait forever instead of refusing.
TEST(HostileCaptures, EndWithExitTwoAndOneLineNamingTheFile) {
  struct Case {
    const char* name;
    // Puts the hostile object at the given path; "missing" does nothing, so that the path stays
    // absent.
    std::function<void(const std::string&)> make;
    const char* message;
  };
  // Held in a local because the truncated_zip lambda captures it by reference and runs in the loop
  // below. A zip keeps its central directory at the end, so the first half still starts like a zip
  // but cannot be opened as one.
  const std::string good = trace_test::read_file(good_sr());
  const std::vector<Case> cases{
      {"empty", [](const std::string& p) { write_text(p, ""); }, "is empty, not a capture"},
      {"garbage",
       [](const std::string& p) {
         // The literal is split after \x7F because a hex escape takes in every hex digit that
         // follows, and E is one. The length is given since the text holds a NUL: 4 bytes of
         // "\x7FELF", 3 control bytes and 7 of "garbage" make 14.
         write_text(p, std::string("\x7F"
                                   "ELF\x01\x02\x00garbage",
                                   14));
       },
       "is neither a sigrok session file (.sr) nor a VCD file"},
      {"truncated_zip", [&](const std::string& p) { write_text(p, good.substr(0, good.size() / 2)); },
       "is not a readable sigrok session file"},
      {"zip_of_something_else",
       [](const std::string& p) {
         write_zip(p, {{"readme.txt", "hello"}});
       },
       "without a \"version\" member"},
      {"bad_samplerate",
       [](const std::string& p) {
         std::string metadata = kMetadata;
         // Swaps the five characters "1 MHz" for "fast" and leaves the rest valid, so the
         // samplerate is the one thing to refuse.
         metadata.replace(metadata.find("1 MHz"), 5, "fast");
         write_zip(p, {{"version", "2"}, {"metadata", metadata}, {"logic-1-1", "\x01\x01"}});
       },
       "samplerate \"fast\" is not a sample rate"},
      {"huge_metadata",
       [](const std::string& p) {
         write_zip(p, {{"version", "2"}, {"metadata", std::string(100'000, 'x')}});
       },
       "member \"metadata\" is larger than 65536 bytes"},
      {"no_samples",
       [](const std::string& p) {
         // The metadata is valid and names logic-1, but the archive has no member with samples for
         // it.
         write_zip(p, {{"version", "2"}, {"metadata", kMetadata}});
       },
       "holds no samples"},
      {"vcd_garbage_body",
       [](const std::string& p) {
         write_text(p, "$timescale 1 ns $end $var wire 1 ! owr $end $enddefinitions $end #0 1! ?? #5");
       },
       "holds \"??\" where a value change belongs"},
      {"vcd_backwards",
       [](const std::string& p) {
         write_text(p, "$timescale 1ns $end $var wire 1 ! a $end $enddefinitions $end #5 1! #3 0!");
       },
       "time stamp \"#3\" goes back in time"},
      {"vcd_cut_in_header",
       [](const std::string& p) { write_text(p, "$timescale 1 ns $end $var wire 1 ! a"); },
       "ends inside $var"},
      {"vcd_bad_timescale", [](const std::string& p) { write_text(p, "$timescale 3 ns $end"); },
       "$timescale \"3ns\" is not 1, 10 or 100"},
      {"vcd_escape",
       [](const std::string& p) {
         // The identifier carries a raw ESC followed by [2J, which clears a terminal. The expected
         // message shows it as the printable text \x1B, so quoting a capture's contents must not
         // pass control bytes on to the user's screen.
         write_text(p, "$timescale 1 ns $end $var wire 1 ! a $end $enddefinitions $end #0 1\x1b[2J #5");
       },
       "value change \"1\\x1B[2J\" names no declared wire"},
      {"sparse_huge_vcd",
       [](const std::string& p) {
         write_text(p, "$comment");
         // truncate extends the file without writing data, so it takes almost no disk space yet
         // reports 3221225472 bytes, three times the limit. The ll suffix is needed because 3 <<
         // 30 does not fit in a 32-bit int.
         ASSERT_EQ(truncate(p.c_str(), 3ll << 30), 0);  // 3 GiB, nearly all holes
       },
       "is larger than 1073741824 bytes"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "is not a regular file"},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       "is not a regular file"},
      {"missing", [](const std::string&) {}, "cannot be opened (No such file or directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The names have no .sr or .vcd ending, so the format can be told only from the contents.
    const std::string path = trace_test::temp_path(std::string("hostile_") + c.name);
    c.make(path);
    const trace_test::Finished done = trace_test::run_trace({path});
    EXPECT_EQ(done.exit_code, 2);
    EXPECT_EQ(done.out, "");
    // rfind with position 0 can match only at the start, which makes this a test for the prefix;
    // c.message may stand anywhere after it.
    EXPECT_EQ(done.err.rfind("tempnode-trace: " + common::quoted(path) + ": ", 0), 0u) << done.err;
    EXPECT_NE(done.err.find(c.message), std::string::npos) << done.err;
    EXPECT_EQ(std::count(done.err.begin(), done.err.end(), '\n'), 1) << done.err;
  }
}

TEST(HostileCaptures, BadOptionsEndWithExitTwo) {
  const std::string good = good_sr();
  // Covers a missing capture, unknown or incomplete options, values out of range, options that
  // need another one, repeated options and outputs that collide with each other or with the input.
  // A repeat is refused even when both values mean the same channel, as "owr" and "0" do.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{},
                                             {good, "--bogus"},
                                             {good, "--json"},
                                             {good, good},
                                             {good, "--uart", "owr:12"},
                                             {good, "--uart", ":115200"},
                                             {good, "--tolerance-us", "1"},
                                             {good, "--against", good, "--tolerance-us", "-1"},
                                             {good, "--svg", "x.svg", "--transaction", "0"},
                                             {good, "--svg", "x.svg", "--transaction", "99"},
                                             {good, "--html", good},
                                             {good, "--svg", good + ".svg", "--html", good + ".svg"},
                                             {good, "--help=yes"},
                                             {good, "--json", "a.json", "--json", "b.json"},
                                             {good, "--onewire", "owr", "--onewire", "0"},
                                             {good, "--uart", "owr", "--uart", "owr"},
                                             {good, "--json", "-", "--svg", "-"}}) {
    const trace_test::Finished done = trace_test::run_trace(arguments);
    EXPECT_EQ(done.exit_code, 2) << done.err;
    EXPECT_EQ(std::count(done.err.begin(), done.err.end(), '\n'), 1) << done.err;
  }
  // Matters after the case that names the capture itself as the --html output: had that output
  // been opened before the refusal, the capture would be overwritten and this run would fail.
  EXPECT_EQ(trace_test::run_trace({good}).exit_code, 0) << "the capture is still there";
  const trace_test::Finished help = trace_test::run_trace({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* option :
       {"--onewire", "--uart", "--json", "--svg", "--transaction", "--html", "--against", "--tolerance-us"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// Every output by the programs' rule: a FIFO nobody reads refused at once, a file that cannot be written
// named with the reason (exit 1), two names for one file refused before either exists (exit 2).
TEST(Outputs, FollowTheProgramsRule) {
  const std::string good = good_sr(), fifo = trace_test::temp_path("reader_less.fifo"),
                    missing = trace_test::temp_path("not_yet.json"),
                    link = trace_test::temp_path("link.json");
  // Opening a FIFO for writing normally blocks until somebody reads it, so a program that just
  // opened its output would hang here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The link dangles, as its target does not exist yet. Finding that both names mean one file
  // therefore cannot rely on comparing two existing files.
  ASSERT_EQ(symlink(missing.c_str(), link.c_str()), 0);
  struct Case {
    std::vector<std::string> arguments;
    // Where the program's stdout goes; /dev/full opens normally and then fails each write with "No
    // space left on device", so the error appears only when output is written or flushed.
    std::string stdout_to;
    int exit_code;
    std::string message;
  };
  // Exit 1 stands for an output that failed, exit 2 for a command line refused beforehand. The
  // last three cases reach one file through a symlink, in either order, and through a "./"
  // spelling; the messages keep the names as the user typed them.
  const Case cases[] = {
      {{good, "--json", fifo}, "", 1, "--json: \"" + fifo + "\": is a FIFO that nobody reads"},
      {{good, "--svg", "/dev/full"},
       "",
       1,
       "--svg: \"/dev/full\": cannot be written (No space left on device)"},
      {{good, "--html", "/nonexistent/dir/x.html"},
       "",
       1,
       "--html: \"/nonexistent/dir/x.html\": cannot be written (No such file or directory)"},
      {{good, "--json", "-"},
       "/dev/full",
       1,
       "--json -: stdout: cannot be written (No space left on device)"},
      {{good}, "/dev/full", 1, "the summary: stdout: cannot be written (No space left on device)"},
      {{"--help"}, "/dev/full", 1, "--help: stdout: cannot be written (No space left on device)"},
      {{good, "--json", missing, "--html", link},
       "",
       2,
       "--json \"" + missing + "\" and --html \"" + link + "\" are the same file"},
      {{good, "--json", link, "--svg", missing},
       "",
       2,
       "--json \"" + link + "\" and --svg \"" + missing + "\" are the same file"},
      {{good, "--svg", link, "--html", trace_test::temp_path("./not_yet.json")},
       "",
       2,
       "--svg \"" + link + "\" and --html \"" + trace_test::temp_path("./not_yet.json") +
           "\" are the same file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    std::vector<std::string> command{TEMPNODE_TRACE_PROGRAM};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    const trace_test::Finished done = trace_test::run(command, 20, c.stdout_to);
    EXPECT_EQ(done.exit_code, c.exit_code);
    EXPECT_NE(done.err.find("tempnode-trace: " + c.message), std::string::npos) << done.err;
    EXPECT_EQ(std::count(done.err.begin(), done.err.end(), '\n'), 1) << done.err;
  }
  // Finishing a temporary file and renaming it over the name would put a regular file in the
  // FIFO's place.
  EXPECT_TRUE(std::filesystem::is_fifo(fifo)) << "refused, not replaced";
  EXPECT_FALSE(std::filesystem::exists(missing)) << "refused before it was written";
}

// Two channels of one name: naming it is ambiguous, so it is refused; the index still chooses.
TEST(Channels, ADuplicateNameIsRefusedAndTheIndexChooses) {
  trace_test::BusBuilder bus;
  bus.reset();
  bus.write_bytes({0xCC, 0x44});
  bus.read_bit(true);
  bus.reset();
  trace::Capture capture = bus.capture();
  // The builder's channel 0 is already called owr, so this gives channels 0 and 1 the same name.
  // VCD tells wires apart by identifier code, so the file can still hold both.
  capture.channels[1].name = "owr";
  const std::string file = trace_test::temp_path("same_names.vcd");
  trace_test::write_vcd(capture, file);
  const trace_test::Finished named = trace_test::run_trace({file, "--onewire", "owr"});
  EXPECT_EQ(named.exit_code, 2);
  EXPECT_NE(named.err.find("--onewire \"owr\": channels 0, 1 all have this name; name one by its index"),
            std::string::npos)
      << named.err;
  EXPECT_EQ(trace_test::run_trace({file, "--onewire", "0"}).exit_code, 0);
}

// In process, with the limits lowered: a zip bomb and a flood of level changes stop at their bounds.
TEST(ReadLimits, BoundTheSamplesAndTheLevelChangesKept) {
  const std::string bomb = trace_test::temp_path("bomb.sr");
  // 16 MiB of one repeated byte deflates to a very small file, so the file's size gives no
  // warning; the bound has to act on the bytes as they are unpacked.
  write_zip(bomb, {{"version", "2"}, {"metadata", kMetadata}, {"logic-1-1", std::string(16 << 20, '\x01')}});
  trace::ReadLimits limits;
  limits.max_sample_bytes = 1 << 20;
  EXPECT_THROW(
      {
        try {
          trace::read_capture(bomb, limits);
        } catch (const trace::CaptureError& e) {
          EXPECT_STREQ(e.what(), ("\"" + bomb + "\": holds more than 1048576 bytes of samples").c_str());
          // The inner catch is there to check the text; rethrowing lets EXPECT_THROW see the type,
          // and it also fails if nothing was thrown.
          throw;
        }
      },
      trace::CaptureError);

  // Two channels: one toggling every sample, one quiet but for a few pulses. The busy one is dropped.
  std::string samples;
  // Bit 0 follows the parity of i and changes at every sample after the first, 9999 times. Bit 1
  // is high for the first 500 of each 1000 samples, so it changes at 500, 1000 and so on up to
  // 9500, 19 times.
  for (int i = 0; i < 10000; ++i) samples += static_cast<char>((i & 1) | (i % 1000 < 500 ? 2 : 0));
  const std::string flood = trace_test::temp_path("flood.sr");
  std::string metadata = kMetadata;
  // Replaces the 14 characters of "total probes=1" and adds probe2 ahead of probe1 in the text.
  // The checks below still expect owr as channel 0, so channels go by probe number, not by line
  // order.
  metadata.replace(metadata.find("total probes=1"), 14, "total probes=2\nprobe2=quiet");
  write_zip(flood, {{"version", "2"}, {"metadata", metadata}, {"logic-1-1", samples}});
  // Resets the lowered sample bound, so that only the limit on level changes applies to this read.
  limits = {};
  limits.max_edges = 1000;
  const trace::Capture capture = trace::read_capture(flood, limits);
  ASSERT_EQ(capture.channels.size(), 2u);
  EXPECT_TRUE(capture.channels[0].dropped);
  EXPECT_TRUE(capture.channels[0].edges.empty());
  EXPECT_FALSE(capture.channels[1].dropped);
  // The quiet channel keeps all its changes, including those from before the busy one was dropped,
  // though the two together passed the limit.
  EXPECT_EQ(capture.channels[1].edges.size(), 19u);
  EXPECT_EQ(capture.samples, 10000u);
  EXPECT_EQ(capture.samplerate_hz, 1'000'000u);
  // Naming the dropped channel says why it was left out, not that it was the wrong one to name.
  try {
    trace::select_channel(capture, "owr", "--onewire");
    ADD_FAILURE() << "a dropped channel was chosen";
  } catch (const trace::UsageError& e) {
    // Up to sample 999 the busy channel has 999 changes and the quiet one 1, exactly 1000. Sample
    // 1000 brings the next, which at 1 MHz is 0.001000 s.
    EXPECT_STREQ(
        e.what(),
        "--onewire \"owr\": left out at 0.001000 s, where the capture passed the 1000 level changes kept "
        "of all its channels together and this one had the most; a shorter capture, or one without "
        "busier channels, is read whole (see --help, Limits)");
  }
}

// Read for its last seconds, a capture names the time a channel was dropped from where the kept part
// begins, as every other time; one dropped before that part, at its beginning.
TEST(ReadLimits, ADroppedChannelsTimeCountsFromTheKeptPart) {
  struct Case {
    const char* name;
    int busy_from_us;  // the busy channel toggles every microsecond from here to 8000 us
    const char* at;
  };
  // The capture ends at 10000 us and keeps 5000, so the kept part begins at 5000 us. Toggling from
  // 6000, the 1001st change falls at 7000 us, 2000 us into that part: 0.002000. Toggling from 1,
  // it falls at 1001 us, before the part, and the time is given as its beginning, 0.000000.
  for (const Case& c :
       {Case{"dropped_in_the_tail", 6000, "0.002000"}, Case{"dropped_before", 1, "0.000000"}}) {
    SCOPED_TRACE(c.name);
    std::string text =
        "$timescale 1 us $end $var wire 1 ! busy $end $var wire 1 \" quiet $end $enddefinitions $end\n"
        "#0\n0!\n0\"\n";
    // The first toggle goes to 1 whether busy_from_us is odd or even. As the wire starts at 0,
    // every time stamp is then a real change and the counts above hold.
    for (int us = c.busy_from_us; us < 8000; ++us)
      text.append("#").append(std::to_string(us)).append(us % 2 == c.busy_from_us % 2 ? "\n1!\n" : "\n0!\n");
    // The quiet wire, whose identifier is a double quote, changes only after the busy one has
    // stopped, so it adds nothing to the count at the drop. The stamp #10000 sets the capture's
    // length.
    text += "#9000\n1\"\n#9500\n0\"\n#10000\n1\"\n";
    const std::string path = trace_test::temp_path(std::string(c.name) + ".vcd");
    write_text(path, text);
    trace::ReadLimits limits;
    limits.max_edges = 1000;
    limits.last_seconds = 0.005;
    const trace::Capture capture = trace::read_capture(path, limits);
    ASSERT_EQ(capture.skipped, 5000u);
    ASSERT_TRUE(capture.channels[0].dropped);
    try {
      trace::select_channel(capture, "busy", "--onewire");
      ADD_FAILURE() << "a dropped channel was chosen";
    } catch (const trace::UsageError& e) {
      EXPECT_EQ(
          std::string(e.what()).rfind("--onewire \"busy\": left out at " + std::string(c.at) + " s,", 0), 0u)
          << e.what();
    }
  }
}

TEST(ReadLimits, AVcdLargerThanItsLimitStopsWhileReading) {
  const std::string path = trace_test::temp_path("long.vcd");
  std::string text = "$timescale 1 ns $end $var wire 1 ! a $end $enddefinitions $end\n";
  for (int i = 0; i < 100000; ++i)
    text.append("#").append(std::to_string(i * 10)).append(i & 1 ? "\n1!\n" : "\n0!\n");
  write_text(path, text);
  trace::ReadLimits limits;
  // One byte short of the file must fail and the exact size must pass, which pins the limit as
  // inclusive.
  limits.max_vcd_bytes = text.size() - 1;
  EXPECT_THROW(trace::read_capture(path, limits), trace::CaptureError);
  limits.max_vcd_bytes = text.size();
  // The value at #0 sets the initial level and is no change, so 100000 stamps give 99999 edges; a
  // smaller count would mean the end of the file was lost.
  EXPECT_EQ(trace::read_capture(path, limits).channels[0].edges.size(), 99999u);
}

}  // namespace
