/*
 * Runs the firmware image in two ways: in process, where ImageRun ties a board, the image and a
 * core together, and as a child program, where Running owns the pid and two capture files. A child
 * is started by spawn(), watched by rereading its files, and collected once by stop(), which tells
 * processes.cpp that the pid is no longer live. run_program() is that whole path in one call, and
 * sigrok() builds on it.
 */
#include "tests/image/support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tests/image/processes.h"

extern char** environ;

namespace image_test {

namespace {

pid_t spawn(const std::vector<std::string>& command, const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so command[0] must be a path. The argv pointers borrow from
  // `command`, which outlives the call.
  int error = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (error != 0) ADD_FAILURE() << "cannot start " << command[0];
  return error == 0 ? pid : -1;
}

// The exit code, or -1 when the program had to be killed after `seconds`.
int wait_for_exit(pid_t pid, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // SIGKILL cannot be caught, so the blocking wait that follows ends, and it collects the
      // child so that no zombie stays.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A death by signal gives -1 as well, the same as running out of time.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The counter keeps files apart within one process: the first Running gets "0-out" and "1-err",
// the next "2-out" and "3-err".
std::string unique(const std::string& name) {
  static int counter = 0;
  return temp_path(std::to_string(counter++) + "-" + name);
}

}  // namespace

const std::string& image_path() {
  static const std::string path = TEMPNODE_IMAGE;
  return path;
}

bool image_exists() { return std::filesystem::exists(image_path()); }

board::SensorSpec ds1822(double celsius) {
  board::SensorSpec sensor;
  sensor.family = board::Family::DS1822;
  sensor.rom = board::parse_rom_code(kRomCode);
  sensor.temperature = {{0, celsius}};
  return sensor;
}

board::Scenario with_sensors(std::vector<board::SensorSpec> sensors) {
  board::Scenario scenario;
  scenario.sensors = std::move(sensors);
  scenario.conversion_scale = 0.01;
  return scenario;
}

namespace {

std::unique_ptr<analysis::RunAnalysis> coverage_of(const emu::ElfImage& image) {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  return analysis::coverage_from_environment(
      image_path(), image, test != nullptr ? std::string(test->test_suite_name()) + "_" + test->name() : "");
}

emu::CoreOptions observed(emu::CoreOptions options, analysis::RunAnalysis* coverage) {
  // An observer the caller has set wins, and the run then does not feed the coverage.
  if (coverage != nullptr && options.observer == nullptr) options.observer = coverage->observer();
  return options;
}

}  // namespace

// Members are built in the order the struct declares them, and each step needs the earlier ones:
// coverage reads the image, and the core takes the observer from coverage. Reordering the
// declarations would break this.
ImageRun::ImageRun(const board::Scenario& scenario, emu::CoreOptions options)
    : board(scenario),
      image(emu::ElfImage::load(image_path())),
      coverage(coverage_of(image)),
      core(board, image, observed(std::move(options), coverage.get())) {}

ImageRun::~ImageRun() {
  // The members are still alive in the destructor's body, so the final cycle and line counts can
  // be read here.
  if (coverage) coverage->finish(core.stats().cycles, board.serial_lines(3));
}

emu::RunResult ImageRun::run_for(board::Ticks duration) {
  // stop_at() is given a point in board time, not a length, so a second run goes on from where the
  // first stopped.
  board.stop_at(board.now() + duration);
  return core.run();
}

emu::RunResult ImageRun::run_lines(unsigned count, board::Ticks limit) {
  // The count is a total since the start: with 5 lines already out and `count` 2, the stop is set
  // at 7. The time limit is set as well by run_for().
  board.stop_after_lines(board.serial_lines(3) + count);
  return run_for(limit);
}

std::vector<std::string> ImageRun::lines() const {
  std::vector<std::string> lines;
  const std::string_view out = board.serial_output(3);
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = out.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "output ends without CR LF: \"" << out.substr(start) << "\"";
      break;
    }
    lines.emplace_back(out.substr(start, end - start));
    // Steps over CR LF: in "a\r\nb\r\n" the lines start at 0 and 3, and the loop ends at 6. An
    // empty line is kept as an empty string.
    start = end + 2;
  }
  return lines;
}

Finished run_program(const std::vector<std::string>& command, double seconds) {
  Running running(command);
  Finished finished = running.stop(0, seconds);
  return finished;
}

Running::Running(const std::vector<std::string>& command) : out_(unique("out")), err_(unique("err")) {
  pid_ = spawn(command, out_, err_);
  // After a failed start pid_ is -1, so nothing is registered, and stop() returns exit_code -1
  // with whatever the files hold.
  if (pid_ > 0) started(pid_);
}

Running::~Running() {
  // A test that leaves early still ends its program here, before the files it writes to are
  // removed.
  if (pid_ > 0) stop(SIGKILL, 5);
  std::remove(out_.c_str());
  std::remove(err_.c_str());
}

bool Running::wait_for_output(const std::string& text, double seconds) {
  return wait_for(out_, text, seconds);
}

bool Running::wait_for_error(const std::string& text, double seconds) {
  return wait_for(err_, text, seconds);
}

std::string Running::error_so_far() const { return read_file(err_); }

bool Running::wait_for(const std::string& file, const std::string& text, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (read_file(file).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

Finished Running::stop(int signal, double seconds) {
  Finished finished;
  if (pid_ > 0) {
    // Signal 0 means just wait for the program to end by itself.
    if (signal != 0) kill(pid_, signal);
    finished.exit_code = wait_for_exit(pid_, seconds);
    waited_for(pid_);
    // Once collected, the pid may be given to another process; clearing it keeps a second stop()
    // or the destructor from signalling that one.
    pid_ = -1;
  }
  finished.out = read_file(out_);
  finished.err = read_file(err_);
  return finished;
}

Finished sigrok(const std::string& vcd, const std::vector<std::string>& decoding) {
  std::vector<std::string> command{"/usr/bin/sigrok-cli", "-i", vcd, "-I", "vcd"};
  command.insert(command.end(), decoding.begin(), decoding.end());
  Finished decoded = run_program(command);
  EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
  // sigrok exits 0 when a channel name is wrong, and says so only here.
  EXPECT_EQ(decoded.err.find("No channel with name"), std::string::npos) << decoded.err;
  return decoded;
}

std::string emu_program() { return TEMPNODE_EMU_PROGRAM; }
std::string fixture(const std::string& name) {
  return std::string(TEMPNODE_FIXTURES) + "/probe_" + name + ".elf";
}
// Named after the process as well: test programs running side by side never share a file.
std::string temp_path(const std::string& name) {
  return testing::TempDir() + "tempnode-" + std::to_string(getpid()) + "-" + name;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty, so wait_for() goes on polling until the child has
  // created it.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace image_test
