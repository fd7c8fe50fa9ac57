/*
 * Turns the command line into an Options, prints the help text and finds the capture channel that
 * an option means. Parsing and help share the table in settings(): parse_options looks each option
 * up there and lets its row store the value, while usage_text prints the same rows. Rules that tie
 * options together are checked after the loop, so options may come in any order. Channels are
 * resolved in a separate step, because a name or index can only be checked against a loaded
 * capture. The checks made here report bad input by throwing UsageError.
 */
#include "trace/options.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>

#include "board/chip/serial_rate.h"
#include "common/text.h"
#include "trace/link_layer.h"
#include "trace/report_text.h"

namespace trace {

namespace {

// One row of the option table. Parsing and help both read it, so a new option needs a row here and
// no other change to either loop.
struct Setting {
  const char* name;
  const char* value;  // "" for a flag
  const char* help;
  // Stores the value in the Options; a flag's gets an empty string. It may throw UsageError, in
  // which case parse_options returns nothing.
  std::function<void(Options&, const std::string&)> apply;
  // When false, parse_options refuses a second use of the option. Flags are not checked, so giving
  // one twice does no harm.
  bool repeatable = false;
};

// Puts the option's name before the parser's message and changes the exception type, so that a bad
// number is reported as a UsageError like the other mistakes.
std::uint64_t whole_number(const std::string& text, const std::string& what, std::uint64_t low,
                           std::uint64_t high) {
  try {
    return common::parse_whole_number(text, low, high, "a whole number");
  } catch (const common::InputError& e) {
    throw UsageError(what + " " + e.what());
  }
}

// The longest window a user may give: far past any 1-Wire phase, short of the unbounded mark.
constexpr std::uint64_t kLongestGivenUs = 10'000'000;

// PHASE=MIN-MAX, whole microseconds: a known master judged by its own window for one phase.
GivenWindow parse_window(const std::string& text) {
  const std::string what = "--window " + common::quoted(text);
  const auto equals = text.find('=');
  // The dash is looked for only after the equals sign, so a dash in the phase name is not taken
  // for the range's. A missing equals sign leaves dash at npos too, and one check covers both.
  const auto dash = equals == std::string::npos ? std::string::npos : text.find('-', equals);
  if (dash == std::string::npos)
    throw UsageError(what + ": expected PHASE=MIN-MAX in whole microseconds, as write0_low=62-65");
  const std::string name = text.substr(0, equals);
  const std::optional<Phase> phase = phase_named(name);
  if (!phase)
    throw UsageError(what + ": no phase " + common::quoted(name) + " (the phases: " + phase_keys() + ")");
  // For write0_low=62-65 the equals sign is at 10 and the dash at 13: MIN is the 2 characters from
  // 11, "62", and MAX is all from 14, "65".
  const auto low =
      whole_number(text.substr(equals + 1, dash - equals - 1), what + ": MIN", 0, kLongestGivenUs);
  const auto high = whole_number(text.substr(dash + 1), what + ": MAX", 0, kLongestGivenUs);
  if (low > high) throw UsageError(what + ": the range is reversed (MIN above MAX)");
  if (low == high) throw UsageError(what + ": the range is empty (MIN equals MAX)");
  // The casts lose nothing, since kLongestGivenUs is far below the 32-bit limit.
  return {*phase, {static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(high)}};
}

// Built on the first call and kept until the program ends, so parse_options can hold a pointer to
// a row. The order of the rows is their order in the help.
const std::vector<Setting>& settings() {
  static const std::vector<Setting> kSettings{
      {"--onewire", "CHANNEL",
       "the 1-Wire line: a channel name or index (from 0); default: the one channel carrying 1-Wire traffic",
       [](Options& o, const std::string& v) { o.onewire = v; }},
      {"--uart", "CHANNEL[:BAUD]",
       "also decode this USART TX line (8N1, default 115200 baud) and match each text line to the reading "
       "before it",
       [](Options& o, const std::string& v) {
         // The last colon splits: D1:9600 is channel D1 at 9600 baud. A channel whose own name
         // holds a colon therefore has to be given with its rate, or by index.
         const auto colon = v.rfind(':');
         // Without a colon the count is npos, which takes the whole value as the channel and
         // leaves the default baud.
         o.uart = v.substr(0, colon);
         if (colon != std::string::npos)
           o.baud = static_cast<std::uint32_t>(
               whole_number(v.substr(colon + 1), "--uart baud", 50, board::kMaxSerialBaud));
         // Catches a value such as ":9600", which has a rate but no channel.
         if (o.uart->empty()) throw UsageError("--uart " + common::quoted(v) + " names no channel");
       }},
      {"--json", "FILE", "write the analysis as JSON to FILE (- for stdout; the summary then goes to stderr)",
       [](Options& o, const std::string& v) { o.json = v; }},
      {"--svg", "FILE", "write the timing diagram of one transaction as SVG",
       [](Options& o, const std::string& v) { o.svg = v; }},
      {"--transaction", "N",
       "the transaction the diagram shows, numbered as in the summary (default: the first Read Scratchpad)",
       [](Options& o, const std::string& v) {
         o.transaction = whole_number(v, "--transaction", 1, UINT32_MAX);
       }},
      {"--html", "FILE",
       "write a self-contained report page: verdict, phases, a timeline of the capture, readings per sensor, "
       "distributions, and the chosen transactions listed and drawn",
       [](Options& o, const std::string& v) { o.html = v; }},
      {"--transactions", "FIRST-LAST|N",
       "the transactions the page lists and draws: FIRST-LAST as the summary numbers them, or the first and "
       "last N (default 5)",
       [](Options& o, const std::string& v) { o.transactions = parse_transaction_choice(v); }},
      {"--against", "OTHER",
       "compare with another capture (of the simulated board, say) phase by phase; exit 1 when a median "
       "differs by more than the tolerance",
       [](Options& o, const std::string& v) { o.against = v; }},
      {"--tolerance-us", "X",
       "for --against: the difference of medians allowed (default: two sample periods of the coarser "
       "capture)",
       [](Options& o, const std::string& v) {
         // Checked first because strtod alone stops at trailing junk without an error and also
         // accepts inf and nan.
         if (!common::plain_decimal(v))
           throw UsageError("--tolerance-us " + common::quoted(v) + " is not a plain decimal number");
         o.tolerance_us = std::strtod(v.c_str(), nullptr);
       }},
      {"--window", "PHASE=MIN-MAX",
       "judge PHASE (a key of the JSON report's phases: reset_low, write0_low, ...) by this window in whole "
       "microseconds instead of the published one, as a known master's own; repeatable, each phase once. "
       "Every report says which windows were given",
       [](Options& o, const std::string& v) {
         // This option is repeatable, so parse_options does not look for duplicates; the rule of
         // one window per phase is kept here instead.
         const GivenWindow given = parse_window(v);
         for (const GivenWindow& earlier : o.windows)
           if (earlier.phase == given.phase)
             throw UsageError("--window: " + std::string(info(given.phase).key) + " given twice");
         o.windows.push_back(given);
       },
       true},
      {"--fit-sensor", "",
       "print, instead of the summary, the tempnode-emu --sensor-timing (or a --sensor each where their "
       "holds differ) and the scenario board lines whose presence wait, presence low and hold reproduce what "
       "the capture's sensors did; exit 1 when no sensor answered",
       [](Options& o, const std::string&) { o.fit_sensor = true; }},
      {"--help", "", "this text", [](Options& o, const std::string&) { o.help = true; }},
  };
  return kSettings;
}

// Words wrapped at 110 columns, continuation lines indented by `indent`.
std::string wrapped(const std::string& text, std::size_t indent) {
  constexpr std::size_t kWidth = 110;
  std::string out;
  // The caller has already filled the first line up to the indent, so counting starts there. A
  // column equal to the indent means that the line has no word yet.
  std::size_t column = indent;
  for (std::size_t at = 0; at < text.size();) {
    // After the last word find gives npos, which min turns into the end of the text; the step past
    // it then ends the loop.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string word = text.substr(at, end - at);
    // The 1 is the space before the word: at column 100 a word of 9 characters still fits, one of
    // 10 moves to the next line. A word too long for any line is not broken but stands on its own.
    if (column > indent && column + 1 + word.size() > kWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (column > indent) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    at = end + 1;
  }
  return out;
}

std::string channel_list(const Capture& capture) {
  std::string list;
  for (std::size_t i = 0; i < capture.channels.size(); ++i)
    list += (i ? ", " : "") + std::to_string(i) + " " + common::quoted(capture.channels[i].name);
  return list;
}

// Why a channel was dropped while the capture was read: not the user's choice of it.
std::string left_out(const Capture& capture, const Channel& channel) {
  return "left out at " + fixed(capture.seconds(channel.dropped_at), 6) +
         " s, where the capture passed the " + std::to_string(capture.edge_limit) +
         " level changes kept of all its channels together and this one had the most";
}

}  // namespace

Options parse_options(const std::vector<std::string>& arguments) {
  Options options;
  bool have_capture = false;
  std::vector<std::string> given;  // options with a value: each takes one
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string name = arguments[i];
    // Done before the test for two dashes, which would otherwise take -h for the capture's name.
    if (name == "-h") name = "--help";
    if (name.rfind("--", 0) != 0) {
      if (have_capture) throw UsageError("one capture only; " + common::quoted(name) + " is a second one");
      options.capture = name;
      have_capture = true;
      continue;
    }
    std::optional<std::string> value;
    // Only the first equals sign splits, so --window=write0_low=62-65 keeps write0_low=62-65 whole
    // as its value.
    if (const auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const Setting* setting = nullptr;
    for (const Setting& s : settings())
      if (name == s.name) setting = &s;
    if (!setting) throw UsageError("unknown option " + common::quoted(name));
    if (*setting->value == '\0') {
      // An empty value counts as well: --help= is refused.
      if (value) throw UsageError(name + " takes no value");
      setting->apply(options, "");
      continue;
    }
    if (!value) {
      // The next argument is taken as it stands, even with a leading dash, which is what lets
      // "--json -" mean stdout.
      if (++i == arguments.size()) throw UsageError(name + " needs " + setting->value);
      value = arguments[i];
    }
    // The name has lost its value by now, so --json=a and --json b count as the same option.
    if (!setting->repeatable && std::find(given.begin(), given.end(), name) != given.end())
      throw UsageError(name + " given twice: it takes one value");
    given.push_back(name);
    setting->apply(options, *value);
  }
  // Help needs no capture, but the checks on combined options below still apply to it.
  if (!options.help && !have_capture) throw UsageError("no capture given");
  if (options.tolerance_us && !options.against) throw UsageError("--tolerance-us needs --against OTHER");
  if (options.fit_sensor && options.against)
    throw UsageError("--fit-sensor prints no comparison: run --against OTHER without it");
  if (options.transaction && !options.svg && !options.html)
    throw UsageError("--transaction needs --svg or --html");
  if (options.transactions && !options.html) throw UsageError("--transactions needs --html");
  return options;
}

// The exit statuses and limits are written out as plain text here, so a change to either has to be
// repeated by hand.
std::string usage_text() {
  std::string text =
      "usage: tempnode-trace [OPTION]... CAPTURE\n"
      "Analyses a logic-analyser capture of a 1-Wire bus (a sigrok session file .sr, any sample rate and "
      "number\n"
      "of channels, or a VCD file): decodes every transaction, holds every phase against the published "
      "windows\n"
      "and prints a summary table. Exit status: 0 every phase inside its window, no fault (the line held\n"
      "low, a reset unanswered, a read slot the master held), no glitch and, with --uart, lines judged and\n"
      "every one matched; 1 not (or no reset at all on the line), or a report that cannot be written; 2 a "
      "bad\n"
      "option, or a capture unreadable or whose time base makes no 1-Wire sense.\n\noptions:\n";
  for (const Setting& s : settings()) {
    std::string head = std::string("  ") + s.name + (*s.value ? std::string(" ") + s.value : "");
    // Help starts at column 26. The head of --onewire is 19 characters long and gets 7 spaces;
    // that of --transactions has 29 and takes a line of its own.
    text += head + (head.size() < 26 ? std::string(26 - head.size(), ' ') : "\n" + std::string(26, ' '));
    text += wrapped(s.help, 26) + "\n";
  }
  text +=
      "\nLimits: at most 8000000 level changes are kept (a busier channel is dropped), 2 GiB of session\n"
      "samples (89 s at 24 MHz) and 1 GiB of VCD are read; only regular files are read.\n";
  return text;
}

// Names go before indexes: a channel named "3" is chosen over the one at index 3.
std::size_t select_channel(const Capture& capture, const std::string& wanted, const char* option) {
  const std::string named = std::string(option) + " " + common::quoted(wanted);
  std::optional<std::size_t> found;
  std::string same_name;
  for (std::size_t i = 0; i < capture.channels.size(); ++i) {
    if (capture.channels[i].name != wanted) continue;
    if (!found) found = i;
    same_name += (same_name.empty() ? "" : ", ") + std::to_string(i);
  }
  // The list holds nothing but indexes, so a comma in it means at least two channels share the
  // name.
  if (same_name.find(',') != std::string::npos)
    throw UsageError(named + ": channels " + same_name + " all have this name; name one by its index");
  const bool digits = !wanted.empty() && wanted.find_first_not_of("0123456789") == std::string::npos;
  // At most five digits reach stoul, so it cannot throw for a number out of range.
  if (!found && digits && wanted.size() < 6 && std::stoul(wanted) < capture.channels.size())
    found = std::stoul(wanted);
  if (!found) throw UsageError(named + ": no such channel (there are " + channel_list(capture) + ")");
  const Channel& channel = capture.channels[*found];
  // Dropped channels stay in the capture's list, so the user learns why this one cannot be used
  // instead of being told it does not exist.
  if (channel.dropped)
    throw UsageError(
        named + ": " + left_out(capture, channel) +
        "; a shorter capture, or one without busier channels, is read whole (see --help, Limits)");
  return *found;
}

std::size_t select_onewire(const Capture& capture, const std::optional<std::string>& wanted) {
  // A channel the user names is taken without testing it for 1-Wire traffic.
  if (wanted) return select_channel(capture, *wanted, "--onewire");
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < capture.channels.size(); ++i)
    if (!capture.channels[i].dropped && carries_onewire(capture, capture.channels[i]))
      candidates.push_back(i);
  if (candidates.size() == 1) return candidates[0];
  if (candidates.empty()) {
    // Collects what is known against each channel. Every part brings its own leading semicolon, so
    // an empty text leaves the message well formed.
    std::string measured;
    for (const Channel& channel : capture.channels) {
      if (channel.dropped)
        measured += "; " + common::quoted(channel.name) + " was " + left_out(capture, channel);
      if (const std::optional<std::string> problem = time_base_problem(capture, channel))
        measured += "; " + *problem;
    }
    throw UsageError(
        "no channel carries 1-Wire traffic (a reset followed by slots); name one with --onewire (there are " +
        channel_list(capture) + ")" + measured);
  }
  std::string names;
  for (const std::size_t i : candidates)
    names += (names.empty() ? "" : ", ") + common::quoted(capture.channels[i].name);
  throw UsageError("several channels carry 1-Wire traffic (" + names + "); name one with --onewire");
}

}  // namespace trace
