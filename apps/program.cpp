#include "apps/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "apps/exit_codes.h"
#include "apps/session.h"
#include "common/files.h"
#include "common/text.h"

namespace apps {

namespace {

// A closed standard stream would be taken by the next file opened (the serial output would go into the
// waveform): each closed one gets /dev/null. False when stdout was closed.
bool standard_streams_open() {
  bool stdout_open = true;
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) stdout_open = false;
    open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);  // the lowest free descriptor: fd
  }
  return stdout_open;
}

}  // namespace

void say(const Program& program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program.name.c_str(), common::printable(message).c_str());
}

int run_program(const Program& program, int argc, char** argv,
                const std::function<board::RunOutcome(Session&)>& run) {
  auto complain = [&](const std::string& message, int code) {
    say(program, message);
    return code;
  };
  if (!standard_streams_open())
    return complain("stdout is closed: the serial output would be lost", kExitRuntimeError);
  RunOptions options;
  try {
    options =
        parse_run_options(program, std::vector<std::string>(argv + 1, argv + argc), isatty(STDOUT_FILENO));
  } catch (const UsageError& e) {
    return complain(e.what(), kExitUsage);
  }
  if (options.help) {
    if (std::fputs(usage(program).c_str(), stdout) < 0 || std::fflush(stdout) != 0)
      return complain("stdout: " + common::unwritable(errno), kExitRuntimeError);
    return kExitDone;
  }
  if (options.announce) say(program, what_runs(program, options));
  try {
    Session session(program, options);
    return session.finish(run(session));
  } catch (const UsageError& e) {
    return complain(e.what(), kExitUsage);
  } catch (const std::exception& e) {
    return complain(e.what(), kExitRuntimeError);
  }
}

}  // namespace apps
