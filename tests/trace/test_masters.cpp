// Other masters than tempnode's, each with the timings published for it, and the protocol shapes such
// masters use: decoded, each slot given the role the protocol and the wire say, and held to its verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/trace/bus_generator.h"
#include "tests/trace/support.h"
#include "trace/report_text.h"

namespace {

using trace_test::BusBuilder;
using trace_test::BusTiming;
using Json = nlohmann::json;

constexpr int k21_5 = 344;  // 1/16 °C
// Family 0x28 with serial 0x81; in reports its code begins 2881, as in the alarm search case
// below.
const board::RomCode kSensor = trace_test::rom_code(0x28, 0x81);

std::string hex(std::span<const std::uint8_t> bytes) { return trace::hex_bytes(bytes); }

// 0x55 is Match ROM, so the eight code bytes that follow let the report name the sensor and check
// the ROM's CRC.
void select_sensor(BusBuilder& bus) {
  bus.reset();
  bus.write_byte(0x55);
  bus.write_bytes({kSensor.begin(), kSensor.end()});
}

// A reading as such a master takes it: Convert T polled (busy three slots, then done), then Read
// Scratchpad; `after_read`: bytes it writes after the nine with no reset between.
BusBuilder reading(const BusTiming& timing, const std::vector<std::uint8_t>& after_read = {}) {
  // The three resets made here give the three transactions the tests count: the conversion with
  // its poll, the scratchpad read, and a last reset with nothing after it.
  BusBuilder bus(timing);
  select_sensor(bus);
  bus.write_byte(0x44);
  // A sensor answers 0 while it converts and 1 when done, so this gives four read slots of which
  // three are busy.
  for (const bool done : {false, false, false, true}) bus.read_bit(done);
  select_sensor(bus);
  bus.write_byte(0xBE);
  bus.read_bytes(trace_test::scratchpad(k21_5));
  bus.write_bytes(after_read);
  bus.reset();
  return bus;
}

// nlohmann::json keeps object keys sorted, so the names come back in alphabetical order; an
// expected list with more than one phase has to be written in that order.
std::vector<std::string> phases_outside(const Json& report) {
  std::vector<std::string> outside;
  for (const auto& [key, phase] : report["phases"].items())
    if (phase["outside"] != 0) outside.push_back(key);
  return outside;
}

struct MasterCase {
  const char* name;
  BusTiming timing;
  std::vector<std::uint8_t> after_read;
  int exit_code;
  std::vector<std::string> outside;  // the phases that leave their windows
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MasterCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const MasterCase& c, std::ostream* out) { *out << c.name; }

class PublishedMasters : public ::testing::TestWithParam<MasterCase> {};

TEST_P(PublishedMasters, PassTheirWindows) {
  const MasterCase& c = GetParam();
  const Json report =
      trace_test::judge_vcd(reading(c.timing, c.after_read).capture(), c.name, {}, c.exit_code);
  const Json& t = report["transactions"];
  // An ASSERT, since indexing a const Json array past its end, as the lines below would on a
  // shorter one, is undefined.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0]["poll"]["read_slots"], 4);
  EXPECT_EQ(t[0]["poll"]["busy_slots"], 3);
  EXPECT_EQ(t[1]["read"], hex(trace_test::scratchpad(k21_5))) << "nine bytes, no more";
  EXPECT_EQ(t[1]["scratchpad_crc_ok"], true);
  EXPECT_EQ(t[1]["temperature_c"], 21.5);
  EXPECT_EQ(t[1]["after_read"], hex(c.after_read));
  EXPECT_EQ(phases_outside(report), c.outside);
  // Empty even for the case that exits with 1: a low of the wrong length is reported under its
  // phase, not as a fault.
  EXPECT_EQ(report["faults"], Json::array());
  // No write after the read is taken for a sensor's hold: the holds are the sensor's 0s only.
  EXPECT_LT(report["phases"]["read0_low"]["max_us"].get<double>(), 60);
}

// The third case writes its 0s with lows of 56 and 57 us, under the 60 us bound, and is the one
// expected to exit with 1. The last lambda turns `name` into the test's name, so names must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Timings, PublishedMasters,
    ::testing::Values(
        // Each phase on its window's bound: reset 480, write 0 60.
        MasterCase{"makers_recommended",
                   {.reset_low = 480,
                    .reset_high = 480,
                    .write0_lows = {60},
                    .write1_lows = {6},
                    .slots = {70},
                    .read_lows = {6}},
                   {},
                   0,
                   {}},
        MasterCase{"hobby_board_driver",
                   {.reset_low = 480,
                    .reset_high = 480,
                    .write0_lows = {65},
                    .write1_lows = {10},
                    .slots = {70},
                    .read_lows = {3}},
                   {},
                   0,
                   {}},
        // Write-0 lows below the published 60 us: outside, and said so.
        MasterCase{"bus_master_chip",
                   {.presence_wait = 28,
                    .presence_low = 111.5,
                    .write0_lows = {56, 57},
                    .write1_lows = {10, 11},
                    .read0_hold = 27.5},
                   {},
                   1,
                   {"write0_low"}},
        // Write Scratchpad and Copy Scratchpad right after a whole Read Scratchpad, no reset between.
        MasterCase{"timer_driven_mcu",
                   {.reset_low = 492.5,
                    .write0_lows = {61, 63, 66, 64},
                    .write1_lows = {7, 9, 12},
                    .slots = {70, 80, 95},
                    .read_lows = {1, 4, 11}},
                   {0x4E, 0x4B, 0x46, 0x1F, 0x48},
                   0,
                   {}}),
    [](const auto& info) { return info.param.name; });

// The parameterised tests register as Timings/PublishedMasters, so this plain TEST can use the
// bare suite name without clashing with their fixture.
TEST(PublishedMasters, WritesAfterAWholeScratchpadAreTheMasters) {
  const BusTiming timer{.write0_lows = {61, 63, 66, 64}, .slots = {70, 80, 95}};
  const trace_test::Finished done = [&] {
    const std::string file = trace_test::temp_path("after_read.vcd");
    trace_test::write_vcd(reading(timer, {0x4E, 0x4B, 0x46, 0x1F, 0x48}).capture(), file);
    return trace_test::run_trace({file});
  }();
  EXPECT_EQ(done.exit_code, 0) << done.out;
  // The temperature is sent low byte first: 58 01 is 0x0158 = 344, or 21.5 °C. Eight of the nine
  // bytes are looked for; the ninth is the CRC.
  EXPECT_NE(done.out.find("read 58014B467FFF0C10"), std::string::npos) << done.out;
  EXPECT_NE(done.out.find("then the master wrote 4E4B461F48 after the whole scratchpad with no reset: a "
                          "sensor ignores them"),
            std::string::npos)
      << done.out;
}

// A low longer than any sensor holds a 0 is the master's, where the protocol wanted a read: the sensor's
// answer is lost under it, and the run fails for that, not for a sensor's hold.
TEST(SlotRoles, ALowPastAnySensorsHoldWhereAReadWasDueIsTheMastersWrite) {
  BusBuilder bus;
  select_sensor(bus);
  bus.write_byte(0xBE);
  const std::vector<std::uint8_t> bytes = trace_test::scratchpad(k21_5);
  bus.read_bytes({bytes.begin(), bytes.begin() + 4});
  // A single slot gets the 75 us low. It is stretched to 90 us, as the default slot of 72 us could
  // not hold that low.
  bus.set_timing({.slots = {90}, .read_lows = {75}});
  bus.read_bit(false);  // bit 0 of byte 4 (0x7F: a sensor sends 1 there)
  bus.set_timing({});
  // Bits 1 to 7 follow, so the read still has 72 slots (32 + 1 + 7 + 32) and the later bytes stay
  // aligned.
  for (int b = 1; b < 8; ++b) bus.read_bit((bytes[4] >> b) & 1);
  bus.read_bytes({bytes.begin() + 5, bytes.end()});
  bus.reset();
  const Json report = trace_test::judge_vcd(bus.capture(), "held_read", {}, 1);
  // The 75 us count as a write-0 low, which is within that phase's window, so the fault alone
  // causes the exit code 1.
  EXPECT_EQ(report["violations"], Json::array()) << "no sensor hold of 75 us";
  EXPECT_EQ(report["phases"]["write0_low"]["max_us"], 75.0);
  ASSERT_EQ(report["faults"].size(), 1u);
  EXPECT_EQ(report["faults"][0]["kind"], "read_held_by_master");
  EXPECT_NE(report["faults"][0]["what"].get<std::string>().find(
                "1 read slots held low past any sensor's hold (the first 75.000 us at"),
            std::string::npos)
      << report["faults"];
  // Byte 4 arrives as 0x7E instead of 0x7F, which breaks the CRC.
  EXPECT_EQ(report["transactions"][0]["scratchpad_crc_ok"], false) << "the master read its own 0";
}

// The protocol's shapes beyond reading a scratchpad: each decoded for what it is, and no CRC verdict
// where there is no CRC.
TEST(ProtocolShapes, AreDescribedForWhatTheyAre) {
  const std::vector<board::RomCode> three{trace_test::rom_code(0x28, 0x11), trace_test::rom_code(0x22, 0x12),
                                          trace_test::rom_code(0x10, 0x31)};
  std::vector<board::RomCode> four = three;
  four.push_back(trace_test::rom_code(0x28, 0x10));
  const BusTiming overdrive{.reset_low = 70,
                            .presence_wait = 5,
                            .presence_low = 10,
                            .reset_high = 60,
                            .write0_lows = {8},
                            .write1_lows = {1},
                            .slots = {11},
                            .read_lows = {1},
                            .read0_hold = 3};
  struct Case {
    const char* name;
    std::function<void(BusBuilder&)> master;
    // Gets the first transaction and the whole report. The loop adds a closing reset, so there is
    // a second transaction even when `master` makes only one.
    std::function<void(const Json& transaction, const Json& report)> check;
    const char* text;  // in the transaction's line of the summary
  };
  // Sends Skip ROM and the command, then `busy` slots of 0 and one of 1, so the report should
  // count busy + 1 read slots. The inner lambda copies its captures because it runs after this one
  // has returned.
  auto poll = [](std::uint8_t command, int busy) {
    return [=](BusBuilder& bus) {
      bus.reset();
      bus.write_bytes({0xCC, command});
      for (int i = 0; i < busy; ++i) bus.read_bit(false);
      bus.read_bit(true);
    };
  };
  // A search pass ends with one code, so finding n devices takes n passes, each after its own
  // reset and 0xF0.
  auto searches = [](const std::vector<board::RomCode>& devices) {
    return [=](BusBuilder& bus) {
      for (std::size_t pass = 0; pass < devices.size(); ++pass) {
        bus.reset();
        bus.write_byte(0xF0);
        bus.search_pass(devices);
      }
    };
  };
  auto found_all = [](const std::vector<board::RomCode>& devices) {
    return [=](const Json&, const Json& report) {
      // Both lists are sorted, as the order of discovery follows the ROM bits and not the order of
      // `devices`.
      std::vector<std::string> expected, found = report["search"];
      for (const board::RomCode& rom : devices) expected.push_back(hex(rom));
      std::sort(expected.begin(), expected.end());
      std::sort(found.begin(), found.end());
      EXPECT_EQ(found, expected);
      // The closing reset is a transaction without a ROM command, so its CRC verdict must be null
      // and not false.
      for (const Json& t : report["transactions"])
        EXPECT_EQ(t["rom_crc_ok"], t["rom_command"] == "F0" ? Json(true) : Json(nullptr));
    };
  };
  auto power = [](bool external) {
    return [=](BusBuilder& bus) {
      select_sensor(bus);
      bus.write_byte(0xB4);
      // One slot gives the answer: 1 for an external supply, 0 for parasite power.
      bus.read_bit(external);
    };
  };
  // The times in the texts follow from the default 72 us slot: five busy slots are 0.360 ms, two
  // are 0.144 ms. The done times of convert_t_poll and zero_after_done differ by 0.002378 -
  // 0.002162 = 0.000216 s, the three busy slots that the second one lacks. A change to the default
  // timing therefore changes these strings.
  const std::vector<Case> cases{
      {"convert_t_poll", poll(0x44, 3),
       [](const Json& t, const Json&) {
         EXPECT_EQ(t["poll"]["read_slots"], 4);
         EXPECT_NEAR(t["poll"]["busy_ms"].get<double>(), 0.216, 1e-9) << "three slots of 72 us";
         EXPECT_EQ(t["crc_ok"], nullptr);
       },
       "Convert T (44): 4 read slots, busy 0.216 ms, done at 0.002378 s"},
      {"copy_scratchpad_poll", poll(0x48, 5),
       [](const Json& t, const Json&) { EXPECT_EQ(t["poll"]["busy_slots"], 5); },
       "Copy Scratchpad (48): 6 read slots, busy 0.360 ms"},
      {"recall_e2_poll", poll(0xB8, 2),
       [](const Json& t, const Json&) { EXPECT_EQ(t["poll"]["busy_slots"], 2); },
       "Recall E2 (B8): 3 read slots, busy 0.144 ms"},
      {"zero_after_done",
       [&](BusBuilder& bus) {
         poll(0x44, 0)(bus);
         bus.read_bit(false);
       },
       [](const Json& t, const Json&) { EXPECT_EQ(t["poll"]["zeros_after_done"], 1); },
       "2 read slots, busy 0.000 ms, done at 0.002162 s, then 1 slot answered 0 again"},
      {"never_done",
       [](BusBuilder& bus) {
         bus.reset();
         bus.write_bytes({0xCC, 0x44});
         for (int i = 0; i < 3; ++i) bus.read_bit(false);
       },
       [](const Json& t, const Json&) {
         EXPECT_EQ(t["poll"]["busy_slots"], 3);
         EXPECT_EQ(t["poll"]["done_at_s"], nullptr);
       },
       "Convert T (44): 3 read slots, busy in every one"},
      {"external_power", power(true),
       [](const Json& t, const Json&) {
         EXPECT_EQ(t["external_power"], true);
         // Null and not false, since no scratchpad was read; the ROM code was sent, so its CRC
         // does get a verdict.
         EXPECT_EQ(t["scratchpad_crc_ok"], nullptr);
         EXPECT_EQ(t["rom_crc_ok"], true);
       },
       "(CRC ok), Read Power Supply (B4): externally powered (its read slot answered 1)"},
      {"parasite_power", power(false),
       [](const Json& t, const Json&) { EXPECT_EQ(t["external_power"], false); },
       "Read Power Supply (B4): parasite-powered"},
      {"reads_past_the_scratchpad",
       [](BusBuilder& bus) {
         bus.reset();
         bus.write_bytes({0xCC, 0xBE});
         bus.read_bytes(trace_test::scratchpad(k21_5));
         bus.read_bytes({0xFF, 0xFF, 0xFF});
       },
       [](const Json& t, const Json&) {
         EXPECT_EQ(t["after_read"], "FFFFFF");
         EXPECT_EQ(t["scratchpad_crc_ok"], true);
       },
       "then 3 bytes of 1s past the whole scratchpad"},
      {"alarm_search_none_in_alarm",
       [](BusBuilder& bus) {
         bus.reset();
         bus.write_byte(0xEC);
         // A bit and its complement both read as 1 mean that no sensor took part, so the search
         // ends after two slots.
         bus.read_bit(true);
         bus.read_bit(true);
       },
       [](const Json&, const Json& report) { EXPECT_EQ(report["alarm_search"], Json::array()); },
       "Alarm Search (EC); Alarm Search: no sensor is in alarm"},
      {"alarm_search_one_in_alarm",
       [](BusBuilder& bus) {
         bus.reset();
         bus.write_byte(0xEC);
         bus.search_pass({kSensor});
       },
       [](const Json&, const Json& report) {
         EXPECT_EQ(report["alarm_search"], Json::array({hex(kSensor)}));
         EXPECT_EQ(report["search"], Json::array()) << "not Search ROM's";
       },
       "Alarm Search (EC) 28815A13"},
      {"search_three_devices", searches(three), found_all(three), "Search ROM (F0)"},
      {"search_four_devices", searches(four), found_all(four), "Search ROM (F0)"},
      {"overdrive_skip_rom",
       [&](BusBuilder& bus) {
         bus.reset();
         bus.write_byte(0x3C);
         bus.set_timing(overdrive);
         // This 70 us reset is far shorter than a standard one and must not open a new
         // transaction: the report's second transaction is the 0x44 sent after standard timing
         // returns.
         bus.reset();
         bus.write_bytes({0xCC, 0xBE});
         bus.read_bytes(trace_test::scratchpad(k21_5));
         bus.set_timing({});
         poll(0x44, 1)(bus);
       },
       [](const Json& t, const Json& report) {
         EXPECT_EQ(t["rom_command_name"], "Overdrive Skip ROM");
         EXPECT_EQ(report["violations"], Json::array());
         EXPECT_GE(report["phases"]["slot"]["min_us"].get<double>(), 70) << "no overdrive slot measured";
         EXPECT_EQ(report["transactions"][1]["function"], "44") << "standard speed after the next reset";
       },
       "Overdrive Skip ROM (3C); 90 slots at overdrive speed until the next reset, not judged at standard "
       "speed"},
      {"overdrive_match_rom",
       [&](BusBuilder& bus) {
         bus.reset();
         bus.write_byte(0x69);
         bus.set_timing(overdrive);
         // No reset follows 0x69, so the code itself goes at overdrive speed: its eight bytes and
         // the command make the 72 slots of the text. The code is not decoded, hence the null
         // `rom`.
         bus.write_bytes({kSensor.begin(), kSensor.end()});
         bus.write_byte(0x44);
         bus.set_timing({});
       },
       [](const Json& t, const Json&) { EXPECT_EQ(t["rom"], nullptr); },
       "Overdrive Match ROM (69); 72 slots at overdrive speed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BusBuilder bus;
    c.master(bus);
    bus.reset();
    const std::string file = trace_test::temp_path(std::string(c.name) + ".vcd");
    trace_test::write_vcd(bus.capture(), file);
    const Json report = trace_test::trace_json(file, {}, 0);
    ASSERT_GE(report["transactions"].size(), 2u);
    c.check(report["transactions"][0], report);
    const trace_test::Finished done = trace_test::run_trace({file});
    EXPECT_NE(done.out.find(c.text), std::string::npos) << done.out;
    // The search starts at B4 because a "CRC ok" before it, for the ROM code, is correct. Without
    // a B4 in the output the inner find gives npos, the outer one finds nothing from there, and
    // the check passes for the other cases.
    EXPECT_EQ(done.out.find("CRC ok", done.out.find("B4)")), std::string::npos)
        << "no CRC on a poll or a power bit";
    for (const char* poll_command : {"(44)", "(48)", "(B8)"}) {
      const std::size_t at = done.out.find(poll_command);
      if (at == std::string::npos) continue;
      // Only the rest of the command's own line is examined, as other lines may rightly mention a
      // CRC.
      EXPECT_EQ(done.out.substr(at, done.out.find('\n', at) - at).find("CRC"), std::string::npos);
    }
  }
}

}  // namespace
