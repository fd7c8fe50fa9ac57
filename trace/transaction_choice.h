// Which transactions a page lists and draws: FIRST-LAST as the summary numbers them, or the first and
// last N. What a page holds grows with these, never with the capture.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trace {

struct TransactionChoice {
  std::optional<std::pair<std::size_t, std::size_t>> range;  // FIRST-LAST, from 1
  std::size_t ends = 5;                                      // else the first and last this many

  // Indices (from 0) into `count` transactions, ascending; `also` (from 0) among them.
  std::vector<std::size_t> shown(std::size_t count, std::optional<std::size_t> also = {}) const;
  // "transactions 1-5 and 1196-1200 of 1200", "all 3 transactions"
  static std::string describe(const std::vector<std::size_t>& shown, std::size_t count);
};

// "FIRST-LAST" or "N"; UsageError (trace/options.h) naming --transactions otherwise.
TransactionChoice parse_transaction_choice(const std::string& text);

}  // namespace trace
