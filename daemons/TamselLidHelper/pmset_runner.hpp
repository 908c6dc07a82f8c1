#pragma once
// Runs the power-management tool and turns how it ended into a result: success
// on status 0; otherwise the launch error, or the status with the tool's
// standard-error text. Blocks the calling thread for the tool's whole run.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error/error.hpp"

namespace lid_helper {

struct PmsetError {
  enum class Kind { processLaunchFailed, nonZeroExit };
  Kind kind = Kind::nonZeroExit;
  std::string launchError;  // processLaunchFailed: the system's launch error
  std::int32_t status = 0;  // nonZeroExit: the termination status
  std::string stderrText;   // nonZeroExit: UTF-8, or "<non-utf8 stderr>"

  // The value's plain textual form, for the log:
  // nonZeroExit(status: 3, stderr: " boom\n").
  std::string text() const;
  // The text replies carry: "pmset exited 3: boom".
  std::string describe() const;
};

using PmsetResult = common::Result<void, PmsetError>;

namespace PmsetRunner {

// The tool's arguments after its path.
inline const std::vector<std::string> kDisableSleep = {"-b", "disablesleep", "1"};
inline const std::vector<std::string> kRestoreSleep = {"-b", "disablesleep", "0"};

// Within 60 seconds, reading and waiting: past that the tool is killed and
// the run fails as "(no end within 60 seconds)".
PmsetResult run(const std::string& tool, const std::vector<std::string>& arguments);
// The same within `limit`.
PmsetResult run(const std::string& tool, const std::vector<std::string>& arguments, std::chrono::seconds limit);

}  // namespace PmsetRunner

}  // namespace lid_helper
