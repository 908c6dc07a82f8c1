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
  long max_rss_kib = 0;  // the most memory it held, as the kernel counts it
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

namespace testing_support {

using Env = std::map<std::string, std::string>;

// A long-running program (a server, a daemon under test) with a whole
// environment of its own, stdin from /dev/null or given bytes, stdout and
// stderr into files, or stdout into a pipe the test reads.
class Process {
 public:
  struct Options {
    Env env;
    std::string stdout_path = "/dev/null";
    std::string stderr_path = "/dev/null";
    std::optional<std::string> stdin_data;
    bool stdout_pipe = false;
  };
  // argv[0] is looked up in the test's PATH.
  Process(const std::vector<std::string>& argv, const Options& options);
  ~Process();  // SIGKILL and reap when still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return out_; }
  bool running();
  // The exit status (128 + the signal after a signal) when it ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace testing_support
