// An independent look at the image's waveform: sigrok's own 1-Wire and UART decoders read the VCD that
// tempnode-emu records.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/image/support.h"

namespace {

using image_test::run_program;
using image_test::sigrok;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Sigrok, DecodesTheBusTransactionsAndTheSerialLinesOfTheImage) {
  REQUIRE_IMAGE();
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/sigrok-cli")) << "tools/install-deps.sh installs sigrok-cli";
  constexpr unsigned kReadings = 2;
  std::string vcd = image_test::temp_path("sigrok.vcd");
  image_test::Finished run = run_program({image_test::emu_program(), "--lines", std::to_string(kReadings),
                                          "--conversion-scale", "0.01", "--vcd", vcd});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  image_test::Finished bus =
      sigrok(vcd, {"-P", "onewire_link:owr=onewire,onewire_network,ds28ea00", "-A", "ds28ea00"});
  // The start-up reset; the first reading marks the sensor: reset, Match ROM, Read Scratchpad, nine
  // bytes; reset, Match ROM, Write Scratchpad, TH 0x7E, TL 0x80, configuration. Then per reading: reset,
  // Match ROM, Convert T, polls; twice reset, Match ROM, Read Scratchpad, nine bytes; reset.
  EXPECT_EQ(count(bus.out, "Reset/presence: true"), 1 + 2 + 4 * kReadings) << bus.out;
  EXPECT_EQ(count(bus.out, "Reset/presence: false"), 0u);
  EXPECT_EQ(count(bus.out, "ROM: 0xbb000000336d0e22"), 2 + 3 * kReadings)
      << "Match ROM with the sensor's code";
  EXPECT_EQ(count(bus.out, "Function command: 0x44 'Convert temperature'"), kReadings);
  EXPECT_EQ(count(bus.out, "Function command: 0xbe 'Read scratchpad'"), 1 + 2 * kReadings);
  EXPECT_EQ(count(bus.out, "Function command: 0x4e 'Write scratchpad'"), 1u);
  EXPECT_EQ(count(bus.out, "Scratchpad data: 0x58\n"), 2 * kReadings) << "21.5 C is 0x0158";

  image_test::Finished serial = sigrok(vcd, {"-P", "uart:tx=usart3_tx:baudrate=115200", "-B", "uart=tx"});
  EXPECT_EQ(serial.out, run.out);
  EXPECT_EQ(serial.out, "21.500\r\n21.500\r\n");
  std::remove(vcd.c_str());
}

}  // namespace
