#include "daemons/TamselLidHelper/PmsetRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/text/quoted.hpp"
#include "common/text/unicode_space.hpp"
#include "common/text/utf8.hpp"

extern char** environ;

namespace lid_helper {

std::string PmsetError::text() const {
  if (kind == Kind::processLaunchFailed) return "processLaunchFailed(" + quoted::debug_quoted(launchError) + ")";
  return "nonZeroExit(status: " + std::to_string(status) + ", stderr: " + quoted::debug_quoted(stderrText) + ")";
}

std::string PmsetError::describe() const {
  if (kind == Kind::processLaunchFailed) return "pmset launch failed: " + launchError;
  return "pmset exited " + std::to_string(status) + ": " + std::string(unicode_space::trim(stderrText));
}

namespace PmsetRunner {

namespace {

PmsetError launch_failed(int errnum) {
  PmsetError error;
  error.kind = PmsetError::Kind::processLaunchFailed;
  error.launchError = common::os_error(errnum).message();
  return error;
}

// Reads both pipes to their end together, so that a tool that fills one
// never waits on the other; the standard output is dropped.
std::string drain(int out, int err) {
  std::string stderr_bytes;
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open = 2;
  char chunk[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      ssize_t n = ::read(p.fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        p.fd = -1;
        --open;
        continue;
      }
      if (p.fd == err) stderr_bytes.append(chunk, static_cast<std::size_t>(n));
    }
  }
  return stderr_bytes;
}

}  // namespace

PmsetResult run(const std::string& tool, const std::vector<std::string>& arguments) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return launch_failed(errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int cause = errno;
    ::close(out[0]);
    ::close(out[1]);
    return launch_failed(cause);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return launch_failed(spawned);
  }
  std::string stderr_bytes = drain(out[0], err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // A tool ended by a signal reports the signal number as its status, as the
  // platform's process object does.
  std::int32_t code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  if (WIFEXITED(status) && code == 0) return {};
  PmsetError error;
  error.status = code;
  error.stderrText = utf8::valid(stderr_bytes) ? stderr_bytes : "<non-utf8 stderr>";
  return error;
}

}  // namespace PmsetRunner

}  // namespace lid_helper
