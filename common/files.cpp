#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace common {

std::string read_bounded(const std::string& path, std::size_t limit) {
  auto fail = [&](const std::string& why) { return InputError(quoted_path(path) + ": " + why); };
  // Non-blocking, so that a FIFO without a writer or a device that waits for a line opens at once, and
  // is then refused unread.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw fail(std::string("cannot be opened (") + std::strerror(errno) + ")");
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    throw fail("is not a regular file");
  }
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    close(fd);
    throw fail("is larger than " + std::to_string(limit) + " bytes");
  }
  std::string contents;
  char chunk[65536];
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) != 0;) {
    if (got < 0 || contents.size() + static_cast<std::size_t>(got) > limit) {
      close(fd);
      throw fail(got < 0 ? std::string("cannot be read (") + std::strerror(errno) + ")"
                         : "is larger than " + std::to_string(limit) + " bytes");
    }
    contents.append(chunk, static_cast<std::size_t>(got));
  }
  close(fd);
  return contents;
}

int open_for_writing(const std::string& path) {
  auto refuse = [&](const std::string& why) { return InputError(quoted_path(path) + ": " + why); };
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENXIO) throw refuse("is a FIFO that nobody reads, not a regular file or a device");
  if (fd < 0) throw refuse(unwritable(errno));
  struct stat info {};
  if (fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISCHR(info.st_mode))) {
    close(fd);
    throw refuse("is not a regular file or a device");
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string unwritable(int error) { return std::string("cannot be written (") + std::strerror(error) + ")"; }

void open_output(std::ofstream& file, const std::string& path) {
  close(open_for_writing(path));
  file.open(path, std::ios::binary | std::ios::trunc);
  if (!file) throw InputError(quoted_path(path) + ": " + unwritable(errno));
}

}  // namespace common
