#include "common/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "common/text.h"

namespace common {

// A stream buffer on a file descriptor that keeps the first write error's errno.
class OutputFile::Buffer : public std::streambuf {
 public:
  Buffer(int fd, bool owned) : fd_(fd), owned_(owned) { setp(bytes_.data(), bytes_.data() + bytes_.size()); }
  ~Buffer() override {
    drain();
    if (owned_) close(fd_);
  }
  int error() const { return error_; }
  void fail(int error) {
    if (error_ == 0) error_ = error;
  }
  bool drain() {
    for (const char* next = pbase(); next < pptr() && error_ == 0;) {
      const ssize_t written = ::write(fd_, next, static_cast<std::size_t>(pptr() - next));
      if (written > 0) {
        next += written;
      } else if (written < 0 && errno != EINTR) {
        error_ = errno;
      }
    }
    setp(bytes_.data(), bytes_.data() + bytes_.size());  // what failed is dropped, not retried
    return error_ == 0;
  }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) sputc(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }
  // A regular file can seek (an archive's writer patches the headers it has written); what seeking
  // fails with is kept as a write error is.
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    if (!drain()) return pos_type(off_type(-1));
    const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(fd_, offset, whence);
    if (at < 0) error_ = errno;
    return at < 0 ? pos_type(off_type(-1)) : pos_type(at);
  }
  pos_type seekpos(pos_type at, std::ios_base::openmode which) override {
    return seekoff(off_type(at), std::ios_base::beg, which);
  }

 private:
  int fd_;
  bool owned_;
  int error_ = 0;
  std::array<char, 1 << 16> bytes_{};
};

namespace {

int opened(const std::string& option, const std::string& path) {
  try {
    return open_for_writing(path);
  } catch (const InputError& e) {
    throw OutputError(option + ": " + e.what());
  }
}

}  // namespace

OutputFile::OutputFile(std::string option, std::string path, std::unique_ptr<Buffer> buffer)
    : option_(std::move(option)),
      path_(std::move(path)),
      buffer_(std::move(buffer)),
      stream_(buffer_.get()) {}

OutputFile::OutputFile(std::string option, std::string path)
    : OutputFile(option, path, std::make_unique<Buffer>(opened(option, path), true)) {}

std::unique_ptr<OutputFile> OutputFile::standard_output(std::string option) {
  return std::unique_ptr<OutputFile>(
      new OutputFile(std::move(option), "", std::make_unique<Buffer>(STDOUT_FILENO, false)));
}

std::unique_ptr<OutputFile> OutputFile::replacing(std::string option, std::string path) {
  struct stat info {};
  // Devices, FIFOs, links and directories go through the one rule under their own name, and so does a
  // file the user may not write: a rename would replace it all the same.
  const bool in_place =
      lstat(path.c_str(), &info) == 0 && (!S_ISREG(info.st_mode) || access(path.c_str(), W_OK) != 0);
  if (in_place) return std::make_unique<OutputFile>(std::move(option), std::move(path));
  std::string part = path + ".part";
  int fd = -1;
  try {
    fd = open_for_writing(part);
  } catch (const InputError& e) {
    // Named as the user named it: "--html: \"x.html\": cannot be written (...)".
    const std::string why = std::string(e.what()).substr(quoted_path(part).size());
    throw OutputError(option + ": " + quoted_path(path) + why);
  }
  auto file = std::unique_ptr<OutputFile>(
      new OutputFile(option, std::move(path), std::make_unique<Buffer>(fd, true)));
  file->part_ = std::move(part);
  return file;
}

OutputFile::~OutputFile() {
  if (part_.empty()) return;
  buffer_.reset();
  unlink(part_.c_str());
}

bool OutputFile::complete() {
  if (!flush()) return false;
  if (part_.empty()) return true;
  if (std::rename(part_.c_str(), path_.c_str()) != 0) {
    buffer_->fail(errno);
    return false;
  }
  part_.clear();
  return true;
}

bool OutputFile::flush() {
  stream_.flush();
  return buffer_->drain();
}

bool OutputFile::failed() const { return buffer_->error() != 0; }

std::string OutputFile::failure() const {
  const std::string file = path_.empty() ? "stdout" : quoted_path(path_);
  return option_ + ": " + file + ": " + unwritable(buffer_->error());
}

}  // namespace common
