/*
 * Runs one test case on a simulated board and gathers what the run leaves behind, so that runs on
 * different engines can be compared. A run queues scripts on a new board, builds a core on it,
 * writes the case's parameters into RAM and lets the core go until a fixed virtual time. The
 * comparison either reports each difference to gtest or answers with a plain bool.
 */
#include "tests/image/tick_wait_rig.h"

#include <algorithm>
#include <cstring>

#include "emu/elf_image.h"

namespace tick_wait_rig {

namespace {

const std::string kTicksImage = std::string(TEMPNODE_FIXTURES) + "/ticks.elf";
constexpr std::uint32_t kParamsAddress = 0x20000200;
// Bytes copied from the start of RAM into each Outcome, 4 KiB; comparisons of RAM reach that far.
constexpr std::uint32_t kRamInUse = 0x1000;

// Loaded on the first call and shared by later runs.
const emu::ElfImage& ticks_image() {
  static const emu::ElfImage image = emu::ElfImage::load(kTicksImage);
  return image;
}

// Every counter both engines count, in order.
std::vector<std::uint64_t> counted_alike(const emu::CoreStats& stats) {
  std::vector<std::uint64_t> counters;
  for (std::size_t i = 0; i < emu::kCoreCounterCount; ++i)
    if (emu::same_on_both_engines(i)) counters.push_back(emu::core_counter(stats, i));
  return counters;
}

bool same_accesses(const std::vector<emu::BoardAccess>& a, const std::vector<emu::BoardAccess>& b) {
  // The form with both ends makes lists of different lengths unequal instead of reading past the
  // shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const emu::BoardAccess& x, const emu::BoardAccess& y) {
                      return x.address == y.address && x.value == y.value && x.size == y.size &&
                             x.write == y.write && x.at == y.at;
                    });
}

}  // namespace

Outcome run(const Case& c, emu::CoreOptions options) {
  Outcome out;
  // This replaces a callback the caller put in `options`; without the flag the caller's own stays
  // in place.
  if (c.observe_accesses)
    options.on_board_access = [&out](const emu::BoardAccess& access) { out.accesses.push_back(access); };
  board::Board board;
  board::Script serial;
  serial.name = "bytes";
  for (const auto& [pause, bytes] : c.bytes) {
    serial.steps.emplace_back().action = board::step::Delay{pause};
    serial.steps.emplace_back().action = board::step::WriteSerial{bytes};
  }
  board.run_script(serial);
  board::Script quiet;
  quiet.name = "quiet";
  // The test for 0 is needed: with a period of 0, `t` would never grow. A period of 23 µs gives
  // 521 delays, the last ending at 11,983 µs, inside the 12 ms run.
  for (board::Ticks t = c.quiet; c.quiet != 0 && t < kRunFor; t += c.quiet)
    quiet.steps.emplace_back().action = board::step::Delay{c.quiet};
  board.run_script(quiet);
  board::Script resets;
  resets.name = "resets";
  // `reset_at` must have at least as many entries as `resets`, since both are read by the same
  // index.
  for (std::size_t i = 0; i < c.resets.size(); ++i) resets.steps.push_back({c.resets[i], c.reset_at[i], {}});
  board.run_script(resets);
  emu::Core core(board, ticks_image(), options);
  // The twelve parameter words go over as 48 bytes in the host's byte order, before the first
  // instruction runs.
  std::array<std::uint8_t, sizeof c.params> params;
  std::memcpy(params.data(), c.params.data(), params.size());
  EXPECT_TRUE(core.debug_write(kParamsAddress, params));
  board.stop_at(kRunFor);
  out.result = core.run();
  out.stats = core.stats();
  for (int r = 0; r < emu::kRegisterCount; ++r)
    out.registers[r] = core.read_register(static_cast<emu::Register>(r));
  out.ram = core.read_memory(emu::kRamBase, kRamInUse);
  out.now = board.now();
  out.counters = board.counters();
  return out;
}

Outcome run(const Case& c, emu::Execution execution) {
  emu::CoreOptions options;
  options.execution = execution;
  return run(c, options);
}

void expect_same(const Outcome& fast, const Outcome& reference) {
  EXPECT_EQ(fast.result.stop, reference.result.stop);
  EXPECT_EQ(fast.result.message, reference.result.message);
  EXPECT_EQ(fast.now, reference.now);
  EXPECT_EQ(fast.registers, reference.registers);
  EXPECT_EQ(fast.ram, reference.ram);
  EXPECT_EQ(fast.counters.interrupts_taken, reference.counters.interrupts_taken);
  EXPECT_EQ(fast.counters.unmodelled_reads, reference.counters.unmodelled_reads);
  EXPECT_EQ(fast.counters.unmodelled_writes, reference.counters.unmodelled_writes);
  EXPECT_TRUE(same_accesses(fast.accesses, reference.accesses));
  for (std::size_t i = 0; i < emu::kCoreCounterCount; ++i) {
    if (!emu::same_on_both_engines(i)) continue;
    EXPECT_EQ(emu::core_counter(fast.stats, i), emu::core_counter(reference.stats, i))
        << emu::core_counter_name(i);
  }
}

bool differs(const Outcome& a, const Outcome& b) {
  // Must list the same fields as expect_same, but raises no test failure, so a test can demand a
  // difference.
  return a.result.stop != b.result.stop || a.result.message != b.result.message || a.now != b.now ||
         a.registers != b.registers || a.ram != b.ram ||
         a.counters.interrupts_taken != b.counters.interrupts_taken ||
         a.counters.unmodelled_reads != b.counters.unmodelled_reads ||
         a.counters.unmodelled_writes != b.counters.unmodelled_writes ||
         counted_alike(a.stats) != counted_alike(b.stats) || !same_accesses(a.accesses, b.accesses);
}

}  // namespace tick_wait_rig
