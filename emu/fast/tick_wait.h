// Waiting on a periodic tick, many ticks at once.
//
// A core that polls memory in a loop of one block while a basic timer interrupts it every period,
// with a handler that only reads and clears the timer's registers and advances a word in RAM (the
// counted word), goes through the same ticks again and again: the same path, the same accesses at
// the same places, the same registers but those the loop loads from the counted word. Only the
// phase of the core's entries against the timer's updates drifts, round a short cycle: a period is
// the few ticks until the timer's next update is as far ahead of a boundary (the core at the loop's
// start, the board caught up, the interrupt due) as at the first.
//
// Proving a period: the emulator runs it, its calls on the board and the flash interface recorded
// (the core makes them all through its BoardPort, which tells this recorder).
// The wait interpreter runs it again from the registers and RAM it started from, with the values
// the board gave; it must come to exactly the registers and RAM the emulator left, with nothing it
// decides depending on the counted word but the loop's exit, the counted word moved by a constant,
// everything else it reads as it found it, and the core's time keeping (no flash line taken in, the
// buses idle at both ends) unchanged. What the period decides from (the registers and RAM it reads
// for its path and addresses) becomes the proof's key.
//
// Skipping: at a boundary that matches a proof's key, with the timer and the clocks set up as then,
// nothing else due on the board, no other interrupt pending and the flash lines in the caches, tick
// after tick is replayed to the board call for call (the board goes through exactly what it would
// have) as long as the loop goes on with the counted word's next value and nothing else on the
// board is due. Then the core's counters and clock are advanced by what those ticks added, the last
// tick is run on the interpreter for the registers and RAM it leaves, and the flash interface is
// given the last period's reads, so that its caches and prefetch stand as the emulator would have
// left them.
//
// Every condition of a skip named above, and those of the core (no debugger watching, PRIMASK clear,
// ...), is one guard of emu/fast/may_skip.h, asked there.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/chip/nvic.h"
#include "board/memory_map.h"
#include "emu/core.h"
#include "emu/execution_observer.h"
#include "emu/fast/may_skip.h"
#include "emu/fast/wait_interpreter.h"
#include "emu/wait_skipper.h"

namespace emu {

// The basic timer whose update interrupt is `exception`, or none.
inline const board::MemoryBlock* tick_timer(int exception) {
  return board::memory_map::basic_timer_raising(exception - board::kFirstIrqException);
}

// The bit of byte `n` (0-3) of a word in TracedWord's byte masks, and all four.
constexpr std::uint8_t byte_bit(unsigned n) { return static_cast<std::uint8_t>(1u << n); }
inline constexpr std::uint8_t kWholeWord = 0xF;

// A word of RAM a period touched.
struct TracedWord {
  std::uint32_t address = 0;
  std::uint32_t value = 0;      // its bytes written
  std::uint8_t written = 0;     // bit n: byte n written
  std::uint8_t read_first = 0;  // bit n: byte n read before written
  bool counted = false;         // what was written derives from the counted word...
  bool affine = false;          // ... as it plus a constant
  std::uint32_t from = 0;       // and from these inputs
  std::int8_t origin = -1;      // the input register it is, unchanged
};

// The core's registers as the interpreter takes them.
struct CoreRegisters {
  Machine machine;
  std::uint32_t xpsr = 0;
};

class TickWait final : public WaitSkipper {
 public:
  explicit TickWait(const CoreAccess& core, fast::Guards guards = {}) : core_(core), guards_(guards) {}

  // The core stands at the start of the block [loop, loop + loop_size), which it has just run
  // through and which loops to itself polling memory, with the board caught up and an exception due.
  // Returns true when ticks were skipped: the core stands at a later boundary and must look at the
  // board again.
  bool at_boundary(const WaitBoundary& at) override;

  // The core's calls between boundaries, for the period under way.
  void record(const PeriodCall& call) override {
    if (trace_.size() < kLongestTrace) {
      trace_.push_back(call);
    } else {
      close();
    }
  }
  void record(const Observed& event) override {
    if (observed_.size() < kLongestTrace) observed_.push_back(event);
  }
  void interrupt() override { close(); }
  // The code in flash changed: what was proven of it no longer holds.
  void forget() override {
    interrupt();
    proofs_.clear();
    unsupported_.clear();
  }

 private:
  static constexpr unsigned kLongestPeriod = 32;  // ticks
  static constexpr std::size_t kLongestTrace = 32 * kLongestPeriod;
  static constexpr std::size_t kProofsKept = 64;

  // What the core and the board stand at, at a boundary.
  struct Boundary {
    std::uint32_t loop = 0, loop_size = 0, vector = 0;
    int exception = 0;
    CoreRegisters registers;
    std::span<const std::uint8_t> live_ram;  // the RAM in use...
    std::vector<std::uint8_t> kept_ram;      // ... and a copy, for a boundary a period is proven from
    CoreStats stats;                         // kept too
    std::uint64_t cycle = 0;
    board::Ticks now = 0, update_in = 0;  // the board's time, and how far ahead the timer's update is
    std::uint64_t lines_taken = 0;        // by the flash caches
    std::span<const std::uint8_t> ram() const { return kept_ram.empty() ? live_ram : kept_ram; }
  };
  // Where a boundary's trace of calls begins, for the ticks of the period under way.
  struct Mark {
    std::size_t call = 0, observed = 0;
    CoreStats stats;
    std::uint64_t cycle = 0;
    board::Ticks now = 0, update_in = 0;
  };
  // One tick of a proven period.
  struct Segment {
    std::vector<PeriodCall> calls;     // Fetch with its cycle from the tick's start
    std::vector<Observed> observed;    // with their moments from the tick's start (cycles counted, time)
    std::uint64_t counted_cycles = 0;  // the statistics' cycles it adds
    std::vector<std::pair<std::uint16_t, std::uint64_t>> added;  // to the core's statistics: counter, amount
    std::uint64_t cycles = 0;
    board::Ticks duration = 0, update_in = 0;
    std::uint32_t count = 0;  // the counted word after the tick, less the count at the period's start
  };
  // Ticks as the interpreter ran them.
  struct Run {
    Machine end;
    std::vector<TracedWord> words;      // of RAM, that they touched
    std::vector<std::uint32_t> counts;  // the counted word after each tick, less the count
    std::uint32_t depends = 0;          // the inputs their path and accesses derive from
    bool loop_goes_on = false;          // after every tick
    bool loop_reads_written = false;    // a loop pass read a byte they wrote (not the counted word)
  };
  // The setting a proof holds in besides the core's registers and RAM.
  struct Setting {
    std::uint32_t loop = 0, vector = 0;
    int exception = 0;
    std::array<std::uint32_t, 5> timer{};  // CR1, CR2, DIER, PSC, ARR
    std::uint64_t hclk = 0, pclk1 = 0, pclk2 = 0;
    std::uint32_t flash_acr = 0;
    bool operator==(const Setting&) const = default;
  };
  // The last tick of a skip as the interpreter ran it: what it ran from (the boundary's registers it
  // decides from or computes with, the count, the RAM bytes it read as they stood) and what it left.
  struct LastTick {
    std::size_t segment = 0;
    std::uint32_t count = 0;
    std::uint32_t key = 0;  // bit n: register n
    std::array<std::uint32_t, 16> registers{};
    std::uint32_t xpsr = 0;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> read;
    Run run;
  };
  // The board's phase at the start of a segment and one period later, equal: the board comes round
  // from it under the proof's calls.
  struct Round {
    board::TickPhase from, to;
  };
  struct Proof {
    Setting setting;
    std::vector<Segment> segments;
    std::optional<std::uint32_t> counted;
    std::uint32_t key = 0;  // inputs that must hold as at the proof: registers, kFromRam, kFromFlags
    CoreRegisters registers;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> read_bytes;  // RAM read as found, uncounted
    // Flash lines read (bit 0: through the data side), which the caches must hold for the reads to cost
    // what they did: none where no read can wait.
    std::vector<std::uint32_t> lines;
    std::optional<CompareLoop> compare;        // the loop, when it compares the counted word with a bound
    std::vector<std::optional<Round>> rounds;  // by the segment a skip starts at, as the board was seen
    std::vector<LastTick> last_ticks;          // the latest first
  };

  bool boundary(std::uint32_t loop, std::uint32_t loop_size, int exception, std::uint32_t vector);
  // The period under way starts at `start`; or none is.
  void open(Boundary start) {
    open_ = std::move(start);
    set_recording(true);
  }
  void close() {
    open_.reset();
    set_recording(false);
  }
  Boundary capture(std::uint32_t loop, std::uint32_t loop_size, int exception, std::uint32_t vector,
                   bool kept) const;
  Mark mark(int exception) const;
  board::Ticks update_in(int exception) const;  // how far ahead the timer's next update is
  Setting setting(std::uint32_t loop, int exception, std::uint32_t vector) const;
  std::optional<Proof> prove(const Boundary& start, const Boundary& end) const;
  std::vector<Segment> segments(const Boundary& start, const Boundary& end) const;
  // The flash lines a period's reads find (bit 0: through the data side), each once.
  static std::vector<std::uint32_t> lines_read(const std::vector<Segment>& period);
  // Ticks from `start` on the interpreter: the segments' calls from `first` on, `ticks` of them,
  // the counted word holding `count`; empty where they cannot be followed.
  std::optional<Run> interpret(const Boundary& start, std::optional<std::uint32_t> counted,
                               std::uint32_t count, const std::vector<Segment>& period, std::size_t first,
                               std::size_t ticks) const;
  bool take_interrupt(Machine& m, InterpreterMemory& memory, const Boundary& start,
                      std::uint32_t& depends) const;
  // The proof holding at `at` with `at`'s phase: the segment the period goes on with there.
  std::optional<std::size_t> applies(const Proof& proof, const Boundary& at) const;
  bool same_inputs(const Proof& proof, const Boundary& at) const;
  bool lines_held(const Proof& proof) const;
  bool loop_goes_on(const Boundary& at, std::uint32_t counted, std::uint32_t count) const;
  // loop_goes_on for a proof's loop, worked out directly where it is a CompareLoop on the counted word.
  std::function<bool(std::uint32_t count)> loop_test(const Boundary& at, const Proof& proof) const;
  std::uint32_t counted_value(const Proof& proof) const;
  // Skips the ticks alike from `at` on, from the proof's segment `first`; false when not even one is.
  bool skip(const Boundary& at, Proof& proof, std::size_t first);
  // A tick to replay: its segment of the period, the counted word before it, and when it starts.
  struct Tick {
    std::size_t segment = 0;
    std::uint32_t count = 0;
    board::Ticks at = 0;
    // What segment `s` adds to the counted word.
    static std::uint32_t added(const std::vector<Segment>& period, std::size_t s) {
      return period[s].count - (s == 0 ? 0 : period[s - 1].count);
    }
    std::uint32_t count_after(const std::vector<Segment>& period) const {
      return count + added(period, segment);
    }
    // On to the tick after this one.
    void pass(const std::vector<Segment>& period) {
      count = count_after(period);
      at += period[segment].duration;
      segment = segment + 1 == period.size() ? 0 : segment + 1;
    }
  };
  // A skip's period, and whether a tick goes as the proof's: nothing else on the board comes first (or
  // the skip's end), and the loop goes on.
  struct Course {
    const std::vector<Segment>& period;
    board::Ticks other_event = 0, until = 0;
    bool counted = false;
    const std::function<bool(std::uint32_t count)>& goes_on;
    const fast::Guards& guards;
    // `update_in`: how far ahead the timer's next update is at the tick's start.
    bool alike(const Tick& tick, board::Ticks update_in) const {
      const Segment& copy = period[tick.segment];
      return fast::tick_goes_as_proven(
          {tick.at, copy.duration, update_in, copy.update_in, other_event, until},
          [&] { return !counted || goes_on(tick.count_after(period)); }, guards);
    }
  };
  // What the ticks a skip passes add: how often each segment was passed and the core cycle each of
  // the last ones began at, the core's cycles and the statistics' cycles.
  struct Tally {
    std::array<std::uint64_t, kLongestPeriod> replays{}, starts{};  // by segment
    std::uint64_t cycle = 0, counted_cycles = 0;
  };
  // The ticks alike from `tick` on, one by one on the board call for call, and whole periods at once
  // where the board has been seen to come round; how many (`tick` and `tally` moved past them), or
  // none once the replay met a board that answered otherwise (the run ends).
  std::optional<std::size_t> pass_ticks(Proof& proof, std::size_t first, int exception, const Course& course,
                                        Tick& tick, Tally& tally);
  bool replay_tick(const Segment& segment, int exception, Tick& tick, Tally& tally);
  // From `round`'s phase, at `tick`: the whole periods whose ticks are all alike passed on the board at
  // once and tallied; the ticks passed (`tick` moved past them).
  std::size_t pass_periods(const Round& round, const Course& course, Tick& tick, Tally& tally);
  // After `ticks` passed: the core's counters and clock advanced, the registers and RAM the last tick
  // leaves, the flash interface as the last period's reads leave it; false when the last tick cannot be
  // followed (the run ends).
  bool settle(const Boundary& at, Proof& proof, const Tick& tick, const Tally& tally, std::size_t ticks);
  bool replay(const std::vector<PeriodCall>& calls, int exception);
  // The last tick a skip from `at` passes, from `segment` with the counted word at `count`: as run
  // before from the same registers, count and RAM, or on the interpreter; none where it cannot be followed.
  std::optional<Run> last_tick(const Boundary& at, Proof& proof, std::uint32_t count, std::size_t segment);
  void tell_observer(const Segment& tick, std::uint64_t counted_cycles, board::Ticks now) const;
  Proof& keep(Proof proof);

  CoreAccess core_;
  const fast::Guards guards_;
  std::optional<Boundary> open_;    // the boundary the period under way started at
  std::vector<PeriodCall> trace_;   // the calls since
  std::vector<Observed> observed_;  // and the observer's events
  std::vector<Mark> marks_;         // at each boundary since
  std::vector<Proof> proofs_;
  std::set<std::pair<std::uint32_t, std::uint32_t>>
      unsupported_;  // (loop, vector) the interpreter cannot follow
};

}  // namespace emu
