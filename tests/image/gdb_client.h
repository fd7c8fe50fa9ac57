// tempnode-emu --gdb from the tests: the program waiting for a debugger, gdb-multiarch in batch mode on
// it, and a raw client of the protocol for what gdb would never send.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/image/support.h"

namespace image_test {

inline constexpr const char* kGdb = "/usr/bin/gdb-multiarch";
inline constexpr const char* kSensorAt23 = "--sensor=ds1822:220E6D33000000BB@23.25";

#define REQUIRE_GDB()                      \
  if (access(image_test::kGdb, X_OK) != 0) \
  GTEST_SKIP() << image_test::kGdb << " is missing (tools/install-deps.sh installs it)"

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// tempnode-emu --gdb 0 --gdb-wait with the options given, and its port. Ending it checks what it
// leaves: while it ran, no copy of it ended without being waited for; once it has ended, none is left.
class Debugged {
 public:
  explicit Debugged(std::vector<std::string> options, const std::string& image = image_path());
  // gdb-multiarch -batch on `elf` (the image run, by default), attached, running `script`.
  Finished gdb(const std::string& script, double seconds = 60, const std::string& elf = "");
  Finished end(double seconds = 30) { return stop(0, seconds); }
  Finished stop(int signal, double seconds);
  bool wait_for_error(const std::string& text, double seconds) { return run_.wait_for_error(text, seconds); }
  std::string error_so_far() const { return run_.error_so_far(); }
  int port() const { return port_; }
  long resident_kib() const;  // the program's resident memory now
  int pid() const { return run_.pid(); }

 private:
  Running run_;
  std::string image_;
  int port_ = 0;
};

// A debugged run beside an undebugged one with the same options, each with a waveform file: what the
// debugged one gives must be what the plain one gave.
class BesidePlainRun {
 public:
  BesidePlainRun(const std::string& name, const std::vector<std::string>& options);
  ~BesidePlainRun();
  Debugged& debugged() { return *debugged_; }
  const Finished& plain() const { return plain_; }
  // Ends the debugged run: exit 0, the plain run's serial bytes and waveform.
  void expect_same_outputs();

 private:
  std::string plain_vcd_, debugged_vcd_;
  Finished plain_;
  std::unique_ptr<Debugged> debugged_;
};

// A client of the protocol on a plain socket.
class GdbClient {
 public:
  explicit GdbClient(int port);
  ~GdbClient();
  GdbClient(const GdbClient&) = delete;
  GdbClient& operator=(const GdbClient&) = delete;
  bool connected() const { return connected_; }
  void send(const std::string& bytes);
  // `bytes` again and again, never reading, until `total` bytes have gone or the server lets the
  // client go (false then).
  bool flood(const std::string& bytes, std::size_t total);
  // What arrives until `expected` bytes have, the peer closes, or `seconds` pass with nothing.
  std::string receive(std::size_t expected, int seconds = 2);
  std::string exchange(const std::string& bytes, std::size_t expected);
  // Sends `bytes` and takes one whole packet back, "$...#cs" (in no-acknowledgement mode), waiting up
  // to 30 s for it (a run to its end on a loaded machine).
  std::string packet(const std::string& bytes);
  void close();

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace image_test
