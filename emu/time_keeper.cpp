#include "emu/time_keeper.h"

#include <algorithm>

#include "emu/engine.h"
#include "emu/run_control.h"

namespace emu {

TimeKeeper::TimeKeeper(board::Board& board, Engine& engine, RunControl& run, const CoreOptions& options)
    : port_(board, options.timing.flash_miss_extra, options.observer),
      engine_(engine),
      run_(run),
      skip_idle_loops_(options.execution == Execution::Fast),
      on_board_access_(options.on_board_access),
      flash_delay_(8, 0),
      buses_(options.timing),
      clocks_(board.clocks()) {}

void TimeKeeper::open_block(std::uint32_t address, std::uint32_t size, const CachedBlock& block) {
  settle_branch(address, block);
  waiting_ = address == last_block_ && block.repeats_unchanged && !board_touched_;
  if (waiting_ && skip_idle_loops_ && !debugger_watching_) skip_repeats(address, block);
  last_block_ = address;
  last_block_size_ = size;
  board_touched_ = false;
}

// The branch that ended the last block costs its pipeline refill when it was taken.
void TimeKeeper::settle_branch(std::uint32_t address, const CachedBlock& block) {
  if (last_end_ == BlockEnd::Straight) return;
  if (last_end_ == BlockEnd::Branch || address != fall_through_) {
    spend(last_refill_.to(address, block.timing.starts_wide));
  }
  last_end_ = BlockEnd::Straight;
}

// The flash delays of the block's instruction lines and literals if it starts now, in the order it
// reads them; flash_delay_[k] holds the sum of those before read k.
std::uint64_t TimeKeeper::flash_delays(const CachedBlock& cached) {
  std::uint64_t delay = 0;
  if (cached.only_line != kNoAddress) {  // flash_delay_[0] is always 0
    delay = port_.fetch(cached.only_line, block_start_);
    flash_delay_[1] = delay;
  } else {
    const std::vector<FlashRead>& reads = cached.timing.flash_reads;
    if (flash_delay_.size() <= reads.size()) flash_delay_.resize(reads.size() + 1);
    std::uint64_t* before = flash_delay_.data();
    for (const FlashRead& read : reads) {
      *before++ = delay;
      const std::uint64_t at = block_start_ + read.at + delay;
      delay += read.data ? port_.read_flash_data(read.address) : port_.fetch(read.address, at);
    }
    *before = delay;
  }
  stats_.flash_stall_cycles += delay;
  return delay;
}

void TimeKeeper::start_block(std::uint32_t address, const CachedBlock& block) {
  running_ = &block;
  bus_stalls_ = 0;
  next_access_ = 0;
  charge(block.timing.cycles + flash_delays(block));
  if (block.observed) [[unlikely]]
    report_block(address, block);
  last_end_ = block.timing.end;
  fall_through_ = address + block.size;
  last_refill_ = block.timing.refill;
  stats_.instructions += block.timing.instructions;
  stats_.blocks += 1;
}

// The block just ran through and loops back to itself having touched no peripheral, so it will find
// memory as it left it and do exactly the same again, until an interrupt changes memory; and an
// interrupt can only come with a board event. So the iterations up to the next look at the board are
// counted here without being run: exactly as many as would have run. Each costs what the one just run
// would cost again: its instructions, the branch back, and the flash reads, which after one pass find
// the accelerator as they leave it.
void TimeKeeper::skip_repeats(std::uint32_t address, const CachedBlock& block) {
  if (pending_ >= budget_) return;
  const std::uint64_t iteration =
      block.timing.cycles + flash_delays(block) + block.timing.refill.to(address, block.timing.starts_wide);
  const std::uint64_t repeats = (static_cast<std::uint64_t>(budget_ - pending_) + iteration - 1) / iteration;
  const std::uint64_t cycles = repeats * iteration;
  stats_.flash_stall_cycles += (repeats - 1) * flash_delay_[block.timing.flash_reads.size()];
  spend(cycles);
  stats_.skipped_cycles += cycles;
  stats_.instructions += repeats * block.timing.instructions;
  if (block.observed) [[unlikely]]
    port_.observe(Observed{Observed::Repeated, {}, {}, repeats, cycles, {}});
}

Moment TimeKeeper::moment(std::int64_t past_board) const {
  const board::Ticks now = port_.board().now();
  const std::uint64_t hz = port_.board().core_hz();
  const std::uint64_t cycles = static_cast<std::uint64_t>(past_board < 0 ? -past_board : past_board);
  const auto ticks =
      static_cast<board::Ticks>(static_cast<unsigned __int128>(cycles) * board::kTicksPerSecond / hz);
  return {stats_.cycles, past_board < 0 ? now - std::min(now, ticks) : now + ticks, hz};
}

void TimeKeeper::report_stall(std::uint64_t cycles, const BusAccess* access) {
  if (cycles != 0 && running_ != nullptr && running_->observed)
    port_.observe(Observed{Observed::Stalled, {}, {}, cycles, access ? access->start : 0u, {}});
}

// Just charged: the block's own cycles and its flash delays (their sum is the last of flash_delay_).
void TimeKeeper::report_block(std::uint32_t address, const CachedBlock& block) {
  const std::uint64_t flash = flash_delay_[block.timing.flash_reads.size()];
  BlockRun run;
  run.address = address;
  run.costs = block.timing.costs;
  run.flash_cycles = flash;
  run.end = block.timing.end;
  run.sp = engine_.read(Register::Sp);
  run.start = moment(pending_);
  run.start.cycle -= block.timing.cycles + flash;
  port_.observe(Observed{Observed::Block, run, {}, 0, 0, {}});
}

// An exception due as the handler returns is tail-chained: the board is brought to the return's end.
void TimeKeeper::catch_up_for_return() {
  if (pending_ + static_cast<std::int64_t>(running_cycles_) >= budget_) {
    advance_board_to(block_start_ + running_cycles_);
    refresh();
  }
}

void TimeKeeper::refresh() {
  recheck_exception();
  const board::Board& board = port_.board();
  if (board.stop_requested()) return board_stopped();
  board::Ticks now = board.now();
  budget_ = static_cast<std::int64_t>(cycles_until(std::min(board.next_event(), now + kLongestStretch)));
  // To the next block start, whatever the board's lead.
  if (halt_requested() || board.pending_restart()) budget_ = kHaltBudget;
}

// The core stood still through the hold: the board is where the core is once it ends.
bool TimeKeeper::restart_core() {
  run_board();
  if (!port_.restart_core()) {
    refresh();
    return false;
  }
  pending_ = 0;
  last_end_ = BlockEnd::Straight;
  last_block_ = kNoAddress;
  board_touched_ = false;
  waiting_ = false;
  exception_ = 0;
  buses_.reset();
  refresh();
  if (observer() != nullptr) [[unlikely]]
    port_.observe(Observed{Observed::Reset, {}, {}, 0, 0, now()});
  return true;
}

void TimeKeeper::board_stopped() {
  run_.end({port_.board().stopped_by_fault() ? Stop::Fault : Stop::Board, port_.board().stop_reason()});
}

// Whole core cycles from now to `when`, rounded up (at least 1): the board is never run past it.
std::uint64_t TimeKeeper::cycles_until(board::Ticks when) {
  const board::Ticks now = port_.board().now();
  if (when <= now) return 1;
  return std::max<std::uint64_t>(port_.board().core_clock().cycles_covering(when - now), 1);
}

// The board sees an access at the time it reaches the peripheral: its instruction's place in the block,
// after the flash delays and bus stalls before it, plus the bus's own transfer.
void TimeKeeper::place_access(std::uint32_t address, bool write) {
  unsigned element = 0;
  std::uint64_t at = block_start_ + bus_stalls_ + 1;  // the data phase
  const BusAccess* access = placed_access(address, write, element);
  if (access != nullptr) at += access->start + flash_delay_[access->flash_reads] + element;
  const PeripheralBuses::Transfer transfer = buses_.access(address, write, at, clocks_);
  if (observer() != nullptr) [[unlikely]]
    report_stall(transfer.stall, access);
  bus_stalls_ += transfer.stall;
  stats_.bus_stall_cycles += transfer.stall;
  charge(transfer.stall);
  advance_board_to(transfer.done);
}

// Which of the running block's loads and stores made the access: the first one not yet made whose
// address, worked out from the registers as they stand (the emulator keeps them current at every
// access), is this one.
const BusAccess* TimeKeeper::placed_access(std::uint32_t address, bool write, unsigned& element) {
  if (running_ == nullptr) return nullptr;
  const std::vector<BusAccess>& accesses = running_->timing.accesses;
  for (std::size_t k = next_access_; k < accesses.size(); ++k) {
    const BusAccess& access = accesses[k];
    if (access.write != write) continue;
    // The last one, of a single element, needs no look at the registers.
    const bool last = !access.known && access.elements == 1 && k + 1 == accesses.size();
    const std::uint32_t offset = last ? 0 : address - first_address(access);
    if (offset % 4 != 0 || offset / 4 >= access.elements) continue;
    element = offset / 4;
    next_access_ = element + 1u < access.elements ? k : k + 1;
    return &access;
  }
  ++stats_.unplaced_accesses;
  return next_access_ < accesses.size() ? &accesses[next_access_] : nullptr;
}

std::uint32_t TimeKeeper::first_address(const BusAccess& access) {
  if (access.known) return access.address;
  std::uint32_t address =
      engine_.read(static_cast<Register>(access.base)) + static_cast<std::uint32_t>(access.offset);
  if (access.index >= 0) address += engine_.read(static_cast<Register>(access.index)) << access.shift;
  return address;
}

// To the core cycle `cycle`, unless the board is there already.
void TimeKeeper::advance_board_to(std::uint64_t cycle) {
  const std::int64_t behind = static_cast<std::int64_t>(cycle - block_start_) + pending_;
  if (behind <= 0) return;
  port_.run_cycles(static_cast<std::uint64_t>(behind));
  pending_ -= behind;
}

std::uint32_t TimeKeeper::device_read(std::uint32_t address, unsigned size) {
  board_touched_ = true;
  place_access(address, false);
  const std::uint32_t value = port_.read(address, size);
  if (on_board_access_) on_board_access_({address, value, size, false, port_.board().now()});
  refresh();
  return value;
}

void TimeKeeper::device_write(std::uint32_t address, std::uint32_t value, unsigned size) {
  board_touched_ = true;
  place_access(address, true);
  port_.write(address, value, size);
  if (on_board_access_) on_board_access_({address, value, size, true, port_.board().now()});
  refresh();
}

}  // namespace emu
