// The programs' one error for a bad option, value or input file named on the command line: exit code 2
// and one line.
#pragma once

#include <stdexcept>

namespace common {

// what() is the one-line message (it names the option, or the file, line and column).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace common
