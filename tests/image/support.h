// Running the firmware image in tests: in process on the emulated core, or as tempnode-emu.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/run_analysis.h"
#include "board/board.h"
#include "emu/core.h"
#include "emu/elf_image.h"

namespace image_test {

// The image the build made (make firmware); the tests skip only when it is missing.
const std::string& image_path();
#define REQUIRE_IMAGE()            \
  if (!image_test::image_exists()) \
  GTEST_SKIP() << "no firmware image at " << image_test::image_path() << " (make firmware builds it)"
bool image_exists();

inline constexpr const char* kRomCode = "220E6D33000000BB";  // the sensor the firmware reads

// A DS1822 with the firmware's ROM code; conversions shortened so that a reading takes some 50 ms.
board::SensorSpec ds1822(double celsius = 21.5);
board::Scenario with_sensors(std::vector<board::SensorSpec> sensors);

// With TEMPNODE_COVERAGE_DIR set (make coverage), the run leaves its coverage there.
struct ImageRun {
  explicit ImageRun(const board::Scenario& scenario, emu::CoreOptions options = {});
  ~ImageRun();
  emu::RunResult run_for(board::Ticks duration);
  // Runs until `count` more lines have come out on USART3 or `limit` has passed.
  emu::RunResult run_lines(unsigned count, board::Ticks limit);
  // The USART3 output cut into lines; a line not ended by CR LF fails the test.
  std::vector<std::string> lines() const;

  board::Board board;
  emu::ElfImage image;
  std::unique_ptr<analysis::RunAnalysis> coverage;
  emu::Core core;
};

struct Finished {
  int exit_code = -1;  // -1: did not exit by itself within the time given (it was killed)
  std::string out;
  std::string err;
};

// Runs a program with its stdout and stderr captured; `seconds` bounds it.
Finished run_program(const std::vector<std::string>& command, double seconds = 60);

// A program running in the background, its output going to files.
class Running {
 public:
  explicit Running(const std::vector<std::string>& command);
  ~Running();
  // Waits until stdout holds `text` or `seconds` pass; true when it does.
  bool wait_for_output(const std::string& text, double seconds);
  bool wait_for_error(const std::string& text, double seconds);  // the same on stderr
  std::string error_so_far() const;
  Finished stop(int signal, double seconds = 20);  // sends `signal`, waits for the exit
  int pid() const { return pid_; }

 private:
  bool wait_for(const std::string& file, const std::string& text, double seconds);
  int pid_ = -1;
  std::string out_, err_;
};

// sigrok-cli on a VCD file, with the decoder arguments given; checks that it ran and found its channels.
Finished sigrok(const std::string& vcd, const std::vector<std::string>& decoding);

std::string emu_program();                     // tempnode-emu of this build
std::string fixture(const std::string& name);  // the probe fixture images
std::string temp_path(const std::string& name);
std::string read_file(const std::string& path);

}  // namespace image_test
