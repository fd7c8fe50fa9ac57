// Files from outside and the programs' outputs: reading with a bound, and opening an output by one rule.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace common {

// The contents of a regular file of at most `limit` bytes; InputError "\"PATH\": why" otherwise (not a
// regular file, larger, unreadable), before more than `limit` bytes are read.
std::string read_bounded(const std::string& path, std::size_t limit);

// The one rule for the programs' outputs: `path` created or truncated, a regular file or a character
// device (/dev/null), opened without blocking so that a FIFO without a reader fails at once, and never a
// FIFO or a socket, which would stall the run or lose what it writes. InputError "\"PATH\": why"
// otherwise. open_for_writing returns the descriptor (blocking again).
int open_for_writing(const std::string& path);
// An output of a run that cannot be opened or written: what() names the option, the path and why; the run
// ends with exit code 1.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether two paths name one file, also before either exists: the same file where both exist, else the
// same name in the same directory once the links of the name are followed (a link to a file still to
// be written is that file). A device (/dev/null) may take any number of outputs.
bool same_file(const std::string& a, const std::string& b);
std::string unwritable(int error);  // "cannot be written (REASON)" for an errno value

}  // namespace common
