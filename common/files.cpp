#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>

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

namespace {

// `path` with the links of its last part followed, as far as they lead (a link to a file that does
// not exist yet leads to that file's name).
std::string followed(std::string path) {
  constexpr int kMostLinks = 40;  // as the kernel's limit on a chain of links
  for (int hop = 0; hop < kMostLinks; ++hop) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
    std::string target(PATH_MAX, '\0');
    const ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length <= 0) break;
    target.resize(static_cast<std::size_t>(length));
    const std::filesystem::path from(path);
    path = target.front() == '/' ? target : (from.parent_path() / target).string();
  }
  return path;
}

struct Identity {
  dev_t device;
  ino_t inode;
  std::string name;  // empty: the file itself exists
  bool character_device = false;
};

// The file's own identity, or its directory's and its name; nothing when neither exists.
std::optional<Identity> identity(const std::string& path) {
  const std::string target = followed(path);
  struct stat info {};
  if (stat(target.c_str(), &info) == 0) return Identity{info.st_dev, info.st_ino, "", S_ISCHR(info.st_mode)};
  const std::filesystem::path name(target);
  const std::filesystem::path directory = name.has_parent_path() ? name.parent_path() : ".";
  if (stat(directory.c_str(), &info) != 0) return std::nullopt;
  return Identity{info.st_dev, info.st_ino, name.filename().string()};
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  const std::optional<Identity> one = identity(a), other = identity(b);
  if (!one || !other) {  // a directory that does not exist: the paths as written, made absolute
    std::error_code ignored;
    return std::filesystem::absolute(a, ignored).lexically_normal() ==
           std::filesystem::absolute(b, ignored).lexically_normal();
  }
  return one->device == other->device && one->inode == other->inode && one->name == other->name &&
         !one->character_device;
}

}  // namespace common
