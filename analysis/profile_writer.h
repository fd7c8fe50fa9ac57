// A run's cycle profile, in two forms: callgrind's format (cycles per instruction and line under each
// function, and the calls with their inclusive cycles; callgrind_annotate, KCachegrind and QCachegrind
// read it), and folded stacks (one line per distinct stack, "outer;inner cycles", for flame graphs).
// Interrupt handlers are roots of their own: no cycle of theirs counts towards what they interrupted.
#pragma once

#include <ostream>
#include <string>

#include "analysis/execution_record.h"
#include "analysis/source_map.h"

namespace analysis {

// `command` is what ran, for the header (the image's path).
void write_callgrind(std::ostream& out, const std::string& command, const ExecutionRecord& record,
                     const SourceMap& sources);
void write_folded(std::ostream& out, const ExecutionRecord& record);

}  // namespace analysis
