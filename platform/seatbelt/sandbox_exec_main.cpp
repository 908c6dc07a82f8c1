// sandbox-exec: the launcher the helper starts, with the platform tool's
// command line: -p PROFILE, -DNAME=VALUE..., then the command. The profile is
// compiled strictly, translated into what the kernel can enforce, enforced on
// this very process, and then the command replaces it: same pid, so whoever
// watches the pid watches the command.
//
// `sandbox-exec --explain -p ... -- command` prints what would be enforced
// and what has no Linux counterpart, and runs nothing.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/seatbelt/confine.hpp"
#include "platform/seatbelt/profile.hpp"
#include "platform/seatbelt/translate.hpp"

namespace {

constexpr int kUsage = 64;    // bad command line
constexpr int kProfile = 65;  // the profile does not compile
constexpr int kOs = 71;       // the sandbox cannot be enforced, or the command started

[[noreturn]] void fail(int code, const std::string& message) {
  std::fprintf(stderr, "sandbox-exec: %s\n", message.c_str());
  std::fflush(stderr);
  _exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool explain = !args.empty() && args[0] == "--explain";
  if (explain) args.erase(args.begin());

  auto parsed = sbpl::parse_sandbox_exec_args(args);
  if (!parsed) fail(kUsage, common::chain_text(parsed.error()));
  if (parsed->command.empty() && !explain) fail(kUsage, "no command given");

  auto profile = sbpl::Profile::compile(parsed->profile, parsed->params);
  if (!profile) fail(kProfile, common::chain_text(profile.error()));
  auto translation = seatbelt::translate(*profile);
  if (!translation) fail(kOs, common::chain_text(translation.error()));

  if (explain) {
    std::printf("enforced:\n");
    for (const auto& line : seatbelt::describe(translation->plan, seatbelt::probe_kernel()))
      std::printf("  %s\n", line.c_str());
    std::printf("not enforced on Linux:\n");
    for (const auto& line : translation->not_enforced) std::printf("  %s\n", line.c_str());
    return 0;
  }

  seatbelt::ProfileCallPolicy policy(*profile);
  if (auto st = seatbelt::apply(translation->plan, &policy); !st)
    fail(kOs, "cannot enforce the sandbox: " + common::chain_text(st.error()));

  std::vector<char*> cmd;
  for (auto& a : parsed->command) cmd.push_back(a.data());
  cmd.push_back(nullptr);
  execvp(cmd[0], cmd.data());
  fail(kOs, std::string("execvp() of '") + cmd[0] + "' failed: " + std::strerror(errno));
}
