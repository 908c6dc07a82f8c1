// Start-up cost of the sandbox launcher: /bin/true under a profile that
// keeps the host's network, under one that also needs the private network
// namespace, and under one with the loopback relay; next to bubblewrap
// (`bwrap --ro-bind / / --dev /dev --unshare-net /bin/true`, the same
// confinement as the network-namespace case) as the peer, when it is
// installed, with the ratio of the two.
// Usage: bench_sandbox_exec [runs]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/testing/subprocess.hpp"

namespace {

double per_run_ms(const std::vector<std::string>& argv, int runs) {
  auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    auto r = testing_support::run(argv);
    if (r.exit_code != 0) {
      std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
      return -1;
    }
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 100;
  const std::string base = "(version 1)(deny default)(allow process-exec)(allow process-fork)(allow file-read*)";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  } cases[] = {
      {"direct /bin/true", {"/bin/true"}},
      {"sandbox-exec, host network", {SANDBOX_EXEC_BIN, "-p", base + "(allow network-outbound)", "--", "/bin/true"}},
      {"sandbox-exec, + network namespace", {SANDBOX_EXEC_BIN, "-p", base, "--", "/bin/true"}},
      {"sandbox-exec, + loopback relay",
       {SANDBOX_EXEC_BIN, "-p", base + "(allow network-outbound (remote tcp \"localhost:3128\"))", "--", "/bin/true"}},
      {"bwrap --unshare-net", {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--unshare-net", "/bin/true"}},
  };
  double ours = 0, peer = 0;
  for (const auto& c : cases) {
    if (access(c.argv[0].c_str(), X_OK) != 0) {
      std::printf("%-36s not installed\n", c.name);
      continue;
    }
    double ms = per_run_ms(c.argv, runs);
    std::printf("%-36s %8.3f ms per run (%d runs)\n", c.name, ms, runs);
    if (c.argv.size() == 5 && c.argv[0] == SANDBOX_EXEC_BIN && c.argv[2] == base) ours = ms;
    if (c.argv[0] == "/usr/bin/bwrap") peer = ms;
  }
  if (ours > 0 && peer > 0)
    std::printf("sandbox-exec with a network namespace / bwrap --unshare-net: %.2f\n", ours / peer);
}
