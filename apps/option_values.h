// The values the run options take, each from its text: counts, decimals, times, ports, the serial bytes
// of --rx, a short on the line, a cycle limit, a temperature profile. Each refuses a bad value with a
// UsageError that quotes it; the option's name is put before it by the one who applies the option.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/run_limits.h"
#include "board/script/scenario.h"
#include "board/script/script.h"
#include "board/time.h"
#include "common/usage_error.h"

namespace apps {

using common::UsageError;

// A whole number from 1 to `max`.
std::uint64_t parse_count(const std::string& text, std::uint64_t max);
// A plain decimal number from `min` to `max`, in `unit` (as the message names it).
double parse_decimal(const std::string& text, double min, double max, const std::string& unit);
// A factor above 0 and at most a million (--conversion-scale).
double parse_scale(const std::string& text);
std::uint16_t parse_port(const std::string& text);  // 0 to 65535
int parse_exit_code(const std::string& text);       // 0 to 255
// Seconds of virtual time, earlier than the board can run.
board::Ticks parse_time(std::string_view text);

// A sigrok session's sample rate as tempnode-trace reads one ("4 MHz", "24MHz", "500 kHz", "1000000"),
// which the session can have (board::samplerate_problem).
std::uint64_t parse_samplerate(const std::string& text);
// A VCD timescale in nanoseconds: "1ns", "10ns", "100ns" or "1us" (a space before the unit allowed).
std::uint64_t parse_vcd_timescale(const std::string& text);

// The ways a run goes (--engine): "fast" (false), with the fast paths, or "reference" (true), every tick
// and instruction; nothing for any other name.
std::optional<bool> reference_engine(std::string_view name);
bool parse_engine(const std::string& text);

// Whether a --sensor value names its own timing (an /OPTION other than parasite).
bool names_timing(std::string_view sensor);

// "TEXT[@S]": bytes arriving on USART3's RX, at S seconds or shortly after the firmware set its port up.
board::SerialInput parse_rx(const std::string& text);
// "S[:DURATION]": the 1-Wire line held low from S, for DURATION or for good.
board::LineHeldLow parse_short(const std::string& text);
// "S[:OFF]": the board without power from S for OFF (default board::kDefaultPowerOff), then a power-on
// reset.
board::ResetAt parse_power_cycle(const std::string& text);
// "FUNCTION=CYCLES".
analysis::FunctionLimit parse_function_limit(const std::string& text);
// "seconds,celsius" lines from a regular file (a pipe or a device could block the run or never end).
std::vector<board::TemperaturePoint> read_profile(const std::string& path);

// The scripts of --expect-text (the run ends once TEXT has been sent) and --fail-text (it fails if ever).
board::Script expect_text(const std::string& text);
board::Script fail_text(const std::string& text);

// "a\r\n", "\x41" and "\\" in, the bytes out; UsageError names a bad escape.
std::string unescape(std::string_view text);

}  // namespace apps
