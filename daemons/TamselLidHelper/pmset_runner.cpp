#include "daemons/TamselLidHelper/pmset_runner.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/process/process.hpp"
#include "common/text/quoted.hpp"
#include "common/text/unicode_space.hpp"
#include "common/text/utf8.hpp"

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

// The tool returns once logind has answered (its own limit is 15 s) or the
// setting is recorded, after the runs before it: a run that outlasts this
// is ended, rather than holding its connection's work for ever. Its error
// output is a line or two.
constexpr auto kToolDeadline = std::chrono::seconds(60);
constexpr std::size_t kMaxToolOutput = 64 * 1024;

PmsetError launchFailed(const common::Error& cause) {
  PmsetError error;
  error.kind = PmsetError::Kind::processLaunchFailed;
  error.launchError = common::os_error(cause.raw_os_error().value_or(EIO)).message();
  return error;
}

}  // namespace

PmsetResult run(const std::string& tool, const std::vector<std::string>& arguments) {
  return run(tool, arguments, kToolDeadline);
}

PmsetResult run(const std::string& tool, const std::vector<std::string>& arguments, std::chrono::seconds limit) {
  auto out = process::make_pipe();
  if (!out) return launchFailed(out.error());
  auto err = process::make_pipe();
  if (!err) return launchFailed(err.error());
  process::Command command{.argv = {tool},
                           .descriptors = {process::Descriptor::null(STDIN_FILENO),
                                           process::Descriptor::copy_of(STDOUT_FILENO, out->write.get()),
                                           process::Descriptor::copy_of(STDERR_FILENO, err->write.get())}};
  command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
  auto child = process::spawn(command);
  out->write.reset();
  err->write.reset();
  if (!child) return launchFailed(child.error());
  // Both pipes are read to their end together, so that a tool that fills one
  // never waits on the other; the standard output is dropped. The one
  // deadline bounds the reading and the wait for the tool's end.
  auto run = process::finish(*child, {}, {}, std::move(out->read), std::move(err->read),
                             {process::Clock::now() + limit, kMaxToolOutput});
  if (!run) return launchFailed(run.error());
  if (run->overrun == 0 && run->exit.success()) return {};
  // A tool ended by a signal reports the signal number as its status, as the
  // platform's process object does.
  const process::Exit& exit = run->exit;
  PmsetError error;
  error.status = exit.code ? *exit.code : exit.signal ? exit.signal : -1;
  std::string stderrBytes = run->output.err;
  if (run->overrun == ETIMEDOUT) stderrBytes = "(no end within " + std::to_string(limit.count()) + " seconds)";
  if (run->overrun == EFBIG) stderrBytes = "(more than 64 KiB of output)";
  error.stderrText = utf8::valid(stderrBytes) ? stderrBytes : "<non-utf8 stderr>";
  return error;
}

}  // namespace PmsetRunner

}  // namespace lid_helper
