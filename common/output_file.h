// An output of a program (the waveform, the serial log, the reports, standard output) opened by the one
// rule of open_for_writing and written through a buffer that keeps the first write error: a file that
// cannot be opened or written is named with the reason; the program then ends with exit code 1. A page
// (a report, a diagram) is written as PATH.part and renamed once complete, so that PATH never holds an
// empty or half page; a device is written in place. The stream can seek where the file can (a session
// file's archive patches its members' headers); a seek that fails counts as a write that failed.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "common/files.h"

namespace common {

class OutputFile {
 public:
  // Creates or truncates `path` for `option` ("--vcd"); OutputError when it cannot be.
  OutputFile(std::string option, std::string path);
  // The program's standard output, kept open when this ends; `option` names it ("--json -").
  static std::unique_ptr<OutputFile> standard_output(std::string option);
  // `path` as PATH.part until complete() renames it; a PATH.part never completed is removed on destruction.
  static std::unique_ptr<OutputFile> replacing(std::string option, std::string path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::ostream& stream() { return stream_; }
  // Writes out what is buffered; false once any write has failed.
  bool flush();
  // Writes out what is buffered and gives the page its name; false (the name untouched) on any failure.
  bool complete();
  bool failed() const;
  // "--vcd: \"PATH\": cannot be written (No space left on device)", "--json -: stdout: cannot be ..."
  std::string failure() const;

 private:
  class Buffer;
  OutputFile(std::string option, std::string path, std::unique_ptr<Buffer> buffer);
  std::string option_;
  std::string path_;
  std::string part_;  // the name written until complete(); empty: written in place
  std::unique_ptr<Buffer> buffer_;
  std::ostream stream_;
};

}  // namespace common
