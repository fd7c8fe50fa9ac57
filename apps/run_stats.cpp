/*
 * Collects the figures of a finished run and renders them as aligned text for stderr or as JSON.
 * run_stats copies them from the board and the run's outcome into a RunStats, which stats_text and
 * stats_json then read without touching the board. It leaves the pseudo-terminal's drops and the
 * metric lines unset, so they have to be added before the text is made. Figures that a run does
 * not have are left out of both forms.
 */
#include "apps/run_stats.h"

#include <cstdarg>
#include <cstdio>

namespace apps {

namespace {

std::string count_text(std::uint64_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// "RCC+0x70 (2 reads), 0x50060800 (1 write)": each address no model answered, by block and offset; the
// first kShown of them.
std::string unmodelled_text(const std::vector<board::UnmodelledAccess>& accesses) {
  // The cap bounds the line's length: with 20 addresses, 16 are listed and the text ends in " and
  // 4 more addresses".
  constexpr std::size_t kShown = 16;
  std::string text;
  for (std::size_t i = 0; i < accesses.size() && i < kShown; ++i) {
    const board::UnmodelledAccess& a = accesses[i];
    if (!text.empty()) text += ", ";
    text += board::address_name(a.address) + " (";
    if (a.reads != 0) text += count_text(a.reads, "read");
    // The comma goes in when both counts are there, so an address that was just read shows "(2
    // reads)" without a "0 writes".
    if (a.reads != 0 && a.writes != 0) text += ", ";
    if (a.writes != 0) text += count_text(a.writes, "write");
    text += ")";
  }
  if (accesses.size() > kShown)
    text += " and " + std::to_string(accesses.size() - kShown) + " more addresses";
  return text;
}

// "2 pin, 1 power-on": the chip's resets by kind, empty when there were none.
std::string resets_text(const board::ResetCounts& resets) {
  std::string text;
  for (const board::ResetKind kind : board::kAllResetKinds) {
    // The counts are indexed by the kind's numeric value, so the enumerators and the array in
    // ResetCounts must stay in step.
    const std::uint64_t n = resets[static_cast<std::size_t>(kind)];
    if (n == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(n) + " " + board::reset_kind_name(kind);
  }
  return text;
}

// %llu wants unsigned long long, while uint64_t is unsigned long on some platforms; passing it
// directly would trip the format check on append there.
unsigned long long wide(std::uint64_t n) { return static_cast<unsigned long long>(n); }

// printf's formatting, appended to `text`.
__attribute__((format(printf, 2, 3))) void append(std::string& text, const char* format, ...) {
  // Two lists, because the first vsnprintf uses up the one it is given. The copy has to be made
  // before that call and needs its own va_end.
  std::va_list arguments, again;
  va_start(arguments, format);
  va_copy(again, arguments);
  // With a null buffer and size 0, vsnprintf writes nothing and returns the length the text would
  // have, without its terminator.
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  // A negative length is a formatting error and 0 is empty text: both leave `text` as it was.
  if (length > 0) {
    const std::size_t at = text.size();
    // vsnprintf also writes a terminating zero, so there is room for one byte more, cut off again
    // afterwards. Adding "abc" to 10 characters resizes to 14, writes from index 10 and shrinks to
    // 13.
    text.resize(at + static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data() + at, static_cast<std::size_t>(length) + 1, format, again);
    text.resize(at + static_cast<std::size_t>(length));
  }
  va_end(again);
}

}  // namespace

RunStats run_stats(const std::string& program, const board::Board& board, const board::RunOutcome& run,
                   double wall_seconds) {
  RunStats stats;
  stats.program = program;
  // A run that ended without a stop request has no reason to show, and is reported as stopped by a
  // fault.
  stats.stopped = board.stop_requested() ? board.stop_reason() : std::string("by a fault");
  // The cast comes before the division, so that fractions of a second are kept.
  stats.virtual_seconds = static_cast<double>(board.now()) / board::kTicksPerSecond;
  stats.wall_seconds = wall_seconds;
  stats.instructions = run.instructions;
  stats.counters = board.counters();
  stats.unmodelled = board.unmodelled_accesses();
  return stats;
}

// The labels are padded to 18 columns so that the values line up; a new line should keep to that.
// Optional figures drop their whole line when they are absent.
std::string stats_text(const RunStats& stats) {
  std::string text;
  const board::Counters& counters = stats.counters;
  append(text, "--- %s stats ---\n", stats.program.c_str());
  append(text, "stopped           %s\n", stats.stopped.c_str());
  append(text, "virtual time      %.6f s\n", stats.virtual_seconds);
  if (stats.instructions) append(text, "instructions      %llu\n", wide(*stats.instructions));
  append(text, "interrupts taken  %llu\n", wide(counters.interrupts_taken));
  append(text, "bus resets        %llu\n", wide(counters.bus_resets));
  append(text, "bus slots         %llu\n", wide(counters.bus_slots));
  append(text, "framing errors    %llu (USART3 TX)\n", wide(counters.serial_framing_errors));
  append(text, "unmodelled        %llu reads, %llu writes\n", wide(counters.unmodelled_reads),
         wide(counters.unmodelled_writes));
  // The text is made once, in the if itself, and its being empty decides that there is no line.
  if (const std::string resets = resets_text(counters.resets); !resets.empty())
    append(text, "resets            %s\n", resets.c_str());
  if (stats.pty) {
    append(text, "pseudo-terminal   %llu bytes dropped while no client had it open, %llu behind a slow one\n",
           wide(stats.pty->closed), wide(stats.pty->slow));
  }
  if (const std::string where = unmodelled_text(stats.unmodelled); !where.empty())
    append(text, "not modelled      %s\n", where.c_str());
  // Passed through "%s" and not as the format, so a percent sign in a metric line prints as it is.
  for (const std::string& line : stats.metric_lines) append(text, "%s\n", line.c_str());
  append(text, "wall time         %.3f s\n", stats.wall_seconds);
  append(text, "speed             %.2f x real time\n", stats.speed());
  return text;
}

// stderr keeps the figures out of the serial output, which goes to stdout.
void print_stats(const RunStats& stats) { std::fputs(stats_text(stats).c_str(), stderr); }

// Has the raw numbers under fixed keys, with units in the names of the times. The
// pseudo-terminal's drops, the metric lines and the list of unmodelled addresses appear in the
// text form alone.
nlohmann::json stats_json(const RunStats& stats) {
  const board::Counters& counters = stats.counters;
  nlohmann::json json = {{"program", stats.program},
                         {"stopped", stats.stopped},
                         {"virtual_time_s", stats.virtual_seconds},
                         {"interrupts_taken", counters.interrupts_taken},
                         {"bus_resets", counters.bus_resets},
                         {"bus_slots", counters.bus_slots},
                         {"serial_framing_errors", counters.serial_framing_errors},
                         {"unmodelled_reads", counters.unmodelled_reads},
                         {"unmodelled_writes", counters.unmodelled_writes},
                         {"wall_time_s", stats.wall_seconds},
                         {"speed", stats.speed()}};
  // Without a count the key is missing, not null, so a reader must test for it.
  if (stats.instructions) json["instructions"] = *stats.instructions;
  for (const board::ResetKind kind : board::kAllResetKinds) {
    // The first kind with a count creates the "resets" object, so a run without resets has no such
    // key at all.
    if (const std::uint64_t n = counters.resets[static_cast<std::size_t>(kind)]; n != 0)
      json["resets"][board::reset_kind_name(kind)] = n;
  }
  return json;
}

}  // namespace apps
