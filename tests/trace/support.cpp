/*
 * Starts programs as child processes, gathers what they print and hands it to the tests as text or
 * parsed JSON. A synthetic capture is written to a file, the trace tool runs on that file, and its
 * JSON comes back through stdout. Child output goes to numbered files rather than pipes, so a
 * child that prints a lot cannot block while the parent only polls for its end. These files share
 * one directory per test process, made when a path is first asked for.
 */
#include "tests/trace/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/trace/bus_generator.h"

extern char** environ;

namespace trace_test {

// This test process's directory, removed with all in it when the process ends.
struct TempDirectory {
  // `path` has a default member initializer, so it is set before this body uses it.
  TempDirectory() { std::filesystem::create_directories(path); }
  ~TempDirectory() {
    // Taking the error code keeps `remove_all` from throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  const std::string path =
      (std::filesystem::temp_directory_path() / ("tempnode-trace-test-" + std::to_string(getpid()))).string();
};

std::string temp_path(const std::string& name) {
  static const TempDirectory dir;
  return dir.path + "/" + name;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string board_capture(const std::string& name) { return std::string(TRACE_BOARD_CAPTURES) + "/" + name; }

Finished run(const std::vector<std::string>& command, double seconds, const std::string& stdout_to) {
  static int counter = 0;
  const std::string out = temp_path("run" + std::to_string(++counter) + ".out");
  // Dropping the four characters of ".out" gives both files the same number: run3.out and
  // run3.err.
  const std::string err = out.substr(0, out.size() - 4) + ".err";
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, stdout_to.empty() ? out.c_str() : stdout_to.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  Finished result;
  if (posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&files);
    result.err = "cannot start " + command[0];
    return result;
  }
  posix_spawn_file_actions_destroy(&files);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  // `waitpid` with WNOHANG returns 0 while the child still runs, so this polls every 5 ms. Past
  // the deadline the child is killed and then waited for, so that no zombie stays behind.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child that was killed or ended by a signal keeps the default exit code of -1.
  if (status != -1 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

Finished run_trace(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{TEMPNODE_TRACE_PROGRAM};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run(command);
}

nlohmann::json trace_json(const std::string& capture, std::vector<std::string> arguments, int expected_exit) {
  arguments.insert(arguments.begin(), capture);
  arguments.push_back("--json");
  arguments.push_back("-");
  const Finished done = run_trace(arguments);
  EXPECT_EQ(done.exit_code, expected_exit) << capture << "\n" << done.err;
  try {
    return nlohmann::json::parse(done.out);
  } catch (const nlohmann::json::exception& e) {
    ADD_FAILURE() << capture << ": the JSON does not parse (" << e.what() << ")\n"
                  << done.out.substr(0, 2000);
    return nlohmann::json::object();
  }
}

nlohmann::json judge_vcd(const trace::Capture& capture, const std::string& name,
                         std::vector<std::string> arguments, int expected_exit) {
  // The test can run the tool again on this file through `temp_path(name + ".vcd")`.
  const std::string file = temp_path(name + ".vcd");
  write_vcd(capture, file);
  return trace_json(file, std::move(arguments), expected_exit);
}

}  // namespace trace_test
