// sandbox-exec: the platform tool's command line: -p PROFILE, -DNAME=VALUE...,
// then the command, which runs confined by the profile (launcher.hpp).
//
// `sandbox-exec --explain -p ... -- command` prints what would be enforced
// and what has no Linux counterpart, and runs nothing.

#include <cstdio>
#include <string>
#include <vector>

#include "common/log/log.hpp"
#include "platform/seatbelt/launcher.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "--explain") seatbelt::exec_sandboxed(args);

  args.erase(args.begin());
  auto explanation = seatbelt::explain_sandbox(args);
  if (explanation.status != 0) {
    logging::print_line("sandbox-exec: " + explanation.text);
    return explanation.status;
  }
  std::fputs(explanation.text.c_str(), stdout);
  return 0;
}
