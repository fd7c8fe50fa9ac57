// The waveform on its way to its file, counted; what a replay gives again before `skip` is dropped, so
// that a debugger going back and forth never writes a stretch of it twice.
#pragma once

#include <cstdint>
#include <streambuf>

namespace apps {

class OutputGate : public std::streambuf {
 public:
  explicit OutputGate(std::streambuf& to) : to_(to) {}
  std::uint64_t given = 0, skip = 0;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* bytes, std::streamsize count) override;
  int sync() override { return to_.pubsync(); }

 private:
  std::streambuf& to_;
};

}  // namespace apps
