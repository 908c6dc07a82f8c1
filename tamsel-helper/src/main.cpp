#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/text/utf8.hpp"
#include "tamsel-helper/src/helper_main.hpp"

int main(int argc, char** argv) {
  // Writes to a closed pipe must fail as errors, not end the helper.
  signal(SIGPIPE, SIG_IGN);
  // Children inherit this new group. Failure leaves us in the inherited one.
  (void)setpgid(0, 0);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!utf8::valid(arg)) {
      std::fputs(common::report(common::Error("command-line argument is not valid UTF-8")).c_str(), stderr);
      tamsel_helper::exit_process(1);
    }
    args.push_back(std::move(arg));
  }

  tamsel_helper::ProxyServiceOptions proxy_options;
#ifdef TAMSEL_HELPER_APPROVAL_TIMEOUT_MS
  // A test build: approval questions time out in moments, not minutes.
  proxy_options.approval_timeout = std::chrono::milliseconds(TAMSEL_HELPER_APPROVAL_TIMEOUT_MS);
#endif
  auto status = tamsel_helper::helper_main(args, proxy_options);
  if (!status) {
    std::fputs(common::report(status.error()).c_str(), stderr);
    tamsel_helper::exit_process(1);
  }
  tamsel_helper::exit_process(0);
}
