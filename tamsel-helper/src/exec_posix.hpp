#pragma once
// The executors of the four run modes. Each runs one spec to the end and
// returns the status the process should exit with, or the helper's own error.

#include "common/error/error.hpp"
#include "tamsel-helper/src/spec.hpp"
#include "tamsel-helper/src/spec_reader.hpp"

namespace tamsel_helper {

common::Result<int> run_oneshot(const OneshotSpec& spec, SpecReader& input);
common::Result<int> run_stream(const StreamSpec& spec, SpecReader& input);
common::Result<int> run_agent(const RunAgentSpec& spec, SpecReader& input);

}  // namespace tamsel_helper
