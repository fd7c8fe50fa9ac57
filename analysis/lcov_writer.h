// A run's coverage as an lcov tracefile (geninfo(1)): per source file its functions with the times
// they were entered, every line with code and how often it ran, and each conditional branch taken
// and not taken, mapped to its line. lcov merges several runs' files; genhtml renders them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "analysis/execution_record.h"
#include "analysis/source_map.h"

namespace analysis {

// `branches`: every conditional branch of the image (conditional_branches()), so that those never run
// count too. `test` names the run (letters, digits and underscores are kept, the rest become _). Only
// the image's own sources go in (named by an absolute path outside /usr), unless `toolchain`.
void write_lcov(std::ostream& out, const std::string& test, const ExecutionRecord& record,
                const SourceMap& sources, const std::vector<std::uint32_t>& branches, bool toolchain = false);

}  // namespace analysis
