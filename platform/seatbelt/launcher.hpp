#pragma once
// The launcher's road, shared by `sandbox-exec` and by a program that confines
// a child of its own (tamsel-helper): the platform tool's argument list
// (-p PROFILE, -DNAME=VALUE..., --, command) is compiled strictly, translated
// into what the kernel can enforce, enforced on the calling process, and the
// command then replaces it: same pid, so whoever watches the pid watches the
// command. One road, so the helper's sandbox is the tool's to the letter.

#include <memory>
#include <string>
#include <vector>

#include "platform/seatbelt/confine.hpp"

namespace seatbelt {

// The platform tool's exit statuses.
constexpr int kExitUsage = 64;    // bad command line
constexpr int kExitProfile = 65;  // the profile does not compile
constexpr int kExitOs = 71;       // the sandbox cannot be enforced, or the command did not start

// Never returns. The calling process must be single-threaded. The command is
// found through the PATH of the calling process's environment, which it
// inherits. A failure is written to standard error as the tool writes it
// ("sandbox-exec: ...") and ends the process with the tool's status.
[[noreturn]] void exec_sandboxed(const std::vector<std::string>& args);

// The same road in two halves, for a program that forks the process to be
// confined: the argument list compiled and translated once, before the fork
// (so that the new process copies none of that work's memory on write), and
// then enforced in the new process. A failure to compile or translate is
// kept and reported by `exec_prepared`, where `exec_sandboxed` reports it:
// on the confined process's standard error, with the tool's status.
//
// With `terminal_channel` (a unix socket), the command gets a pseudo-terminal
// of the sandbox's own instance, made once the sandbox is in place, as its
// controlling terminal and its three standard streams; the terminal's master
// goes back over the channel before the command executes. A terminal made
// outside would have no name in the sandbox, where the host's are out of
// sight. The calling process must lead a session without a terminal.
class PreparedSandbox;
[[noreturn]] void exec_prepared(PreparedSandbox& prepared, int terminal_channel = -1);
class PreparedSandbox {
 public:
  explicit PreparedSandbox(const std::vector<std::string>& args, UserLinks links = UserLinks::FollowedAsPlanned,
                           Leftovers leftovers = {});
  PreparedSandbox(PreparedSandbox&&) noexcept;
  ~PreparedSandbox();

 private:
  friend void exec_prepared(PreparedSandbox& prepared, int terminal_channel);
  struct State;
  std::unique_ptr<State> state_;
};

// What `sandbox-exec --explain` prints for an argument list, or the failure
// with its status; runs nothing.
struct Explanation {
  int status = 0;
  std::string text;  // the report, or the failure
};
Explanation explain_sandbox(const std::vector<std::string>& args);

}  // namespace seatbelt
