/*
 * Routes the core's loads and stores to the register models, moves virtual time on by the cycles
 * the core has run, and wires the chip's pins to the 1-Wire line, the serial terminal and the
 * waveform recorders. An access goes through find_target, which picks a model from a table of 1 KB
 * blocks or from the system ranges and tells whether its clock is on. run_cycles turns cycles into
 * ticks and advances the scheduler, which the models share. Parts owns the models and joins them
 * by callbacks in its constructor, while Board forwards to it. After a reset, read and write
 * ignore the core until the front end reports core_restarted.
 */
#include "board/board.h"

#include <cstdio>
#include <stdexcept>

#include "board/parts.h"
#include "board/units.h"
#include "common/text.h"

namespace board {

namespace {

// Where each USART sits, and the pins the board's terminal is wired to.
struct UsartWiring {
  int number;
  const MemoryBlock& block;
  char port;
  // One alternate function number serves both pins: the USART reaches TX, and hears RX, while the
  // pin is set to this function.
  unsigned tx_pin, rx_pin, af;
};
constexpr UsartWiring kUsart1{1, memory_map::kUsart1, 'A', 9, 10, 7};
constexpr UsartWiring kUsart2{2, memory_map::kUsart2, 'A', 2, 3, 7};
constexpr UsartWiring kUsart3{3, memory_map::kUsart3, 'C', 10, 11, 7};
constexpr UsartWiring kUsart6{6, memory_map::kUsart6, 'C', 6, 7, 8};
constexpr UsartWiring kUsarts[] = {kUsart1, kUsart2, kUsart3, kUsart6};

// Every block of the peripheral space lies in the span the board's map covers, one 1 KB entry each.
constexpr bool blocks_fit_the_map() {
  for (const MemoryBlock& block : memory_map::kBlocks) {
    // Blocks on the private peripheral bus have no entry in the table; find_target tests the
    // system blocks by their address ranges instead.
    if (block.bus == Bus::Ppb) continue;
    if (block.base - Board::Parts::kMappedBase + block.size > Board::Parts::kMappedSpan) return false;
    // The table is indexed by address bits above the low ten, so a block that was off a 1 KB
    // boundary or of another size would share an entry with a neighbour or leave part of itself
    // unreachable.
    if (block.base % 0x400 != 0 || block.size != 0x400) return false;
  }
  return true;
}
static_assert(blocks_fit_the_map());

constexpr unsigned kOneWirePin = 3;     // PD3
// Map entries keep its address, so it needs static storage; tested with an enable bit of 1 it
// reads as clocked at each access.
constexpr std::uint32_t kAlwaysOn = 1;  // the "enable register" of a block with no clock gate

// Reset values of the ports that do not start all zero: the debug pins PA13-15 and PB3-4.
constexpr PortResetValues kPortA{0xA8000000, 0x0C000000, 0x64000000};
constexpr PortResetValues kPortB{0x00000280, 0x000000C0, 0x00000100};

// The values index the list that waveform_wires() returns, so both must keep the same order; a
// wire added to one needs its place in the other.
enum VcdWire : std::size_t { kVcdOneWire, kVcdUsart3Tx, kVcdUsart3Rx, kVcdMarker };

// The output callback holds the port by reference and the pin by value: the port must live as long
// as the USART, while the wiring entry is not needed by the callback afterwards.
Usart make_usart(Scheduler& scheduler, const Rcc& rcc, Nvic& nvic, GpioPort& port, const UsartWiring& w) {
  return Usart(
      scheduler, rcc, w.block.bus, w.block.gate(), InterruptLine(nvic, w.block.irq),
      [&port, pin = w.tx_pin](bool drives, bool high) { port.set_peripheral_output(pin, drives, high); });
}

// Natural alignment keeps an access inside one 32-bit word, which the shifts in load and
// Board::write rely on: a halfword at an address ending in 2 passes, one ending in 3 does not.
bool sized_and_aligned(std::uint32_t address, unsigned size) {
  return (size == 1 || size == 2 || size == 4) && address % size == 0;
}

// Size 4 is a case of its own because shifting a 32-bit value by 32 is undefined; size 2 gives (1
// << 16) - 1 = 0xFFFF.
std::uint32_t size_mask(unsigned size) { return size == 4 ? 0xFFFFFFFF : (1u << (8 * size)) - 1; }

// The register block behind a word address, or none.
struct Target {
  // A null block means that no model answers, which the callers count as unmodelled. A block with
  // `clocked` false is modelled but gated off: its loads give 0 and its stores are dropped,
  // neither of them counted.
  RegisterBlock* block = nullptr;
  std::uint32_t offset = 0;
  bool clocked = true;
};

Target find_target(Board::Parts& p, std::uint32_t address) {
  const std::uint32_t word = address & ~3u;
  // The subtraction is unsigned, so an address below the base wraps to a large number and this one
  // comparison tests both ends of the span.
  if (word - Board::Parts::kMappedBase < Board::Parts::kMappedSpan) {
    const MappedBlock& m = p.map[(word - Board::Parts::kMappedBase) >> Board::Parts::kBlockShift];
    if (m.block == nullptr) return {};
    // The enable bit is read through the pointer at each access, so a firmware write to the RCC's
    // enable register counts from the next access on, with no table to update.
    return {m.block, word & ((1u << Board::Parts::kBlockShift) - 1), (*m.enable & m.enable_bit) != 0};
  }
  // The system blocks' models take offsets from the start of the system control space.
  const std::uint32_t offset = word - memory_map::kSystemBase;
  if (memory_map::kSysTick.contains(word)) return {&p.systick, offset};
  if (memory_map::kNvic.contains(word)) return {&p.nvic, offset};
  if (memory_map::kScb.contains(word)) return {&p.scb, offset};
  // The debug unit spans three blocks: its registers are told apart by their whole address.
  if (memory_map::kDemcr.contains(word) || memory_map::kDwt.contains(word) ||
      memory_map::kDbgmcu.contains(word))
    return {&p.debug_unit, word};
  return {};
}

// A load through `read` (RegisterBlock::read or ::peek); empty when no model answers it.
template <typename Read>
std::optional<std::uint32_t> load(Board::Parts& p, std::uint32_t address, unsigned size, Read read) {
  if (!sized_and_aligned(address, size)) return std::nullopt;
  const Target t = find_target(p, address);
  if (t.block == nullptr) return std::nullopt;
  // A zero here is an answer, unlike the empty result: Board::read returns it without counting an
  // unmodelled read.
  if (!t.clocked) return 0;
  const std::optional<std::uint32_t> word = (t.block->*read)(t.offset);
  if (!word) return std::nullopt;
  // Models answer in whole words, and the wanted bytes are cut out here: for a word 0x11223344, a
  // byte load at an address ending in 2 shifts by 16 to 0x1122 and masks to 0x22.
  return (*word >> (8 * (address & 3))) & size_mask(size);
}

}  // namespace

// ---- the parts, wired --------------------------------------------------------------------------

Board::Parts::Parts(const Scenario& s)
    : scenario(s),
      rcc(scheduler, scenario),
      scb(nvic),
      systick(scheduler, rcc, nvic),
      pwr(pwr_registers()),
      flash(flash_registers()),
      gpio{GpioPort(kPortA), GpioPort(kPortB), GpioPort(), GpioPort()},
      tim6(scheduler, rcc, memory_map::kTim6.gate(), InterruptLine(nvic, memory_map::kTim6.irq)),
      tim7(scheduler, rcc, memory_map::kTim7.gate(), InterruptLine(nvic, memory_map::kTim7.irq)),
      usart1(make_usart(scheduler, rcc, nvic, port(kUsart1.port), kUsart1)),
      usart2(make_usart(scheduler, rcc, nvic, port(kUsart2.port), kUsart2)),
      usart3(make_usart(scheduler, rcc, nvic, port(kUsart3.port), kUsart3)),
      usart6(make_usart(scheduler, rcc, nvic, port(kUsart6.port), kUsart6)),
      onewire(scheduler, scenario),
      terminal(scheduler,
               {
                   {1, usart1, port(kUsart1.port), kUsart1.tx_pin, kUsart1.rx_pin},
                   {2, usart2, port(kUsart2.port), kUsart2.tx_pin, kUsart2.rx_pin},
                   {3, usart3, port(kUsart3.port), kUsart3.tx_pin, kUsart3.rx_pin},
                   {6, usart6, port(kUsart6.port), kUsart6.tx_pin, kUsart6.rx_pin},
               }),
      run(scheduler),
      resets(
          scheduler, [this](ResetKind kind) { reset_chip(kind); }, [this](bool on) { onewire.power(on); }) {
  nvic.stamp_requests(scheduler);
  // A software reset goes through Parts::reset like a scripted one, so it too is marked in the
  // waveforms and meets a refusal to restart; its power-off time is zero because power stays on.
  scb.on_reset_request([this] { reset(ResetKind::Software, 0); });
  map_block(memory_map::kTim6, tim6);
  map_block(memory_map::kTim7, tim7);
  map_block(memory_map::kPwr, pwr);
  for (const UsartWiring& w : kUsarts) map_block(w.block, usart(w.number));
  map_block(memory_map::kGpioA, gpio[0]);
  map_block(memory_map::kGpioB, gpio[1]);
  map_block(memory_map::kGpioC, gpio[2]);
  map_block(memory_map::kGpioD, gpio[3]);
  map_block(memory_map::kRcc, rcc);
  map_block(memory_map::kFlash, flash);

  wire_onewire();
  wire_usart_pins();
  wire_vcd_observers();
  // The timers and SysTick are told of the new clocks before the core's own clock is taken over;
  // the flash check comes last and may end the run.
  rcc.on_change([this] {
    tim6.clocks_changed();
    tim7.clocks_changed();
    systick.clocks_changed();
    core_clock_changed();
    check_flash_speed();
  });
  flash.on_write([this] { check_flash_speed(); });
  pwr.on_write([this] { check_flash_speed(); });
  // Takes over the clock the chip starts on, since the callback above runs for later changes.
  core_clock_changed();
  // The stop by line count and the scripts listen to USART3 alone. The shared book takes each byte
  // once, before the runners see it, so that all of them find the same finished line in
  // lines.back(), which is read just when a line has ended.
  terminal.on_byte([this](int number, std::uint8_t byte, Ticks) {
    if (number != 3) return;
    if (byte == '\n') run.line_sent(terminal.lines(3));
    const bool line_ended = script_book.byte(byte);
    for (const auto& script : scripts) {
      script->serial_byte(byte);
      if (line_ended) script->serial_line(script_book.lines.back());
    }
  });
  run_script(fault_script(scenario));
}

// The first access to an address creates its entry with zero counts; later ones find the same
// entry, so the caller can simply increment a count.
UnmodelledAccess& Board::Parts::unmodelled_at(std::uint32_t address) {
  UnmodelledAccess& access = unmodelled[address];
  access.address = address;
  return access;
}

void Board::Parts::mark(const std::string& name) {
  for (const auto& waveform : waveforms)
    if (waveform) waveform->mark(kVcdMarker, scheduler.now(), name);
}

// The marker is set before the reset changes any pin, so the waveforms show it at the moment of
// the request. The `resets` member calls back into reset_chip and the sensors' power. Where
// restarts are refused, the reset still happens and the run is then stopped as a fault.
void Board::Parts::reset(ResetKind kind, Ticks power_off) {
  mark(std::string(reset_kind_name(kind)) + " reset");
  resets.reset(kind, power_off);
  if (!restart_refusal.empty()) run.fault(restart_refusal);
}

// The clock tree first, so that no model meets flash wait states too few for the clock on the way; the
// pins before the USARTs, so that the terminal, at the baud the line ran, sees the TX line fall as the
// chip lets go of it (a break, a framing error) before the USART stops.
void Board::Parts::reset_chip(ResetKind kind) {
  rcc.reset(kind);
  for (GpioPort& p : gpio) p.reset();
  tim6.reset();
  tim7.reset();
  for (const UsartWiring& w : kUsarts) usart(w.number).reset();
  systick.reset();
  pwr.reset();
  flash.reset();
  scb.reset();
  nvic.reset();
  // The debug unit keeps its registers through a software reset; a power-on reset is the kind that
  // clears it.
  if (kind == ResetKind::PowerOn) debug_unit.power_on_reset();
}

// Runners are held by pointer, so they stay at their addresses when the list grows. Each is in the
// list before it starts and can receive serial bytes from then on. A script with neither steps nor
// failure texts gets no runner and no progress entry.
std::optional<std::size_t> Board::Parts::run_script(Script script) {
  if (script.steps.empty() && script.fail_serial.empty()) return std::nullopt;
  scripts.push_back(std::make_unique<ScriptRunner>(script_port, std::move(script), script_book));
  scripts.back()->start();
  return scripts.back()->progress();
}

// The numbers are the chip's own, not indices: 1, 2, 3 and 6 exist here, and others, such as 4,
// throw.
Usart& Board::Parts::usart(int number) {
  switch (number) {
    case 1: return usart1;
    case 2: return usart2;
    case 3: return usart3;
    case 6: return usart6;
    default: throw std::invalid_argument("no USART" + std::to_string(number) + " on the board");
  }
}

// The entry stores pointers to the model and to the RCC's enable register, so both must outlive
// the map. A base 0x800 above kMappedBase lands in entry 2.
void Board::Parts::map_block(const MemoryBlock& where, RegisterBlock& model) {
  static_assert((1u << kBlockShift) == 0x400, "one map entry per 1 KB block");
  if (where.enable_bit == kAlwaysClocked) {
    map[(where.base - kMappedBase) >> kBlockShift] = {&model, &kAlwaysOn, 1};
  } else {
    map[(where.base - kMappedBase) >> kBlockShift] = {&model, &rcc.enable_register(where.bus),
                                                      1u << where.enable_bit};
  }
}

// PD3 pulls the 1-Wire line low exactly when the chip drives it low, and is the strong pull-up while it
// drives it high (push-pull); its input reads the line.
void Board::Parts::wire_onewire() {
  GpioPort& d = port('D');
  OneWireBus& bus = onewire.bus();
  // The pin starts from the line's present level; after that the bus reports its changes to the
  // pin, and the two watches carry the chip's drive back to the bus. Both directions are needed,
  // as the firmware reads on the same pin it drives.
  d.attach_net(kOneWirePin, bus.level());
  bus.on_level_change([&d](Ticks, bool high) { d.set_net_level(kOneWirePin, high); });
  d.watch(kOneWirePin, GpioPort::Watch::PullsLow, [&bus](bool low) { bus.master_drive(low); });
  d.watch(kOneWirePin, GpioPort::Watch::DrivesHigh, [&bus](bool high) { bus.master_drive_high(high); });
}

void Board::Parts::wire_usart_pins() {
  for (const UsartWiring& w : kUsarts) {
    GpioPort& p = port(w.port);
    // This names the member itself, so the callback below, which captures it by reference, stays
    // valid after the loop.
    Usart& u = usart(w.number);
    p.connect_peripheral(w.tx_pin, w.af);
    p.watch(
        w.rx_pin, GpioPort::Watch::InputFor, [&u](bool high) { u.rx_input(high); }, w.af);
  }
}

// The observers are attached once for the board's life, whether or not anything is recording;
// record() passes a change on to the recorders that exist. The bus gives the time of its own
// change, while the pin watches give none and take the scheduler's.
void Board::Parts::wire_vcd_observers() {
  auto record_pin = [this](VcdWire wire) {
    return [this, wire](bool high) { record(wire, scheduler.now(), high); };
  };
  onewire.bus().on_level_change([this](Ticks at, bool high) { record(kVcdOneWire, at, high); });
  port(kUsart3.port).watch(kUsart3.tx_pin, GpioPort::Watch::Level, record_pin(kVcdUsart3Tx));
  port(kUsart3.port).watch(kUsart3.rx_pin, GpioPort::Watch::Level, record_pin(kVcdUsart3Rx));
}

void Board::Parts::record(std::size_t wire, Ticks at, bool level) {
  for (const auto& waveform : waveforms)
    if (waveform) waveform->change(wire, at, level);
}

// A USART line that floats (before the firmware sets its pin up) is drawn at the level a receiver on it
// idles at, high, not as the 0 the chip's input would read.
std::vector<WaveformWire> Board::Parts::waveform_wires() {
  GpioPort& c = port(kUsart3.port);
  auto usart_line = [&c](unsigned pin) { return c.level(pin) || c.floats(pin); };
  return {{"onewire", onewire.bus().level()},
          {"usart3_tx", usart_line(kUsart3.tx_pin)},
          {"usart3_rx", usart_line(kUsart3.rx_pin)},
          {"marker", false}};
}

// The writer must finish, with the present time as its end, before it is destroyed. Stopping a
// recorder that is not running does nothing, so callers need not check.
void Board::Parts::stop_waveform(Waveform which) {
  if (waveforms[which]) waveforms[which]->finish(scheduler.now());
  waveforms[which].reset();
}

// The carry is a part of a tick left over at the old clock and means nothing at a new one, so it
// is dropped on a change. An RCC change that leaves HCLK alone returns early and keeps it, so no
// time is lost.
void Board::Parts::core_clock_changed() {
  const Clock hclk(rcc.clocks().hclk_hz);
  if (hclk == core_clock) return;
  core_clock = hclk;
  core_cycles.reset();
}

// At every change of HCLK, of the wait states or of the regulator scale: flash that cannot keep up
// with the core ends the run as the firmware's fault.
void Board::Parts::check_flash_speed() {
  constexpr std::uint32_t kPwrCr = 0x00, kVos = 1u << 14;
  const std::uint32_t latency = *flash.find(flash::kAcr) & flash::kLatency;
  const bool scale1 = (*pwr.find(kPwrCr) & kVos) != 0;
  // The three settings are judged together after each single change, so the order of the
  // firmware's writes matters: raising HCLK before the wait states it needs is a fault at once,
  // even if the right latency is written next.
  if (auto fault = flash_speed_fault(rcc.clocks().hclk_hz, latency, scale1)) run.fault("flash: " + *fault);
}

// ---- the scripts' port --------------------------------------------------------------------------

Scheduler& PartsScriptPort::scheduler() { return parts_.scheduler; }
std::size_t PartsScriptPort::sensor_count() const { return parts_.onewire.sensor_count(); }
Ds18x20& PartsScriptPort::sensor(std::size_t index) { return parts_.onewire.sensor(index); }
void PartsScriptPort::short_line(Ticks duration) { parts_.onewire.short_line(duration); }
void PartsScriptPort::reset(ResetKind kind, Ticks power_off) { parts_.reset(kind, power_off); }
void PartsScriptPort::flip_slot(std::uint64_t number) { parts_.onewire.bus().flip_slot(number); }
std::uint64_t PartsScriptPort::next_slot() const { return parts_.onewire.bus().next_slot(); }
void PartsScriptPort::send_serial(int usart, std::string_view bytes, std::uint32_t baud) {
  parts_.terminal.send(usart, bytes, BitClock::of_baud(baud));
}
bool PartsScriptPort::pin_level(char port, unsigned pin) const { return parts_.port(port).level(pin); }
void PartsScriptPort::mark(const std::string& name) { parts_.mark(name); }
void PartsScriptPort::request_stop(std::string reason) { parts_.run.request(std::move(reason)); }

// ---- the board ---------------------------------------------------------------------------------

Board::Board(const Scenario& scenario) : parts_(std::make_unique<Parts>(scenario)) {}

// The recorders write their ends here while the scheduler still exists to give the time, so the
// streams handed to record_vcd and record_session must outlive the board.
Board::~Board() { end_waveforms(); }

std::uint32_t Board::read(std::uint32_t address, unsigned size) {
  Parts& p = *parts_;
  if (p.resets.pending_restart()) [[unlikely]]
    return 0;
  if (const std::optional<std::uint32_t> value = load(p, address, size, &RegisterBlock::read)) return *value;
  // Reached also by misaligned accesses and odd sizes, and by registers that a mapped model does
  // not answer.
  ++p.counters.unmodelled_reads;
  p.unmodelled_at(address).reads++;
  return 0;
}

std::uint32_t Board::peek(std::uint32_t address, unsigned size) {
  return load(*parts_, address, size, &RegisterBlock::peek).value_or(0);
}

void Board::write(std::uint32_t address, std::uint32_t value, unsigned size) {
  Parts& p = *parts_;
  if (p.resets.pending_restart()) [[unlikely]]
    return;
  if (sized_and_aligned(address, size)) {
    const Target t = find_target(p, address);
    if (t.block != nullptr) {
      if (!t.clocked) return;
      const unsigned shift = 8 * (address & 3);
      // The value and its mask move to the byte lanes of the word: a byte 0xAB stored at an
      // address ending in 1 arrives as 0xAB00 with mask 0xFF00, so the model can leave the other
      // bytes alone. A model that returns false sends the store on to the unmodelled count.
      if (t.block->write(t.offset, (value & size_mask(size)) << shift, size_mask(size) << shift)) return;
    }
  }
  ++p.counters.unmodelled_writes;
  p.unmodelled_at(address).writes++;
}

void Board::run_cycles(std::uint64_t cycles) {
  Parts& p = *parts_;
  p.cycles_run += cycles;
  // A cycle need not be a whole number of ticks; core_cycles carries the remainder from call to
  // call, so that many short runs do not drift from one long run.
  p.scheduler.advance_to(p.scheduler.now() + p.core_cycles.advance(p.core_clock, cycles));
}

Ticks Board::now() const { return parts_->scheduler.now(); }
Ticks Board::next_event() const { return parts_->scheduler.next_due(); }

namespace {

// The basic timer model whose update interrupt is `exception`, or none.
BasicTimer* timer_raising(Board::Parts& p, int exception) {
  // Exception numbers are 16 above IRQ numbers, hence the subtraction. Anything that is not TIM6
  // is taken for TIM7, so a further basic timer in the memory map would need its own case here.
  const MemoryBlock* timer = memory_map::basic_timer_raising(exception - kFirstIrqException);
  return timer == nullptr ? nullptr : timer->base == memory_map::kTim6.base ? &p.tim6 : &p.tim7;
}

}  // namespace

Ticks Board::next_event_besides_timer(int exception) const {
  Parts& p = *parts_;
  const BasicTimer* timer = timer_raising(p, exception);
  return timer == nullptr ? p.scheduler.next_due() : p.scheduler.next_due_besides(timer->wake_up());
}
std::uint64_t Board::core_hz() const { return parts_->core_clock.hz(); }
const Clock& Board::core_clock() const { return parts_->core_clock; }
const ClockTree& Board::clocks() const { return parts_->rcc.clocks(); }
std::uint32_t Board::flash_acr() const { return *parts_->flash.find(flash::kAcr); }

int Board::pending_exception() const { return parts_->nvic.pending_exception(); }

void Board::exception_entered(int exception) {
  ++parts_->counters.interrupts_taken;
  parts_->nvic.exception_entered(exception);
}

void Board::exception_returned(int exception) { parts_->nvic.exception_returned(exception); }
Ticks Board::requested_at(int exception) const { return parts_->nvic.requested_at(exception); }
bool Board::pending_besides(int exception) const { return parts_->nvic.pending_besides(exception); }

Ticks Board::next_timer_update(int exception) const {
  const BasicTimer* timer = timer_raising(*parts_, exception);
  return timer == nullptr ? kNever : timer->wake_up().due();
}

std::optional<TickPhase> Board::tick_phase(int exception) const {
  Parts& p = *parts_;
  const BasicTimer* timer = timer_raising(p, exception);
  if (timer == nullptr) return std::nullopt;
  // The time, the interrupt count and the cycle count grow with every period, so they stand beside
  // the state and are compared by difference; inside it, no two phases would be equal.
  TickPhase phase{exception, p.scheduler.now(), p.counters.interrupts_taken, p.cycles_run, {}};
  timer->phase(phase.state);
  p.nvic.phase(exception - kFirstIrqException, phase.now, phase.state);
  // The carry has to come round too, or the next period would take a different number of ticks.
  // The unmodelled counts are included because repeating does not add to them: a period with such
  // an access gives unequal states and is refused.
  phase.state.add({p.core_cycles.carry(), p.counters.unmodelled_reads, p.counters.unmodelled_writes});
  return phase;
}

bool Board::repeat_tick_period(const TickPhase& from, const TickPhase& to, std::uint64_t periods) {
  Parts& p = *parts_;
  // The phase is taken afresh, since the board may have moved on from `to` by further periods; it
  // need only stand at the same point of the cycle.
  const std::optional<TickPhase> now = tick_phase(from.exception);
  if (!now || to.exception != from.exception || from.state != to.state || now->state != to.state ||
      to.now <= from.now)
    return false;
  BasicTimer& timer = *timer_raising(p, from.exception);
  // With a period of 1 µs and 5 periods the span is 5 µs; one interrupt and 168 cycles per period
  // would add 5 and 840 to the counts below.
  const Ticks span = (to.now - from.now) * periods;
  // An event due exactly at the end also refuses the jump. The timer's repeat comes last because
  // it is the first step that changes anything: whenever an earlier test fails, the board is
  // untouched.
  if (p.scheduler.next_due_besides(timer.wake_up()) <= now->now + span || !timer.repeat(span)) return false;
  // The request's time stamp moves along with the timer, so requested_at() gives the time of the
  // last repeated tick, not of the first.
  p.nvic.shift_request(from.exception - kFirstIrqException, span);
  p.counters.interrupts_taken += (to.interrupts_taken - from.interrupts_taken) * periods;
  p.cycles_run += (to.cycles_run - from.cycles_run) * periods;
  // The timer's next update moved a span on, past the end, and nothing else is due before it.
  if (!p.scheduler.pass_quietly(now->now + span))
    throw std::logic_error("a tick period repeated over an event");
  return true;
}
std::uint32_t Board::vector_table() const { return parts_->scb.vtor(); }

void Board::reset(ResetKind kind, Ticks power_off) { parts_->reset(kind, power_off); }
std::optional<ResetKind> Board::pending_restart() const { return parts_->resets.pending_restart(); }
bool Board::held_in_reset() const { return parts_->resets.held(); }
void Board::core_restarted() { parts_->resets.core_restarted(); }
// Covers both orders: a reset already waiting stops the run here, and a later one finds the stored
// reason in Parts::reset. An empty reason would refuse nothing later.
void Board::refuse_restarts(std::string reason) {
  Parts& p = *parts_;
  p.restart_refusal = std::move(reason);
  if (p.resets.pending_restart()) p.run.fault(p.restart_refusal);
}

// Goes from one due event to the next, so that a stop requested by an event during the hold is
// noticed before time moves further. The carry is cleared at the end because the core starts its
// cycles anew.
void Board::pass_reset_hold() {
  Parts& p = *parts_;
  while (p.resets.held() && !p.run.requested()) p.scheduler.advance_to(p.scheduler.next_due());
  p.core_cycles.reset();
}

void Board::stop_at(Ticks when) { parts_->run.stop_at(when); }
void Board::stop_after_lines(unsigned lines) {
  // The count so far goes along because lines sent before this call are not reported again.
  parts_->run.stop_after_lines(lines, parts_->terminal.lines(3));
}
bool Board::stop_requested() const { return parts_->run.requested(); }
bool Board::stopped_by_fault() const { return parts_->run.faulted(); }
const std::string& Board::stop_reason() const { return parts_->run.reason(); }
void Board::request_stop(std::string reason) { parts_->run.request(std::move(reason)); }

void Board::on_serial_byte(std::function<void(int, std::uint8_t, Ticks)> sink) {
  parts_->terminal.on_byte(std::move(sink));
}
std::string_view Board::serial_output(int usart) const { return parts_->terminal.output(usart); }
std::uint64_t Board::serial_bytes(int usart) const { return parts_->terminal.bytes(usart); }
std::uint64_t Board::serial_lines(int usart) const { return parts_->terminal.lines(usart); }

void Board::record_vcd(std::ostream& out, WaveformWindow window, std::uint64_t timescale_ns) {
  Parts& p = *parts_;
  // A recording in progress is finished before its writer is replaced. The VCD and the session
  // have separate places, so both can run at once.
  p.stop_waveform(Parts::kVcd);
  p.waveforms[Parts::kVcd] =
      std::make_unique<VcdWriter>(out, now(), p.waveform_wires(), window, timescale_ns);
}

void Board::record_session(std::ostream& out, std::uint64_t samplerate_hz, WaveformWindow window) {
  Parts& p = *parts_;
  p.stop_waveform(Parts::kSession);
  p.waveforms[Parts::kSession] =
      std::make_unique<SigrokSessionWriter>(out, samplerate_hz, now(), p.waveform_wires(), window);
}

std::optional<std::size_t> Board::run_script(Script script) { return parts_->run_script(std::move(script)); }
const std::optional<ScriptFailure>& Board::script_failure() const { return parts_->script_book.failure; }
const std::vector<ScriptProgress>& Board::script_progress() const { return parts_->script_book.progress; }
bool Board::scripts_done() const { return parts_->script_book.unfinished == 0; }

void Board::send_serial(int usart, std::string_view bytes, std::uint32_t baud) {
  parts_->terminal.send(usart, bytes, BitClock::of_baud(baud));
}
std::size_t Board::serial_input_pending(int usart) const { return parts_->terminal.pending_input(usart); }

void Board::end_waveforms() {
  for (const Parts::Waveform which : {Parts::kVcd, Parts::kSession}) parts_->stop_waveform(which);
}

Counters Board::counters() const {
  // Works on a copy: the stored counters hold the interrupts and unmodelled accesses, and the rest
  // is fetched from the models at each call.
  Counters c = parts_->counters;
  c.bus_resets = parts_->onewire.bus().resets();
  c.bus_slots = parts_->onewire.bus().slots();
  c.serial_framing_errors = parts_->terminal.framing_errors(3);
  c.resets = parts_->resets.counts();
  return c;
}

std::vector<UnmodelledAccess> Board::unmodelled_accesses() const {
  std::vector<UnmodelledAccess> all;
  for (const auto& [address, access] : parts_->unmodelled) all.push_back(access);
  return all;
}

Board::Parts& Board::parts() { return *parts_; }

}  // namespace board
