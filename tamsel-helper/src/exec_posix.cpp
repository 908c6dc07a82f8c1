#include "exec_posix.hpp"

namespace tamsel_helper {

// The sandboxed runners are not part of this build yet: every mode stops
// here with an error instead of running anything unconfined.
namespace {
common::Error not_built(const char* mode) {
  return common::Error(std::string("the ") + mode + " runner is not available in this build");
}
}  // namespace

common::Result<int> run_oneshot(const OneshotSpec&, SpecReader&) { return not_built("oneshot"); }
common::Result<int> run_stream(const StreamSpec&, SpecReader&) { return not_built("stream"); }
common::Result<int> run_agent(const RunAgentSpec&, SpecReader&) { return not_built("run-agent"); }

}  // namespace tamsel_helper
