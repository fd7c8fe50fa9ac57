// The commands of the GDB remote serial protocol on the emulated core, as a client for an M-profile
// target expects them: registers, memory, breakpoints and watchpoints, the target description,
// thread queries for the one thread, the memory map and flash programming, and the monitor commands
// (after a debug probe's conventions). Resuming is left to the caller (the server runs the core and
// answers with stop_reply()).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "emu/core.h"
#include "emu/gdb/flash.h"
#include "emu/gdb/monitor.h"
#include "emu/gdb/timeline.h"

namespace emu::gdb {

// The target description served as target.xml.
extern const std::string_view kTargetDescription;

// The signals of stop replies, numbered as the protocol numbers them.
enum Signal : int { kSigInt = 2, kSigIll = 4, kSigTrap = 5, kSigBus = 10, kSigSegv = 11 };

class Protocol {
 public:
  // `note` takes a line for the user (what flash programming did or why it was refused).
  explicit Protocol(Core& core, std::function<void(const std::string&)> note = {});

  enum class Action {
    None,             // send the reply
    Continue,         // run the core, then send the stop reply
    Step,             // step the core, then send the stop reply
    Resume,           // send the reply, then run the core until the next packet, owing no stop reply
    NoAck,            // send the reply, then stop acknowledging
    Detach,           // send the reply, then let the client go and the run go on
    Kill,             // end the run; no reply
    ReverseStep,      // bs: back one step
    ReverseContinue,  // bc: back to the last breakpoint or watchpoint hit
  };
  struct Outcome {
    Action action = Action::None;
    std::string reply;
    Effect effect = Effect::None;
  };
  Outcome handle(std::string_view packet);

  // "T05thread:1;..." for a stop, "W00" for the end of the run. `halt_signal` is what a
  // Stop::Halted reports (SIGINT after Ctrl-C, SIGTRAP when the stop was a debugger attaching).
  std::string stop_reply(const RunResult& result, int halt_signal = kSigTrap) const;
  // Breakpoints and watchpoints out of the core (a client leaving).
  void clear_points();
  // The points set, and all of them set anew as another process had them (a woken checkpoint).
  std::vector<Timeline::Point> points() const;
  void set_points(const std::vector<Timeline::Point>& points);
  bool breakpoint_at(std::uint32_t address) const;
  // bs and bc are offered (qSupported) and taken.
  void offer_reverse() { reverse_ = true; }

 private:
  std::string read_registers();
  std::string write_registers(std::string_view hex);
  std::string read_register(std::string_view number);
  std::string write_register(std::string_view assignment);
  std::string read_memory(std::string_view arguments);
  std::string write_memory(std::string_view arguments, bool binary);
  std::string point(std::string_view arguments, bool insert);
  Outcome monitor(std::string_view hex_command);
  Outcome resume(std::string_view packet);
  Outcome resume_with(char action, std::string_view address);

  Core& core_;
  FlashLoader flash_;
  bool reverse_ = false;
  Monitor monitor_;
  struct Point {
    char type;
    std::uint32_t address, length;
    auto operator<=>(const Point&) const = default;
  };
  std::map<Point, unsigned> points_;  // how many times each was inserted
};

}  // namespace emu::gdb
