#pragma once
// Runs a program the way its real caller does: argv, bytes on stdin, and
// stdout, stderr and the wait status collected whole. For black-box tests.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace testing_support {

struct RunResult {
  std::string out;
  std::string err;
  int exit_code = -1;   // when it exited
  int term_signal = 0;  // when a signal ended it
  bool timed_out = false;
};

struct RunOptions {
  std::string stdin_data;
  bool close_stdin = true;                                // close after writing stdin_data
  std::optional<std::map<std::string, std::string>> env;  // whole environment, or inherit
  std::optional<std::string> cwd;
  std::chrono::milliseconds timeout{30000};
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace testing_support

namespace testing_support {

// A program driven line by line: write to its stdin, read its stdout lines as
// they come, signal it. For tests that talk to a running program (and kill it
// at chosen points). Stderr is inherited.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();  // kills (SIGKILL) and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool write(std::string_view bytes);
  // One line without its line feed; nullopt on end of output or timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  void close_stdin();
  void kill(int signal);
  // Waits for the child; the raw wait status.
  int wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace testing_support
