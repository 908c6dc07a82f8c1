#include "platform/seatbelt/launcher.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <variant>

#include "platform/seatbelt/beside.hpp"
#include "platform/seatbelt/confine.hpp"
#include "platform/seatbelt/profile.hpp"
#include "platform/seatbelt/translate.hpp"

namespace seatbelt {
namespace {

// Written with one call, so the line is never split among other output.
[[noreturn]] void fail(int code, const std::string& message) {
  std::string line = "sandbox-exec: " + message + "\n";
  for (std::size_t off = 0; off < line.size();) {
    ssize_t w = write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
  _exit(code);
}

struct Compiled {
  sbpl::SandboxExecArgs args;
  std::optional<sbpl::Profile> profile;
  Translation translation;
};

// The profile compiled and translated, or the failure with its status.
std::variant<Compiled, Explanation> compile(const std::vector<std::string>& args, bool need_command,
                                            UserLinks links = UserLinks::FollowedAsPlanned) {
  auto parsed = sbpl::parse_sandbox_exec_args(args);
  if (!parsed) return Explanation{kExitUsage, common::chain_text(parsed.error())};
  if (parsed->command.empty() && need_command) return Explanation{kExitUsage, "no command given"};
  auto profile = sbpl::Profile::compile(parsed->profile, parsed->params);
  if (!profile) return Explanation{kExitProfile, common::chain_text(profile.error())};
  auto translation = translate(*profile, links);
  if (!translation) return Explanation{kExitOs, common::chain_text(translation.error())};
  return Compiled{std::move(*parsed), std::move(*profile), std::move(*translation)};
}

}  // namespace

struct PreparedSandbox::State {
  std::variant<Compiled, Explanation> compiled;
  Leftovers leftovers;
};

PreparedSandbox::PreparedSandbox(const std::vector<std::string>& args, UserLinks links, Leftovers leftovers)
    : state_(std::make_unique<State>(State{compile(args, true, links), leftovers})) {}
PreparedSandbox::PreparedSandbox(PreparedSandbox&&) noexcept = default;
PreparedSandbox::~PreparedSandbox() = default;

namespace {

// A new terminal of the sandbox's own instance becomes the caller's
// controlling terminal and standard streams; its master goes over `channel`.
void take_own_terminal(int channel) {
  int master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) fail(kExitOs, std::string("cannot make the command's terminal: ") + std::strerror(errno));
  int unlock = 0;
  if (ioctl(master, TIOCSPTLCK, &unlock) != 0)
    fail(kExitOs, std::string("cannot unlock the command's terminal: ") + std::strerror(errno));
  int slave = ioctl(master, TIOCGPTPEER, O_RDWR);
  if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0)
    fail(kExitOs, std::string("cannot open the command's terminal: ") + std::strerror(errno));
  for (int fd = 0; fd < 3; ++fd)
    if (slave != fd && dup2(slave, fd) < 0)
      fail(kExitOs, std::string("cannot give the command its terminal: ") + std::strerror(errno));
  if (slave > 2) close(slave);
  if (!send_with_fd(channel, "T", 1, master))
    fail(kExitOs, std::string("cannot hand the command's terminal over: ") + std::strerror(errno));
  close(master);
  close(channel);
}

}  // namespace

void exec_prepared(PreparedSandbox& prepared, int terminal_channel) {
  auto& compiled = prepared.state_->compiled;
  if (auto* failure = std::get_if<Explanation>(&compiled)) fail(failure->status, failure->text);
  auto& c = std::get<Compiled>(compiled);

  ProfileCallPolicy policy(*c.profile, c.translation.plan);
  if (auto st = apply(c.translation.plan, &policy, prepared.state_->leftovers); !st)
    fail(kExitOs, "cannot enforce the sandbox: " + common::chain_text(st.error()));
  if (terminal_channel >= 0) take_own_terminal(terminal_channel);

  std::vector<char*> cmd;
  for (auto& a : c.args.command) cmd.push_back(a.data());
  cmd.push_back(nullptr);
  execvp(cmd[0], cmd.data());
  fail(kExitOs, std::string("execvp() of '") + cmd[0] + "' failed: " + std::strerror(errno));
}

void exec_sandboxed(const std::vector<std::string>& args) {
  PreparedSandbox prepared(args);
  exec_prepared(prepared);
}

Explanation explain_sandbox(const std::vector<std::string>& args) {
  auto compiled = compile(args, false);
  if (auto* failure = std::get_if<Explanation>(&compiled)) return *failure;
  auto& c = std::get<Compiled>(compiled);
  std::string text = "enforced:\n";
  for (const auto& line : describe(c.translation.plan, probe_kernel())) text += "  " + line + "\n";
  text += "not enforced on Linux:\n";
  for (const auto& line : c.translation.not_enforced) text += "  " + line + "\n";
  return Explanation{0, text};
}

}  // namespace seatbelt
