/*
 * Starts the emulator held for a debugger, learns its port from its stderr, and drives it through
 * gdb scripts or a raw socket. A Debugged owns the running program, and stopping it also checks
 * which processes are left. A BesidePlainRun takes a plain run to its end first, then holds a
 * debugged one to compare with it. A GdbClient reports a failed connection through connected() and
 * does not throw.
 */
#include "tests/image/gdb_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/image/processes.h"

namespace image_test {

namespace {

std::vector<std::string> emu_command(std::vector<std::string> options, const std::string& image) {
  std::vector<std::string> all{emu_program(), "--image", image, "--fast", "--gdb", "0", "--gdb-wait"};
  all.insert(all.end(), options.begin(), options.end());
  return all;
}

}  // namespace

// The comma runs take_in_orphans() before the program starts: a copy orphaned earlier than that
// would pass to another process, and strays() would not see it.
Debugged::Debugged(std::vector<std::string> options, const std::string& image)
    : run_((take_in_orphans(), emu_command(std::move(options), image))), image_(image) {
  EXPECT_TRUE(run_.wait_for_error("waiting for a debugger on 127.0.0.1:", 20)) << run_.error_so_far();
  std::smatch match;
  std::string err = run_.error_so_far();
  if (std::regex_search(err, match, std::regex("127\\.0\\.0\\.1:([0-9]+)"))) port_ = std::stoi(match[1]);
}

Finished Debugged::gdb(const std::string& script, double seconds, const std::string& elf) {
  std::string path = temp_path("gdb-" + std::to_string(port_));
  // The temporary stream is destroyed at the end of this statement, so the script is flushed and
  // closed before gdb opens it.
  std::ofstream(path) << "set pagination off\nset confirm off\nset remotetimeout 30\ntarget remote 127.0.0.1:"
                      << port_ << "\n"
                      << script;
  Finished finished = run_program({kGdb, "-batch", "-nx", "-x", path, elf.empty() ? image_ : elf}, seconds);
  std::remove(path.c_str());
  return finished;
}

Finished Debugged::stop(int signal, double seconds) {
  // A copy just ended is waited for within a few milliseconds: there is a moment with none unwaited.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  bool none = false;
  // Leaves at the first look that finds no zombie, or after 500 ms. It comes before the stop
  // because descendants are found through the pid of the program, which must still be there.
  while (!(none = descendants_of(run_.pid()).zombies == 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(none) << "copies of the program never waited for";
  Finished finished = run_.stop(signal, seconds);
  EXPECT_EQ(strays("tempnode-emu").size(), 0u) << "copies outlived the program";
  return finished;
}

long Debugged::resident_kib() const {
  std::ifstream status("/proc/" + std::to_string(run_.pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

BesidePlainRun::BesidePlainRun(const std::string& name, const std::vector<std::string>& options)
    : plain_vcd_(temp_path(name + "-plain.vcd")), debugged_vcd_(temp_path(name + "-debugged.vcd")) {
  std::vector<std::string> plain{emu_program(), "--image", image_path(), "--fast", "--vcd", plain_vcd_};
  plain.insert(plain.end(), options.begin(), options.end());
  plain_ = run_program(plain);
  EXPECT_EQ(plain_.exit_code, 0) << plain_.err;
  std::vector<std::string> debugged{"--vcd", debugged_vcd_};
  debugged.insert(debugged.end(), options.begin(), options.end());
  debugged_ = std::make_unique<Debugged>(debugged);
}

BesidePlainRun::~BesidePlainRun() {
  std::remove(plain_vcd_.c_str());
  std::remove(debugged_vcd_.c_str());
}

void BesidePlainRun::expect_same_outputs() {
  // No signal is sent, so the debugger must have let the program run on; otherwise it is killed
  // after 30 s and exit_code is -1.
  Finished debugged = debugged_->end();
  EXPECT_EQ(debugged.exit_code, 0) << debugged.err;
  EXPECT_EQ(debugged.out, plain_.out) << "the serial bytes differ";
  EXPECT_TRUE(read_file(debugged_vcd_) == read_file(plain_vcd_)) << "the waveforms differ";
}

GdbClient::GdbClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

GdbClient::~GdbClient() { close(); }

void GdbClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void GdbClient::send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

bool GdbClient::flood(const std::string& bytes, std::size_t total) {
  for (std::size_t sent = 0; sent < total;) {
    pollfd fd{fd_, POLLOUT, 0};
    if (::poll(&fd, 1, 20'000) <= 0) return false;  // nothing taken for 20 s: the server is stuck
    // The socket may have less room than `bytes` needs; without MSG_DONTWAIT the send could block
    // for the rest, past the limit of the poll.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string GdbClient::receive(std::size_t expected, int seconds) {
  std::string got;
  while (got.size() < expected) {
    pollfd fd{fd_, POLLIN, 0};
    // The time limit starts anew after each arrival, and one read takes up to 4096 bytes, so the
    // result can be longer than `expected`.
    if (::poll(&fd, 1, seconds * 1000) <= 0) break;
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

std::string GdbClient::exchange(const std::string& bytes, std::size_t expected) {
  send(bytes);
  return receive(expected);
}

std::string GdbClient::packet(const std::string& bytes) {
  send(bytes);
  std::string got;
  // Complete once two checksum digits follow the '#': in "$OK#9a" it is at 3, so 6 bytes are
  // needed. On a timeout the part received is returned.
  for (std::size_t hash; (hash = got.find('#')) == std::string::npos || got.size() < hash + 3;) {
    std::string more = receive(1, 30);
    if (more.empty()) break;
    got += more;
  }
  return got;
}

}  // namespace image_test
