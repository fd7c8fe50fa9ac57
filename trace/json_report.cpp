/*
 * Builds one JSON object from a finished analysis and prints it in a single dump at the end. The
 * helpers each turn one piece (a window, a phase table, a transaction, a comparison) into a Json
 * value, and write_json assembles them. The ordered type keeps keys in insertion order, so the
 * order of the statements is the order in the output. A value that was not measured or not decoded
 * is written as null and its key stays; serial_judged and against are the two keys left out when
 * they do not apply.
 */
#include "trace/json_report.h"

#include <nlohmann/json.hpp>
#include <ostream>

#include "trace/report_text.h"

namespace trace {

namespace {

using Json = nlohmann::ordered_json;

// A pair [low, high]. A window without an upper limit becomes [low, null], so a reader must test
// the second element before comparing with it.
Json window_json(const board::onewire_windows::Window& window) {
  return Json::array({window.low_us, window.bounded() ? Json(window.high_us) : Json(nullptr)});
}

// An engaged false or 0 stays false or 0, distinct from the null of an empty optional. Both
// branches are wrapped in Json because the conditional needs one common type.
template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Phases are keyed by name, and one that never occurred is listed too, with count 0. The summary
// is indexed by the phase's enum value, so the two must stay in step.
Json phases_json(const Analysis& a) {
  Json phases = Json::object();
  for (const PhaseInfo& phase : a.timing.phases) {
    const PhaseSummary& s = a.timing.summary[static_cast<std::size_t>(phase.phase)];
    // With a count of 0 there is no minimum, median or maximum to report, so these become null
    // instead of a misleading number.
    auto value = [&](double v) { return s.count ? Json(v) : Json(nullptr); };
    phases[phase.key] = {{"count", s.count},
                         {"min_us", value(s.min_us)},
                         {"median_us", value(s.median_us)},
                         {"max_us", value(s.max_us)},
                         {"window_us", window_json(phase.window)},
                         {"outside", s.outside}};
  }
  return phases;
}

// The index counts from 0 but "number" counts from 1, as the --transaction option does.
Json transaction_json(const Analysis& a, std::size_t index) {
  const Transaction& t = a.network.transactions[index];
  auto byte_text = [](const std::optional<std::uint8_t>& byte) {
    return byte ? Json(hex_bytes(std::span(&*byte, 1))) : Json(nullptr);
  };
  Json temperature = nullptr;
  // Dividing by 16.0 keeps the fraction: 401 sixteenths become 25.0625.
  if (t.sixteenths) temperature = *t.sixteenths / 16.0;
  Json poll = nullptr;
  if (t.poll) {
    // Until a poll slot reads 1, done holds the kNoSample marker, which must not enter the
    // arithmetic. The busy time runs from the fall of the first poll slot to the fall of the first
    // slot that read 1, so it is 0 when the first slot already did.
    const bool done = t.poll->done != kNoSample;
    poll = {{"read_slots", t.poll->slots},
            {"busy_slots", t.poll->busy},
            {"busy_ms", done ? Json(a.capture.us(t.poll->done - t.poll->first) / 1000) : Json(nullptr)},
            {"done_at_s", done ? Json(a.capture.seconds(t.poll->done)) : Json(nullptr)},
            {"zeros_after_done", t.poll->zeros_after_done}};
  }
  // A command name is null when no whole command byte was seen, and "unknown" when the byte is not
  // in the command table.
  return {{"number", index + 1},
          {"start_s", a.capture.seconds(a.link.resets[t.reset].low.fall)},
          {"presence", t.presence},
          {"rom_command", byte_text(t.rom_command)},
          {"rom_command_name", t.rom_command ? Json(rom_command_name(*t.rom_command)) : Json(nullptr)},
          {"rom", t.rom ? Json(hex_bytes(*t.rom)) : Json(nullptr)},
          {"function", byte_text(t.function)},
          {"function_name", t.function ? Json(function_name(*t.function)) : Json(nullptr)},
          {"written", hex_bytes(t.written)},
          {"read", hex_bytes(t.read)},
          {"after_read", hex_bytes(t.after_read)},
          {"poll", poll},
          {"external_power", optional_json(t.external_power)},
          {"rom_crc_ok", optional_json(t.rom_crc_ok)},
          {"scratchpad_crc_ok", optional_json(t.scratchpad_crc_ok)},
          {"crc_ok", optional_json(t.crc_ok)},
          {"temperature_c", temperature},
          {"notes", t.notes}};
}

Json given_windows_json(const Timing& timing) {
  Json given = Json::object();
  for (const GivenWindow& g : timing.given)
    given[info(g.phase).key] = {{"window_us", window_json(g.window)},
                                {"published_us", window_json(info(g.phase).window)}};
  return given;
}

// The difference is this capture's median minus the other's: 62 against 60 gives 2. It is null
// unless both captures have a median.
Json comparison_json(const Comparison& c) {
  Json phases = Json::array();
  for (const PhaseDifference& d : c.phases)
    phases.push_back(
        {{"phase", info(d.phase).key},
         {"driven_by", driver_key(info(d.phase).driver)},
         {"median_us", optional_json(d.median_us)},
         {"other_median_us", optional_json(d.other_median_us)},
         {"difference_us",
          d.median_us && d.other_median_us ? Json(*d.median_us - *d.other_median_us) : Json(nullptr)},
         {"differs", d.differs}});
  return {{"other", c.other_path},
          {"tolerance_us", c.tolerance_us},
          {"phases", phases},
          {"differs", c.differs()}};
}

}  // namespace

void write_json(std::ostream& out, const Analysis& a, const std::optional<Comparison>& comparison) {
  Json report;
  report["capture"] = a.path;
  report["format"] = a.capture.format;
  report["samplerate_hz"] = a.capture.samplerate_hz;
  report["duration_s"] = a.capture.seconds(a.capture.samples);
  report["onewire_channel"] = a.onewire_channel().name;
  report["uart_channel"] = a.uart ? Json(a.capture.channels[*a.uart].name) : Json(nullptr);
  report["baud"] = a.uart ? Json(a.baud) : Json(nullptr);
  report["passed"] = passed(a, comparison);
  report["windows_given"] = given_windows_json(a.timing);
  report["phases"] = phases_json(a);
  // Each list starts as an explicit empty array, since a key that is never pushed to would
  // otherwise come out as null and not as [].
  report["search"] = Json::array();
  for (const board::RomCode& rom : a.network.search) report["search"].push_back(hex_bytes(rom));
  report["alarm_search"] = Json::array();
  for (const board::RomCode& rom : a.network.alarm) report["alarm_search"].push_back(hex_bytes(rom));
  report["transactions"] = Json::array();
  for (std::size_t i = 0; i < a.network.transactions.size(); ++i)
    report["transactions"].push_back(transaction_json(a, i));
  report["violations"] = Json::array();
  // The window comes from the analysis's own timing, not from info(), whose window
  // given_windows_json labels as published.
  for (const Violation& v : a.timing.violations)
    report["violations"].push_back({{"at_s", a.capture.seconds(v.at)},
                                    {"phase", info(v.phase).key},
                                    {"value_us", v.value_us},
                                    {"window_us", window_json(a.timing.phase(v.phase).window)},
                                    {"consequence", consequence(v)}});
  report["faults"] = Json::array();
  for (const Fault& f : a.faults)
    report["faults"].push_back(
        {{"at_s", a.capture.seconds(f.at)}, {"kind", fault_key(f.kind)}, {"what", f.what}});
  report["glitches"] = Json::array();
  // A glitch is one sample long by definition, so its length is the sample period: 0.25 µs at 4
  // MHz.
  for (const Glitch& g : a.link.glitches)
    report["glitches"].push_back({{"at_s", a.capture.seconds(g.at)},
                                  {"level", g.high ? "high" : "low"},
                                  {"length_us", a.capture.period_us()},
                                  {"effect", glitch_effect(g)}});
  report["serial"] = Json::array();
  for (const SerialCheck& c : a.serial)
    report["serial"].push_back({{"at_s", a.capture.seconds(c.line.at)},
                                {"text", c.line.text},
                                {"expected", c.expected},
                                {"matches", optional_json(c.matches)},
                                {"framing_errors", c.line.framing_errors}});
  if (a.uart) report["serial_judged"] = a.serial_judged();
  report["limitations"] = limitations(a);
  if (comparison) report["against"] = comparison_json(*comparison);
  // Bytes that are not UTF-8 (serial garbage) become U+FFFD rather than stopping the report.
  out << report.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

}  // namespace trace
