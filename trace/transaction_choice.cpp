/*
 * Reads the value of --transactions and turns it into the transactions to show.
 * parse_transaction_choice checks the text and fills either range or ends, shown applies that to
 * the real number of transactions, and describe puts the resulting indices into words. Users'
 * numbers start at 1 and indices at 0; the shift is made in shown and undone in describe.
 */
#include "trace/transaction_choice.h"

#include <algorithm>
#include <cstdint>

#include "common/text.h"
#include "trace/options.h"

namespace trace {

namespace {

constexpr std::size_t kMostShown = 1000;  // a page of at most this many diagrams

// text is the piece to parse and whole the full option value, so the error quotes what the user
// typed. The minimum of 1 keeps first - 1 in shown from wrapping.
std::size_t count_of(const std::string& text, const std::string& whole) {
  try {
    return common::parse_whole_number(text, 1, UINT32_MAX, "a whole number");
  } catch (const common::InputError& e) {
    throw UsageError("--transactions " + common::quoted(whole) + ": " + e.what());
  }
}

}  // namespace

std::vector<std::size_t> TransactionChoice::shown(std::size_t count, std::optional<std::size_t> also) const {
  std::vector<std::size_t> indices;
  if (range) {
    for (std::size_t i = range->first - 1; i < std::min(range->second, count); ++i) indices.push_back(i);
  } else {
    // One pass with both tests keeps the indices ascending and free of duplicates when the ends
    // overlap: with ends 5, a count of 12 gives 0-4 and 7-11, and a count of 8 gives 0-7.
    for (std::size_t i = 0; i < count; ++i)
      if (i < ends || i >= count - std::min(count, ends)) indices.push_back(i);
  }
  // The search and the insertion both rely on indices being sorted, and the insertion keeps them
  // so. An index past the end is ignored.
  if (also && *also < count && !std::binary_search(indices.begin(), indices.end(), *also))
    indices.insert(std::upper_bound(indices.begin(), indices.end(), *also), *also);
  return indices;
}

std::string TransactionChoice::describe(const std::vector<std::size_t>& shown, std::size_t count) {
  if (shown.size() == count) return "all " + std::to_string(count) + " transactions";
  std::string runs;
  // Each pass takes one run of neighbouring indices: 0, 1, 2, 6, 8, 9 of 20 become "transactions
  // 1-3, 7 and 9-10 of 20".
  for (std::size_t i = 0; i < shown.size();) {
    std::size_t j = i;
    while (j + 1 < shown.size() && shown[j + 1] == shown[j] + 1) ++j;
    std::string run = std::to_string(shown[i] + 1);
    if (j > i) run.append("-").append(std::to_string(shown[j] + 1));
    if (!runs.empty()) runs.append(j + 1 == shown.size() ? " and " : ", ");
    runs.append(run);
    i = j + 1;
  }
  return (shown.empty() ? std::string("no transaction") : "transactions " + runs) + " of " +
         std::to_string(count);
}

TransactionChoice parse_transaction_choice(const std::string& text) {
  TransactionChoice choice;
  const auto dash = text.find('-');
  if (dash == std::string::npos) {
    choice.ends = count_of(text, text);
    if (2 * choice.ends > kMostShown)
      throw UsageError("--transactions " + text + ": at most " + std::to_string(kMostShown / 2) +
                       " at each end (a page of " + std::to_string(kMostShown) + " diagrams)");
    return choice;
  }
  const std::size_t first = count_of(text.substr(0, dash), text),
                    last = count_of(text.substr(dash + 1), text);
  if (last < first) throw UsageError("--transactions " + text + ": ends before it starts");
  // Both ends are included, so 1-1000 passes and 1-1001 does not. The order check above keeps this
  // subtraction from wrapping.
  if (last - first + 1 > kMostShown)
    throw UsageError("--transactions " + text + ": at most " + std::to_string(kMostShown) +
                     " transactions on a page");
  choice.range = {first, last};
  return choice;
}

}  // namespace trace
