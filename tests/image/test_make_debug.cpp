// make debug's script (tools/debug.sh) on a terminal of its own, typed at as a user types: Ctrl-C
// interrupts the core and nothing else, and however gdb is left the emulator ends, its port free for
// the next make debug.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/image/gdb_client.h"
#include "tests/image/processes.h"

extern char** environ;

namespace {

using image_test::contains;

// A port no one listens on now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool port_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// A program on a new pseudo-terminal, in a session of its own with it as its controlling terminal.
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string>& command) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master_);
    ::unlockpt(master_);
    const std::string slave = ::ptsname(master_);
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(master_);  // the terminal hangs up when the test closes its end
      ::setsid();
      const int fd = ::open(slave.c_str(), O_RDWR);  // the session's controlling terminal
      ::ioctl(fd, TIOCSCTTY, 0);
      for (int to : {0, 1, 2}) ::dup2(fd, to);
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    image_test::started(pid_);
  }
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    hang_up();
  }
  void type(const std::string& keys) {
    [[maybe_unused]] ssize_t n = ::write(master_, keys.data(), keys.size());
  }
  // Until the screen has shown `text` (since the last wait that found its text), some seconds at most.
  bool wait_for(const std::string& text, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (screen_.find(text, seen_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !read_some()) return false;
    }
    seen_ = screen_.find(text, seen_) + text.size();
    return true;
  }
  // Its exit code (128 + the signal that ended it), after reading what is left; -1 after `seconds`.
  int exit_code(int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      read_some();
    }
    image_test::waited_for(pid_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void hang_up() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  int pid() const { return pid_; }
  const std::string& screen() const { return screen_; }

 private:
  bool read_some() {
    if (master_ < 0) return false;
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, 50) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) screen_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  int master_ = -1;
  int pid_ = -1;
  std::string screen_;
  std::size_t seen_ = 0;
};

enum class Leave { Quit, EndOfInput, GdbKilled, TerminalClosed, ScriptTerminated, ScriptKilled };

TEST(MakeDebug, CtrlCInterruptsTheCoreOnlyAndLeavingGdbAnyWayEndsTheEmulator) {
  REQUIRE_IMAGE();
  REQUIRE_GDB();
  struct Case {
    const char* what;
    Leave leave;
    int exit_code;  // the script's
  };
  const Case cases[] = {
      {"quit", Leave::Quit, 0},
      {"end of input (Ctrl-D)", Leave::EndOfInput, 0},
      {"gdb killed", Leave::GdbKilled, 128 + SIGKILL},
      {"the terminal closed", Leave::TerminalClosed, 129},
      {"the script terminated (as make passes SIGTERM on), then gdb quit", Leave::ScriptTerminated, 143},
      {"the script killed outright", Leave::ScriptKilled, 128 + SIGKILL},
  };
  image_test::take_in_orphans();
  ::setenv("GDB_FLAGS", "-nx", 1);
  const std::string folder = image_test::temp_path("debug");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int port = free_port();
    Terminal terminal({std::string(TEMPNODE_SOURCE_DIR) + "/tools/debug.sh", image_test::emu_program(),
                       image_test::image_path(), std::to_string(port), folder, "--fast", "--duration",
                       "600"});
    ASSERT_TRUE(terminal.wait_for("(gdb) ")) << terminal.screen();
    terminal.type("continue\n");
    ASSERT_TRUE(terminal.wait_for("Continuing.")) << terminal.screen();
    terminal.type("\x03");
    ASSERT_TRUE(terminal.wait_for("received signal SIGINT")) << terminal.screen();
    terminal.type("info registers pc\n");
    ASSERT_TRUE(terminal.wait_for("pc  ")) << "the session goes on" << terminal.screen();
    // Keys typed before the prompt may meet the terminal in the inferior's mode, where a Ctrl-D is lost.
    ASSERT_TRUE(terminal.wait_for("(gdb) ")) << terminal.screen();
    EXPECT_FALSE(port_free(port)) << "the emulator still serves";
    switch (c.leave) {
      case Leave::Quit: terminal.type("quit\ny\n"); break;
      case Leave::EndOfInput:  // and again for the question whether to quit
        terminal.type("\x04");
        ASSERT_TRUE(terminal.wait_for("(y or n)")) << terminal.screen();
        terminal.type("\x04");
        break;
      case Leave::GdbKilled: {
        const int gdb = image_test::descendant_named(terminal.pid(), "gdb-multiarch");
        ASSERT_GT(gdb, 0);
        ::kill(gdb, SIGKILL);
        break;
      }
      case Leave::TerminalClosed: terminal.hang_up(); break;
      case Leave::ScriptTerminated:  // the script ends the emulator as gdb ends
        ::kill(terminal.pid(), SIGTERM);
        terminal.type("quit\ny\n");
        break;
      case Leave::ScriptKilled:  // no trap runs: the emulator is told as its parent goes
        ::kill(terminal.pid(), SIGKILL);
        break;
    }
    EXPECT_EQ(terminal.exit_code(), c.exit_code) << terminal.screen();
    if (c.leave == Leave::ScriptKilled) {  // the emulator ends after the script, and so may gdb
      EXPECT_TRUE(image_test::eventually([&] { return image_test::strays("tempnode-emu").empty(); }, 20));
      terminal.hang_up();
      EXPECT_TRUE(image_test::eventually([&] { return image_test::strays("gdb-multiarch").empty(); }, 20));
    }
    EXPECT_TRUE(port_free(port)) << "the port is left taken";
    EXPECT_TRUE(image_test::strays("tempnode-emu").empty()) << "the emulator outlived the script";
    EXPECT_TRUE(image_test::strays("gdb-multiarch").empty());
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
