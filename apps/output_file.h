// An output of a run (the waveform, the serial log, the reports) opened by the one rule of
// common::open_for_writing and written through a buffer that keeps the first write error: a file that
// cannot be opened or written is named with the reason; the run then ends with exit code 1.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "common/files.h"
#include "common/text.h"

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

using OutputError = common::OutputError;

}  // namespace apps
