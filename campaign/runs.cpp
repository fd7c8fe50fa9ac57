/*
 * Finds the phases of a fault-free run and builds the campaign's list of runs from them. phases_of
 * cuts the reference run's pulses at the times its lines ended, then at the resets, and names each
 * segment by its slot count. build_runs crosses those phases with the temperatures and fault
 * kinds, then appends random and fixed cases and the copies for the emulated image. Shards and
 * tables know a run by its index in this list, so it must come out the same for the same plan and
 * phases: the random engine has a fixed seed.
 */
#include "campaign/runs.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "board/units.h"

namespace campaign {

namespace {

using board::Ticks;
using board::us;

constexpr const char* kRom = "220E6D33000000BB";  // the firmware's sensor, a DS1822
constexpr unsigned kLines = 3;                    // faults go into the first two readings
// A Match ROM is 8 command bits and 64 bits of ROM code, 72 slots in all; a scratchpad read is 9
// bytes, also 72. Counted from 0 within a segment, the command starts at slot 72 and its data at
// slot 80.
constexpr std::uint64_t kMatchSlots = 72, kCommandSlots = 8, kReadSlots = 72;

std::string sensor(const std::string& celsius) {
  return std::string("--sensor=ds1822:") + kRom + "@" + celsius;
}

// The segment after one reset: Match ROM, a command and what follows it, told apart by its length.
std::string segment_kind(std::uint64_t slots) {
  // With 72 + 8 + 72 = 152 slots a segment is a read; 96 or 104 carry two or three bytes after the
  // command and make a write. Other lengths count as a conversion, whose number of poll slots
  // varies.
  if (slots == 0) return "closing reset";
  if (slots == kMatchSlots + kCommandSlots + kReadSlots) return "read";
  if (slots == kMatchSlots + kCommandSlots + 16 || slots == kMatchSlots + kCommandSlots + 24) return "write";
  return "convert";
}

// Start times inside a phase: its beginning, a few odd microseconds in (slots are 65-85 us, so these
// fall at different points of a slot), and a third and two thirds of the way through.
std::vector<Ticks> starts_in(const Phase& p, bool reduced) {
  std::vector<Ticks> starts;
  const std::vector<std::uint64_t> micros =
      reduced ? std::vector<std::uint64_t>{7} : std::vector<std::uint64_t>{0, 9, 16, 37};
  // A start at or past the phase's end would fall into the next phase, so a short phase gets
  // fewer: one of 20 us keeps 0, 9 and 16 and drops 37.
  for (const std::uint64_t m : micros)
    if (p.from + us(m) < p.to) starts.push_back(p.from + us(m));
  const Ticks span = (p.to - p.from) / board::kTicksPerUs;
  // A span of 600 us adds starts at 200 and 400 us, in the reduced plan just the one at 400.
  if (span > 200) {
    for (const std::uint64_t third :
         reduced ? std::vector<std::uint64_t>{2} : std::vector<std::uint64_t>{1, 2})
      starts.push_back(p.from + us(span * third / 3));
  }
  return starts;
}

std::string us_text(Ticks t) { return std::to_string(t / board::kTicksPerUs) + " us"; }

}  // namespace

std::string seconds_text(Ticks t) {
  char text[32];
  const std::uint64_t micros = t / board::kTicksPerUs;
  // The padding to six digits carries the value: 63044 us becomes 0.063044, where an unpadded
  // remainder would read as 0.63044.
  std::snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(micros / 1000000),
                static_cast<unsigned long long>(micros % 1000000));
  return text;
}

std::vector<std::string> common_arguments(unsigned lines) {
  return {"--fast", "--conversion-scale=0.1", "--lines=" + std::to_string(lines)};
}

std::vector<Temperature> temperatures(const std::string& ramp_file) {
  std::vector<Temperature> list;
  for (const char* t : {"-55", "-10.125", "-0.0625", "0", "21.5", "63.4375", "85", "125"})
    list.push_back({t, {sensor(t)}});
  // The ramp stays last, since build_runs leaves it out of the four-bit runs by counting to
  // temps.size() - 1.
  list.push_back({"ramp", {std::string("--sensor=ds1822:") + kRom, "--temp-profile=" + ramp_file}});
  return list;
}

std::vector<Phase> phases_of(const std::vector<Pulse>& pulses, const std::vector<Ticks>& line_times,
                             unsigned readings) {
  std::vector<Phase> phases;
  // A reading spans from the end of the line before it (tick 0 for the first) to the end of its
  // own line; i is the first pulse not yet given to a reading.
  Ticks reading_start = 0;
  std::size_t i = 0;
  for (unsigned r = 0; r < readings && r < line_times.size(); ++r) {
    const std::string reading = "reading " + std::to_string(r + 1) + ", ";
    const Ticks line = line_times[r];
    std::vector<std::size_t> resets;
    std::size_t end = i;
    for (; end < pulses.size() && pulses[end].at < line; ++end)
      if (pulses[end].reset) resets.push_back(end);
    // Without a reset there is no segment to name, and resets.front() below needs one.
    if (resets.empty()) break;
    phases.push_back({reading + "pause", "pause", reading_start, pulses[resets.front()].at, 0, 0, {}});
    std::vector<unsigned> seen(4, 0);
    for (std::size_t s = 0; s < resets.size(); ++s) {
      const std::size_t first = resets[s] + 1;
      const std::size_t last = s + 1 < resets.size() ? resets[s + 1] : end;  // one past
      // A segment lasts until the next pulse, be it this reading's next reset or the first pulse
      // after the line; the line's own time stands in when the list has run out.
      const Ticks to = last < pulses.size() ? pulses[last].at : line;
      const std::uint64_t slots = last - first;
      const std::string kind = segment_kind(slots);
      std::string name = reading;
      name.append(kind);
      if (kind == "read") name.append(" ").append(std::to_string(++seen[0]));
      name.append(": ");
      const Ticks reset_at = pulses[resets[s]].at;
      // A reset with no slots after it has no slot_at(0), so it becomes a phase by itself before
      // anything below indexes its slots.
      if (slots == 0) {
        phases.push_back({reading + "closing reset", "reset", reset_at, to, 0, 0, {}});
        continue;
      }
      // These count slots from 0 within the segment and index pulses unchecked, so a segment that
      // gets here must hold the 80 slots of Match ROM and command.
      auto slot_at = [&](std::uint64_t k) { return pulses[first + k].at; };
      auto slot_no = [&](std::uint64_t k) { return pulses[first + k].slot; };
      auto slots_at = [&](std::uint64_t from_k, std::uint64_t to_k) {
        std::vector<Ticks> times;
        for (std::uint64_t k = from_k; k < to_k; ++k) times.push_back(slot_at(k));
        return times;
      };
      phases.push_back({name + "reset", "reset", reset_at, slot_at(0), 0, 0, {}});
      // The time range ends where the first command slot starts, while the slot range is inclusive
      // and ends at the 72nd slot.
      phases.push_back({name + "match rom", "match rom", slot_at(0), slot_at(kMatchSlots), slot_no(0),
                        slot_no(kMatchSlots - 1), slots_at(0, kMatchSlots)});
      // A segment of just 80 slots has no slot after its command to take a time from, so the
      // command phase lasts to the segment's end.
      const Ticks data_from = slots > kMatchSlots + kCommandSlots ? slot_at(kMatchSlots + kCommandSlots) : to;
      phases.push_back({name + "command", "command", slot_at(kMatchSlots), data_from, slot_no(kMatchSlots),
                        slot_no(kMatchSlots + kCommandSlots - 1),
                        slots_at(kMatchSlots, kMatchSlots + kCommandSlots)});
      if (slots > kMatchSlots + kCommandSlots) {
        const std::string data = kind == "convert" ? "poll" : kind;
        phases.push_back({name + data, data, data_from, to, slot_no(kMatchSlots + kCommandSlots),
                          slot_no(slots - 1), slots_at(kMatchSlots + kCommandSlots, slots)});
      }
    }
    // The wait for the line starts 1200 us after the last reset, past that reset and its presence
    // answer. It has no slots, so it gets shorts and glitches but no flipped bits.
    phases.push_back({reading + "line out", "pause", pulses[resets.back()].at + us(1200), line, 0, 0, {}});
    reading_start = line;
    i = end;
  }
  return phases;
}

std::vector<Run> build_runs(const Plan& plan, const std::vector<Phase>& phases,
                            const std::string& ramp_file) {
  std::vector<Run> runs;
  const std::vector<Temperature> temps = temperatures(ramp_file);
  auto add = [&](const Temperature& t, std::string kind, std::string phase, std::vector<std::string> fault,
                 unsigned lines = kLines) {
    Run run;
    run.kind = std::move(kind);
    run.phase = std::move(phase);
    run.temperature = t.label;
    run.arguments = common_arguments(lines);
    run.arguments.insert(run.arguments.end(), t.sensor_arguments.begin(), t.sensor_arguments.end());
    run.arguments.insert(run.arguments.end(), fault.begin(), fault.end());
    runs.push_back(std::move(run));
    // The pointer holds until the next add, which may move the vector's storage, so callers use it
    // at once to set a field.
    return &runs.back();
  };
  const std::vector<std::uint64_t> short_us =
      plan.reduced ? std::vector<std::uint64_t>{100, 600}
                   : std::vector<std::uint64_t>{5, 20, 70, 200, 480, 600, 1000, 3000, 10000};
  const std::vector<std::uint64_t> glitch_us =
      plan.reduced ? std::vector<std::uint64_t>{200} : std::vector<std::uint64_t>{10, 200, 2000, 20000};

  for (std::size_t ti = 0; ti < temps.size(); ++ti) {
    const Temperature& t = temps[ti];
    // In the reduced plan each temperature takes a share of the phases.
    auto mine = [&](std::size_t index) { return !plan.reduced || index % temps.size() == ti; };
    add(t, "none", "-", {});
    // Counts from 1 and moves on for skipped phases too, so the shares stay fixed. With nine
    // temperatures phases 1, 10 and 19 go to temps[1] and phase 9 to temps[0].
    std::size_t phase_index = 0;
    for (const Phase& p : phases) {
      ++phase_index;
      // A flipped bit at every slot, the poll's middle sampled.
      if (p.first_slot != 0) {
        for (std::uint64_t slot = p.first_slot; slot <= p.last_slot; ++slot) {
          // In the full plan a 100-slot poll has its first 8 and last 8 slots flipped and, between
          // them, those at k = 25, 50 and 75: 19 runs instead of 100.
          const std::uint64_t k = slot - p.first_slot, left = p.last_slot - slot;
          const bool edge = k < 8 || left < 8;
          if (p.kind == "poll" && !edge && k % 25 != 0) continue;
          // Nine temperatures make a cycle of 450 slots: temps[0] takes slots 450 and 900,
          // temps[1] takes 50 and 500, so together they sample one slot in 50 outside the polls.
          if (plan.reduced && (slot % (50 * temps.size()) != ti * 50 || p.kind == "poll")) continue;
          add(t, "flipped bit", p.kind, {"--flip-bit-at=" + std::to_string(slot)});
        }
      }
      if (!mine(phase_index)) continue;
      for (const Ticks start : starts_in(p, plan.reduced)) {
        // The reduced plan: one fault per phase, shorts and glitches by turns.
        if (plan.reduced && phase_index % 4 == 1) continue;
        const bool glitch_turn = phase_index % 3 == 0;
        for (const std::uint64_t d : short_us) {
          // Even phases get 100 us and odd ones 600 us. Phase 6 is a glitch turn, phase 7 gets the
          // 600 us short, phase 8 the 100 us one, and phase 9 nothing, as 9 % 4 is 1.
          if (plan.reduced && (glitch_turn || d != short_us[phase_index % 2])) continue;
          add(t, "short " + us_text(us(d)), p.kind,
              {"--short-at=" + seconds_text(start) + ":" + seconds_text(us(d))});
        }
        for (const std::uint64_t d : glitch_us) {
          if (plan.reduced && !glitch_turn) continue;
          add(t, "power glitch " + us_text(us(d)), p.kind,
              {"--detach-at=" + seconds_text(start), "--attach-at=" + seconds_text(start + us(d))});
        }
      }
    }
    // The crystal.
    if (!plan.reduced || ti == 1) add(t, "no crystal", "start-up", {"--no-crystal"});
    // The start-up time has no option of its own, so it is set on the run through the pointer that
    // add returns.
    for (const std::uint64_t startup_ms : {1, 2, 5, 50}) {
      if (plan.reduced && (startup_ms != 5 || ti != 2)) continue;
      add(t, "late crystal " + std::to_string(startup_ms) + " ms", "start-up", {})->crystal_startup =
          board::ms(startup_ms);
    }
    // A conversion that never ends, alone and with a power glitch in its poll.
    // (Each such reading polls 50000 slots: the reduced plan has only the command that once went wrong.)
    if (plan.reduced) continue;
    add(t, "stuck conversion", "poll", {"--stuck-conversion"}, 2);
    for (const Phase& p : phases) {
      if (p.kind != "poll") continue;
      // These offsets count from the poll's start and are not held against its reference end,
      // since a stuck conversion polls on: 50000 slots of at least 65 us last over 3 s, well past
      // 60 ms.
      for (const std::uint64_t at_ms :
           plan.reduced ? std::vector<std::uint64_t>{20} : std::vector<std::uint64_t>{1, 20, 60})
        add(t, "stuck conversion, power glitch 200 us", "poll",
            {"--stuck-conversion", "--detach-at=" + seconds_text(p.from + board::ms(at_ms)),
             "--attach-at=" + seconds_text(p.from + board::ms(at_ms) + us(200))},
            2);
    }
  }

  // Two sensors with the same ROM code: at one temperature the CRC holds; at two it may pass a mix.
  std::mt19937 random(9);
  // The draw is in sixteenths of a degree, from -880 to 2000, so six decimals print it exactly:
  // -162 gives -10.125000. Changing the order of the draws changes the runs that follow, and
  // shards made before and after would no longer merge.
  std::uniform_int_distribution<int> sixteenths(-55 * 16, 125 * 16);
  const unsigned pairs = plan.reduced ? 5 : 3000;
  for (unsigned n = 0; n < pairs; ++n) {
    const std::string a = std::to_string(sixteenths(random) / 16.0);
    // One pair in ten reuses a. Two draws that happen to match also count as the same temperature,
    // because the test below compares the texts.
    const std::string b = n % 10 == 0 ? a : std::to_string(sixteenths(random) / 16.0);
    Temperature pair{a == b ? a : "pair", {sensor(a), sensor(b)}};
    Run* run =
        add(pair, a == b ? "duplicate ROM code, same temperature" : "duplicate ROM code, two temperatures",
            "-", {}, 2);
    run->crc_limit = a != b;
  }
  // Four flipped bits inside one scratchpad read: the CRC-8 misses some four-bit errors.
  for (const Phase& p : phases) {
    if (p.kind != "read" || p.name.find("reading 2") == std::string::npos) continue;
    const unsigned runs_here = plan.reduced ? 4 : 300;
    std::uniform_int_distribution<std::uint64_t> slot(p.first_slot, p.last_slot);
    for (unsigned n = 0; n < runs_here; ++n) {
      std::vector<std::string> flips;
      std::vector<std::uint64_t> chosen;
      while (chosen.size() < 4) {
        const std::uint64_t s = slot(random);
        // A slot already chosen is drawn again, so the run flips four different bits.
        if (std::find(chosen.begin(), chosen.end(), s) == chosen.end()) chosen.push_back(s);
      }
      for (const std::uint64_t s : chosen) flips.push_back("--flip-bit-at=" + std::to_string(s));
      add(temps[n % (temps.size() - 1)], "four flipped bits in one read", "read", flips)->crc_limit = true;
    }
  }

  // The commands that once printed a wrong value, as they were found.
  const std::string s = std::string("--sensor=ds1822:") + kRom;
  // These are whole command lines that do not pass through add, so they have the common arguments
  // and a sensor just where written out.
  const std::vector<std::vector<std::string>> found = {
      {"--flip-bit-at=40", "--lines=2", "--fast"},
      {"--detach-at=1.2", "--attach-at=1.2002", "--lines=3", "--fast"},
      {"--fast", "--stuck-conversion", s + "@-10.125", "--detach-at=1.0", "--attach-at=1.0002", "--lines=2"},
      {"--fast", "--conversion-scale=0.1", s + "@-55", "--short-at=0.1281:0.0001", "--lines=2"},
      {"--fast", "--conversion-scale=0.1", s + "@63.4375", "--short-at=0.114005:0.0004", "--lines=2"},
      {"--fast", "--conversion-scale=0.1", s + "@21.5", "--short-at=0.232:0.003", "--lines=3"},
      // A reset in the Match ROM before Convert T: the sensor heard Read ROM and sent its code into the poll.
      {"--fast", "--conversion-scale=0.1", s + "@21.5", "--short-at=0.063044:0.000480", "--lines=3"}};
  for (const std::vector<std::string>& arguments : found) {
    for (const Engine engine : {Engine::Native, Engine::Emulated}) {
      // The reduced plan runs those at full conversion length (seconds of virtual time) natively only.
      const bool scaled =
          std::find(arguments.begin(), arguments.end(), "--conversion-scale=0.1") != arguments.end();
      if (plan.reduced && !scaled && engine == Engine::Emulated) continue;
      Run run;
      run.engine = engine;
      run.kind = "once wrong";
      run.phase = "-";
      run.temperature = "-";
      run.arguments = arguments;
      runs.push_back(std::move(run));
    }
  }

  // Everything (or a sample) on the emulated image as well.
  const std::size_t native = runs.size();
  // emu_every must be at least 1, as at 0 the index would never move. With 10, runs 0, 10, 20 and
  // so on are copied.
  for (std::size_t i = 0; i < native; i += plan.emu_every) {
    // Copied by value, because push_back may move the storage a reference points into. Appending
    // at the end leaves the numbers of the earlier runs unchanged.
    Run copy = runs[i];
    copy.engine = Engine::Emulated;
    runs.push_back(std::move(copy));
  }
  return runs;
}

}  // namespace campaign
