/*
 * Renders one RunMetrics in two forms, as aligned text lines and as JSON. Both pass a handler's
 * figures through a helper of their own, load_text or load_json, which also serves the entry for
 * all handlers together, and both convert ticks with in_us and in_s. Where an optional figure is
 * absent, the text leaves its line out, while the JSON keeps the key with null.
 */
#include "analysis/metrics_report.h"

#include <cstdio>

#include "emu/exceptions.h"

namespace analysis {

namespace {

// Cuts the text at 255 characters. The values go through C varargs, which do not convert them to
// what the pattern names, hence the callers' casts to unsigned long long for %llu.
std::string format(const char* pattern, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, values...);
  return text;
}

// Dividing as doubles keeps the fraction of a microsecond that %.3f prints.
double in_us(board::Ticks ticks) {
  return static_cast<double>(ticks) / static_cast<double>(board::kTicksPerUs);
}
double in_s(board::Ticks ticks) {
  return static_cast<double>(ticks) / static_cast<double>(board::kTicksPerSecond);
}

std::string load_text(const HandlerLoad& load) {
  // Shares are fractions of 1 and become percent here: 0.125 prints as 12.5%. load_json writes
  // them unscaled.
  return format("%5.1f%% of the run, %5.1f%% of its busiest ms (from %.3f s), %llu taken", 100.0 * load.share,
                100.0 * load.busiest_share, in_s(load.busiest_at),
                static_cast<unsigned long long>(load.taken));
}

nlohmann::json load_json(const HandlerLoad& load) {
  return {{"taken", load.taken},
          {"cycles", load.cycles},
          {"load", load.share},
          {"busiest_ms_load", load.busiest_share},
          {"busiest_ms_from_s", in_s(load.busiest_at)},
          {"worst_latency_us", in_us(load.worst_latency)},
          {"longest_cycles", load.longest}};
}

}  // namespace

std::string microseconds(board::Ticks ticks) { return format("%.3f us", in_us(ticks)); }
// Takes a value already in percent, unlike the shares above: 12.5 gives 12.5%, but 0.125 gives
// 0.1%.
std::string percent(double value) { return format("%.1f%%", value); }

std::vector<std::string> stats_lines(const RunMetrics& m) {
  std::vector<std::string> lines;
  for (const HandlerLoad& load : m.handlers) {
    lines.push_back("interrupt load    " + emu::exception_name(load.exception) + ": " + load_text(load));
  }
  // With a single handler the total would repeat its line.
  if (m.handlers.size() > 1)
    lines.push_back("interrupt load    all handlers: " + load_text(m.all_interrupts));
  lines.push_back(m.worst_latency_exception == 0
                      ? std::string("worst latency     no interrupt taken")
                      : "worst latency     " + microseconds(m.worst_latency) + " from request to handler, " +
                            emu::exception_name(m.worst_latency_exception));
  lines.push_back(format("longest masked    %llu cycles with PRIMASK set",
                         static_cast<unsigned long long>(m.longest_masked)));
  if (m.lowest_sp) {
    // The function's name is appended after formatting, so its length does not count against
    // format's buffer.
    lines.push_back(format("deepest stack     %u of %u bytes (SP 0x%08x), in ", m.stack_used,
                           m.stack.top - m.stack.bottom, *m.lowest_sp) +
                    m.deepest_function);
  }
  if (m.cycles_per_reading) {
    lines.push_back(format("per reading       %llu cycles (%u readings)",
                           static_cast<unsigned long long>(*m.cycles_per_reading), m.readings));
  }
  return lines;
}

nlohmann::json metrics_json(const RunMetrics& m) {
  nlohmann::json handlers = nlohmann::json::array();
  for (const HandlerLoad& load : m.handlers) {
    nlohmann::json entry = load_json(load);
    entry["exception"] = load.exception;
    entry["name"] = emu::exception_name(load.exception);
    handlers.push_back(entry);
  }
  nlohmann::json json = {{"cycles", m.cycles},
                         {"handlers", handlers},
                         {"all_interrupts", load_json(m.all_interrupts)},
                         {"longest_masked_cycles", m.longest_masked},
                         {"worst_latency_us", in_us(m.worst_latency)},
                         {"readings", m.readings}};
  // Both arms are spelled as json because the conditional operator needs one common type; a
  // default-constructed json is null.
  json["worst_latency_exception"] = m.worst_latency_exception == 0
                                        ? nlohmann::json()
                                        : nlohmann::json(emu::exception_name(m.worst_latency_exception));
  json["cycles_per_reading"] =
      m.cycles_per_reading ? nlohmann::json(*m.cycles_per_reading) : nlohmann::json();
  nlohmann::json stack = {
      {"region_bottom", m.stack.bottom}, {"region_top", m.stack.top}, {"used_bytes", m.stack_used}};
  stack["lowest_sp"] = m.lowest_sp ? nlohmann::json(*m.lowest_sp) : nlohmann::json();
  // Written even when lowest_sp is null, in which case the text has no stack line.
  stack["function"] = m.deepest_function;
  json["stack"] = stack;
  return json;
}

}  // namespace analysis
