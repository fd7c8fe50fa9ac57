// tempnode-trace's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/usage_error.h"
#include "trace/capture.h"
#include "trace/timing.h"
#include "trace/transaction_choice.h"

namespace trace {

struct Options {
  std::string capture;
  std::optional<std::string> onewire;  // channel name or index
  std::optional<std::string> uart;
  std::uint32_t baud = 115200;
  std::optional<std::string> json, svg, html;     // files; json "-" is stdout
  std::optional<std::size_t> transaction;         // from 1, as the summary numbers them
  std::optional<TransactionChoice> transactions;  // those the page lists and draws
  std::optional<std::string> against;
  std::optional<double> tolerance_us;
  std::vector<GivenWindow> windows;  // in place of the published ones, each phase once
  bool fit_sensor = false;
  bool help = false;
};

using common::UsageError;  // a bad command line

Options parse_options(const std::vector<std::string>& arguments);
std::string usage_text();

// The channel an option names (its name, else its index from 0), or the one that carries 1-Wire
// traffic when `wanted` is empty. Throws UsageError naming the channels there are.
std::size_t select_onewire(const Capture& capture, const std::optional<std::string>& wanted);
std::size_t select_channel(const Capture& capture, const std::string& wanted, const char* option);

}  // namespace trace
