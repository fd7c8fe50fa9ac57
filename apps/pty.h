// A pseudo-terminal that carries the board's serial port. Like a serial port that nobody has open, it
// drops what arrives while no client has it open (also what a client left unread when it closed), so
// that a client opening it later sees only what comes from then on. Writes never block: what a slow
// client does not take is kept up to a bound, and beyond it dropped. Both are counted.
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
  std::uint64_t dropped_slow() const { return dropped_slow_; }      // beyond the backlog of a slow client
  std::uint64_t dropped_closed() const { return dropped_closed_; }  // while no client had it open

 private:
  // Whether a client has the terminal open now; on a close, what it left unread goes.
  bool client_present();
  std::uint64_t discard_unread();

  int master_ = -1;
  std::string path_;
  std::string link_;
  std::deque<std::uint8_t> backlog_;
  bool present_ = false;
  std::uint64_t dropped_slow_ = 0;
  std::uint64_t dropped_closed_ = 0;
};

}  // namespace apps
