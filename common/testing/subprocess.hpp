#pragma once
// Runs a program the way its real caller does: argv, bytes on stdin, and
// stdout, stderr and the wait status collected whole. For black-box tests.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
  std::string out;
  std::string err;
  int exit_code = -1;    // when it exited
  int term_signal = 0;   // when a signal ended it
  bool timed_out = false;
};

struct RunOptions {
  std::string stdin_data;
  bool close_stdin = true;  // close after writing stdin_data
  std::optional<std::map<std::string, std::string>> env;  // whole environment, or inherit
  std::optional<std::string> cwd;
  std::chrono::milliseconds timeout{30000};
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace testing_support
