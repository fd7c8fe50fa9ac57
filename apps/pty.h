// A pseudo-terminal that carries the board's serial port. Writes never block: what a slow or absent
// client does not take is kept up to a bound, and beyond it dropped and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>

namespace apps {

class PseudoTerminal {
 public:
  static constexpr std::size_t kBacklogLimit = 64 * 1024;

  // The link cannot be made: what() names the path and why.
  class LinkError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // Opens a new pseudo-terminal in raw mode; with a non-empty `link`, also a symbolic link to it
  // (replacing an existing link, never another kind of file). std::runtime_error when that fails.
  explicit PseudoTerminal(const std::string& link = {});
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& path() const { return path_; }
  void write(std::uint8_t byte);
  void flush();  // hands on what the client will take now
  // Bytes the client sent, up to `limit` (the rest waits in the kernel for the next call).
  std::string read_available(std::size_t limit);
  std::uint64_t dropped() const { return dropped_; }

 private:
  int master_ = -1;
  std::string path_;
  std::string link_;
  std::deque<std::uint8_t> backlog_;
  std::uint64_t dropped_ = 0;
};

}  // namespace apps
