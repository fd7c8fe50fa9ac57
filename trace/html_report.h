// One self-contained page (no scripts, nothing fetched at view time): where the capture came from, the
// verdict, each phase against its window as tables and distributions, a timeline of the whole capture,
// the readings over time sensor by sensor, and the chosen transactions listed and drawn. It fits a
// window 1280 px wide, and its size grows with the transactions chosen, never with the capture.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trace/analysis.h"
#include "trace/comparison.h"
#include "trace/transaction_choice.h"

namespace trace {

// What the page is of, above the verdict.
struct PageOrigin {
  std::string title;                                       // the page's title
  std::vector<std::pair<std::string, std::string>> facts;  // label and value, in order
};

// The capture's file, its format, sample rate and length (write_html adds the channels it analysed).
PageOrigin capture_origin(const Analysis& analysis);

struct PageRequest {
  PageOrigin origin;
  TransactionChoice transactions;
  std::optional<std::size_t> transaction;  // also drawn (from 0), as --transaction asks
};

void write_html(std::ostream& out, const Analysis& analysis, const std::optional<Comparison>& comparison,
                const PageRequest& request);

// A page that says why there is no analysis (`problem`, one line).
void write_unanalysed_html(std::ostream& out, const std::string& problem);

}  // namespace trace
