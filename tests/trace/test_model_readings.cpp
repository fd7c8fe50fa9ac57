// The sensor model and the trace decoder agree on each family: the model's line, captured as a logic
// analyser would and decoded by tempnode-trace's layers, reads as the family's datasheet says.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "tests/board/scripted_master.h"
#include "trace/network_layer.h"
#include "trace/scratchpad.h"

namespace {

using board::Family;
using board::test::Rig;

// The line as a 1 GHz capture, from the moment this is made until `done` is called.
class LineCapture {
 public:
  explicit LineCapture(Rig& rig) : rig_(rig) {
    rig.network.bus().on_level_change([this](board::Ticks at, bool) {
      if (!done_) edges_.push_back(board::to_ns(at));
    });
  }

  trace::Capture done() {
    done_ = true;
    trace::Capture capture;
    capture.format = "VCD";
    capture.samplerate_hz = 1'000'000'000;
    capture.samples = board::to_ns(rig_.master.now()) + 1;
    capture.channels.push_back({.name = "onewire", .initial = true, .edges = edges_});
    return capture;
  }

 private:
  Rig& rig_;
  std::vector<std::uint64_t> edges_;
  bool done_ = false;
};

// The last Read Scratchpad of the capture, decoded.
std::optional<trace::Transaction> last_scratchpad_read(const trace::Capture& capture) {
  const trace::NetworkLayer network = trace::decode_network(trace::decode_link(capture, capture.channels[0]));
  const auto& all = network.transactions;
  const auto found = std::find_if(all.rbegin(), all.rend(), [](const trace::Transaction& t) {
    return t.is(board::Command::ReadScratchpad);
  });
  if (found == all.rend()) return std::nullopt;
  return *found;
}

// What the probe prints for the sensor's reading as the trace tool decodes it off the line: Match ROM
// with the sensor's code (so that the decoder knows its family), then Read Scratchpad.
std::string decoded_reading(Rig& rig, bool convert) {
  const board::RomCode rom = rig.network.sensor(0).setup().rom;
  LineCapture line(rig);
  if (convert) board::test::convert(rig.master, &rom);
  board::test::read_scratchpad(rig.master, &rom);
  const std::optional<trace::Transaction> read = last_scratchpad_read(line.done());
  if (!read || read->rom != rom || !read->sixteenths) return "no reading decoded";
  if (!read->reading_valid) return "a reading that fails the checks";
  return trace::probe_text(*read->sixteenths);
}

TEST(ModelReadings, EachFamilyReadsEightyFiveDegreesAtPowerUp) {
  for (const board::FamilyFacts& row : board::families()) {
    Rig rig(board::test::one_sensor(row.family));
    EXPECT_EQ(decoded_reading(rig, false), "85.000") << row.name;
  }
}

TEST(ModelReadings, EachFamilyReadsItsConversionsInItsOwnFormat) {
  struct Case {
    const char* product;
    std::optional<std::uint8_t> config;  // written before the conversion; nothing: as shipped
    double celsius;
    const char* text;
  };
  const Case cases[] = {
      {"DS18B20", std::nullopt, 25.0625, "25.063"},
      {"DS18B20", std::nullopt, -10.125, "-10.125"},
      {"DS18B20", std::nullopt, 125, "125.000"},
      {"DS18B20", std::nullopt, -55, "-55.000"},
      // Below 12 bits the low bits are undefined: the decoder drops them.
      {"DS18B20", 0x1F, 25.4375, "25.000"},
      {"DS18B20", 0x3F, 25.4375, "25.250"},
      {"DS18B20", 0x5F, 25.4375, "25.375"},
      {"DS18B20", 0x7F, 25.4375, "25.438"},
      {"DS1822", std::nullopt, 21.5, "21.500"},
      {"DS1822", std::nullopt, -0.0625, "-0.063"},
      {"DS1822", 0x3F, 25.4375, "25.250"},
      // Half degrees (the nearest, halves up); the MSB only repeats the sign.
      {"DS18S20", std::nullopt, 25.0625, "25.000"},
      {"DS18S20", std::nullopt, 25.25, "25.500"},
      {"DS18S20", std::nullopt, -10.125, "-10.000"},
      {"DS18S20", std::nullopt, -0.5, "-0.500"},
      {"DS18S20", std::nullopt, 125, "125.000"},
      {"DS18S20", std::nullopt, -55, "-55.000"},
  };
  for (const board::FamilyFacts& row : board::families())
    EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases),
                            [&](const Case& c) { return board::parse_family(c.product) == row.family; }))
        << row.name << " has no case here";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.product) + " at " + std::to_string(c.celsius));
    board::Scenario scenario = board::test::one_sensor(board::parse_family(c.product), c.celsius);
    scenario.conversion_scale = 0.01;
    Rig rig(scenario);
    if (c.config) board::test::write_scratchpad(rig.master, {0x4B, 0x46, *c.config});
    EXPECT_EQ(decoded_reading(rig, true), c.text);
  }
}

}  // namespace
