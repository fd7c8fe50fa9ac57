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
// the image's own sources go in, unless `toolchain` (own_source()).
void write_lcov(std::ostream& out, const std::string& test, const ExecutionRecord& record,
                const SourceMap& sources, const std::vector<std::uint32_t>& branches, bool toolchain = false);

// Whether a source file of the image is its own: named by an absolute path (as its build names it, so
// that genhtml finds it) outside /usr. The toolchain's are not: the C library and libgcc name theirs
// relative to a folder of the machine that built them, its headers lie under /usr.
bool own_source(const std::string& path);

}  // namespace analysis
