// The simulated tempnode board: STM32F405/407 peripherals, the 1-Wire bus with its sensors, and the
// observers, in virtual time. The board never knows which CPU drives it: it sees loads and stores at
// addresses and the passing of time in core cycles, and it tells the CPU front end which exception is due.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/chip/clock.h"
#include "board/chip/phase_state.h"
#include "board/chip/reset.h"
#include "board/io/sigrok_session.h"
#include "board/io/vcd.h"
#include "board/script/scenario.h"
#include "board/script/script.h"
#include "board/time.h"

namespace board {

struct Counters {
  std::uint64_t interrupts_taken = 0;
  std::uint64_t bus_resets = 0;  // reset pulses on the 1-Wire line
  std::uint64_t bus_slots = 0;   // bit slots on the 1-Wire line
  std::uint64_t unmodelled_reads = 0;
  std::uint64_t unmodelled_writes = 0;
  std::uint64_t serial_framing_errors = 0;  // frames on USART3's TX pin that the terminal could not decode
  ResetCounts resets{};                     // resets of the chip, by kind
};

// What a basic timer's periodic interrupt goes round through on the board (the timer, the NVIC, the
// core clock's carry, the counts), measured against the board's time: see Board::repeat_tick_period.
struct TickPhase {
  int exception = 0;
  Ticks now = 0;
  std::uint64_t interrupts_taken = 0;
  std::uint64_t cycles_run = 0;  // the core's cycles the board has been run through (DWT CYCCNT's)
  PhaseState state;              // equal at two moments when the board has come round between them
};

// Loads and stores at one address that no model answered.
struct UnmodelledAccess {
  std::uint32_t address = 0;
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
};

// "RCC+0x70" for an address in a block of the memory map (board/memory_map.h), else "0x40005400".
std::string address_name(std::uint32_t address);

class Board {
 public:
  explicit Board(const Scenario& scenario = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // ---- CPU side ------------------------------------------------------------------------------
  // A load or store of 1, 2 or 4 bytes in peripheral space (0x40000000-0x5FFFFFFF) or the system
  // control space (0xE000E000-0xE000EFFF). Unmodelled addresses read 0 and are counted.
  std::uint32_t read(std::uint32_t address, unsigned size);
  void write(std::uint32_t address, std::uint32_t value, unsigned size);
  // What read() returns, for a debugger: no flag is cleared, nothing is counted.
  std::uint32_t peek(std::uint32_t address, unsigned size);

  // The core ran for `cycles` cycles of its clock (HCLK as the RCC registers select it now).
  void run_cycles(std::uint64_t cycles);
  Ticks now() const;
  // Earliest time at which the board changes by itself; a front end may run up to it without calling.
  Ticks next_event() const;
  // Earliest time at which the board changes by itself other than by an update of the basic timer
  // whose interrupt is `exception` (next_event() when no basic timer raises it).
  Ticks next_event_besides_timer(int exception) const;
  // When the basic timer whose interrupt is `exception` next updates (kNever when it does not count, or
  // no basic timer raises it): the tick's phase, which another event due first says nothing about.
  Ticks next_timer_update(int exception) const;
  std::uint64_t core_hz() const;    // HCLK now
  const Clock& core_clock() const;  // HCLK now, for converting the core's cycles and ticks
  const ClockTree& clocks() const;  // as the RCC registers set them now
  std::uint32_t flash_acr() const;  // FLASH_ACR: wait states, prefetch buffer and caches

  // Interrupts, as exception numbers (16 + IRQ). pending_exception() is the one the core must take
  // now (enabled, pending, and of higher priority than every active one), or 0 for none.
  int pending_exception() const;
  void exception_entered(int exception);  // pending -> active (counted in Counters)
  void exception_returned(int exception);
  bool pending_besides(int exception) const;  // any exception but `exception` pending (enabled or not)
  std::uint32_t vector_table() const;         // VTOR: where the vectors are looked up
  Ticks requested_at(int exception) const;    // when it last became pending
  // ---- a periodic tick passed many times at once ---------------------------------------------
  // The phase of the basic timer whose interrupt is `exception`, or none when no basic timer raises it.
  std::optional<TickPhase> tick_phase(int exception) const;
  // The board went from `from` to `to`, one period, touched in between only by the core's time, the
  // timer's registers and the interrupt's entries and returns, and came round (equal states); it stands
  // at that phase now, to be touched by the same calls again: passes that period `periods` times over at
  // once, leaving the board exactly as the same calls repeated would. False, and nothing done, when the
  // phases differ, the timer's clock is no whole number of ticks a cycle, or anything else on the board
  // is due before the end.
  bool repeat_tick_period(const TickPhase& from, const TickPhase& to, std::uint64_t periods);

  // ---- resets --------------------------------------------------------------------------------
  // Resets the chip now: every peripheral model to its reset values, RCC_CSR's reset flags as `kind`
  // sets them, the core held for the reset pulse and then to start again from the vector table (the
  // front end asks pending_restart()). A power-on reset is a power cycle: the board is without power
  // for `power_off` first, the sensors lose theirs (their scratchpads, not their EEPROM) and the line
  // lies low, and the core is held throughout. The sensors otherwise, the line, the terminal, the
  // waveform and virtual time go on. A reset while one is held extends the hold.
  void reset(ResetKind kind, Ticks power_off = kDefaultPowerOff);
  // The reset the core has not restarted from yet (the furthest reaching, after several), if any.
  // Meanwhile the chip's registers ignore the core: loads read 0, stores are dropped.
  std::optional<ResetKind> pending_restart() const;
  bool held_in_reset() const;  // the core may run nothing now
  // Runs the board on while the chip is held in reset: to the hold's end, or to a stop.
  void pass_reset_hold();
  void core_restarted();  // the core has started again from the vector table
  // For a front end that cannot restart the core: a reset pending or to come stops the run as the
  // firmware's fault, for `reason`.
  void refuse_restarts(std::string reason);

  // ---- run control ---------------------------------------------------------------------------
  void stop_at(Ticks when);               // stop once virtual time reaches `when`
  void stop_after_lines(unsigned lines);  // stop once USART3 has sent this many LF bytes
  bool stop_requested() const;
  // The stop is the firmware's fault: it set the chip up in a way the silicon cannot run (flash wait
  // states too few for the clock). The programs end as for a fault.
  bool stopped_by_fault() const;
  const std::string& stop_reason() const;
  void request_stop(std::string reason);

  // ---- scripts -------------------------------------------------------------------------------
  // Runs `script`'s steps from now on, beside the board's other scripts (the Scenario's faults are one).
  // Throws ScenarioError, before any step has run, for a step the board cannot carry out. Returns where
  // script_progress() keeps its progress (nothing for a script without steps or texts, which does not run).
  std::optional<std::size_t> run_script(Script script);
  const std::optional<ScriptFailure>& script_failure() const;  // the first expectation that failed
  const std::vector<ScriptProgress>& script_progress() const;
  bool scripts_done() const;  // every script that ends the run is done (the run then stops)

  // Bytes to send on a USART's RX pin at `baud`, after what is queued already.
  void send_serial(int usart, std::string_view bytes, std::uint32_t baud = 115200);
  std::size_t serial_input_pending(int usart) const;  // bytes queued and not yet sent

  // ---- observers -----------------------------------------------------------------------------
  // Every byte a USART's TX pin carried, decoded at the baud that USART really runs (n = 1, 2, 3, 6).
  void on_serial_byte(std::function<void(int usart, std::uint8_t byte, Ticks at)> sink);
  std::string_view serial_output(int usart) const;  // the last 64 KB it sent
  std::uint64_t serial_bytes(int usart) const;      // bytes so far
  std::uint64_t serial_lines(int usart) const;      // LF bytes so far
  // Writes the 1-Wire line, USART3 TX/RX and a marker wire as 1-bit wires to `out` at a timescale of
  // `timescale_ns` (one of kVcdTimescalesNs) until the board ends; a mark step toggles the marker and
  // names itself in a comment at the end. With a window, only the changes inside it (see WaveformWindow).
  // A USART line that nothing drives yet starts at its idle level, high, as a receiver reads it.
  void record_vcd(std::ostream& out, WaveformWindow window = {}, std::uint64_t timescale_ns = 1);
  // The same wires as a sigrok session at `samplerate_hz` (see samplerate_problem) to `out`, which must
  // be able to seek.
  void record_session(std::ostream& out, std::uint64_t samplerate_hz, WaveformWindow window = {});
  // Writes the waveforms' ends now (they would at the board's end) and stops recording.
  void end_waveforms();
  Counters counters() const;
  std::vector<UnmodelledAccess> unmodelled_accesses() const;  // by address, ascending

  // ---- parts: the models themselves, for those that watch or drive one directly ----------------
  struct Parts;
  Parts& parts();

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace board
