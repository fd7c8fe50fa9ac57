// The one rule for the programs' outputs (the waveform, the serial log, the JUnit report): a regular
// file or a character device (/dev/null), opened without blocking, never a FIFO or a socket, which would
// stall the run or lose what it writes. A file that cannot be opened or written is named with the
// reason; the run then ends with exit code 1.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace apps {

class OutputFile {
 public:
  // Creates or truncates `path` for `option` ("--vcd"); OutputError when it cannot be.
  OutputFile(std::string option, std::string path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::ostream& stream() { return stream_; }
  // Writes out what is buffered; false once any write has failed.
  bool flush();
  bool failed() const;
  // "--vcd: \"PATH\": cannot be written (No space left on device)"
  std::string failure() const;

 private:
  class Buffer;
  std::string option_;
  std::string path_;
  std::unique_ptr<Buffer> buffer_;
  std::ostream stream_;
};

// What the run's outputs refuse: the message names the option, the path and why.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "cannot be written (REASON)" for an errno value.
std::string unwritable(int error);

}  // namespace apps
