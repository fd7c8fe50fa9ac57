// The timing diagram of one transaction as SVG: the waveform to scale, a row for the reset and one for
// each byte, slots labelled with their bit, each phase's window shaded, the sample period noted.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>

#include "trace/analysis.h"

namespace trace {

// The first Read Scratchpad, else the first transaction; nothing when there is none.
std::optional<std::size_t> default_transaction(const Analysis& analysis);

// `transaction` indexes analysis.network.transactions.
void write_svg(std::ostream& out, const Analysis& analysis, std::size_t transaction);

}  // namespace trace
