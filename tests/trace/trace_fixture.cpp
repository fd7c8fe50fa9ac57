// Test fixture maker: `trace_fixture resample IN OUT.sr RATE` samples a capture at RATE Hz into a
// sigrok session file (sigrok-cli's VCD input only divides the VCD's rate by whole numbers).
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/trace/bus_generator.h"

int main(int argc, char** argv) {
  if (argc != 5 || std::string(argv[1]) != "resample") {
    std::cerr << "usage: trace_fixture resample IN OUT.sr RATE\n";
    return 2;
  }
  try {
    trace_test::write_sr(trace::read_capture(argv[2]), std::strtoull(argv[4], nullptr, 10), argv[3]);
  } catch (const std::exception& e) {
    std::cerr << "trace_fixture: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
