// Per-command overhead of the helper (oneshot of /bin/true against spawning
// /bin/true directly), its start-up beside bubblewrap (a oneshot /bin/true
// under the enforced sandbox with its network namespace against
// `bwrap --ro-bind / / --dev /dev --unshare-net /bin/true`; the two are run
// in turn and their medians compared), the floor under that start-up (the
// same /bin/true from a bare static program that only forks, enters the
// namespaces and executes it, and what creating each namespace costs) and
// stream-mode throughput (MB/s of command output through stream events
// against the same output through a plain pipe). Run it on cores nobody else
// is using (`taskset -c 0-1`).
// Usage: bench_tamsel_helper [runs] [megabytes]

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/subprocess.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string spec(const std::string& mode, const std::vector<std::string>& argv) {
  nlohmann::json s = {
      {"mode", mode},
      {"argv", argv},
      {"cwd", "/"},
      {"env", nlohmann::json::object()},
      {"policy", {{"readableRoots", nlohmann::json::array()}, {"writableRoots", nlohmann::json::array()}}},
      {"network", {{"kind", "deny"}}},
      {"permissionProfile", ""}};
  return s.dump() + "\n";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Milliseconds for one run, or a negative number when it failed.
double time_run(const std::vector<std::string>& argv, const testing_support::RunOptions& o) {
  auto t = Clock::now();
  auto r = testing_support::run(argv, o);
  double ms = seconds_since(t) * 1e3;
  if (r.exit_code != 0 || (argv[0] == TAMSEL_HELPER_BIN && r.out.find("\"exitCode\":0,") == std::string::npos)) {
    std::fprintf(stderr, "%s failed: %s%s\n", argv[0].c_str(), r.out.c_str(), r.err.c_str());
    return -1;
  }
  return ms;
}

void beside_bwrap(int runs) {
  const std::vector<std::string> bwrap = {"/usr/bin/bwrap", "--ro-bind",     "/",        "/", "--dev",
                                          "/dev",           "--unshare-net", "/bin/true"};
  if (access(bwrap[0].c_str(), X_OK) != 0) {
    std::printf("start-up beside bwrap: bwrap is not installed\n");
    return;
  }
  testing_support::RunOptions helper_input;
  helper_input.stdin_data = spec("oneshot", {"/bin/true"});
  // Run in turn, so that whatever else the machine does falls on all alike.
  std::vector<double> ours, theirs, bare, bare_ns;
  for (int i = 0; i < runs; ++i) {
    double a = time_run({TAMSEL_HELPER_BIN}, helper_input), b = time_run(bwrap, {});
    double c = time_run({FLOOR_BIN, "exec"}, {}), d = time_run({FLOOR_BIN, "namespaces"}, {});
    if (a < 0 || b < 0 || c < 0 || d < 0) return;
    ours.push_back(a);
    theirs.push_back(b);
    bare.push_back(c);
    bare_ns.push_back(d);
  }
  double m_ours = median(ours), m_theirs = median(theirs);
  std::printf(
      "start-up beside bwrap: oneshot /bin/true (network namespace) %.3f ms, bwrap --unshare-net %.3f ms "
      "(medians of %d runs each): ratio %.2f\n",
      m_ours, m_theirs, runs, m_ours / m_theirs);
  std::printf(
      "floor: a static program that forks and executes /bin/true %.3f ms (ratio %.2f); that also enters user, "
      "mount, hostname, IPC and network namespaces first %.3f ms (ratio %.2f)\n",
      median(bare), median(bare) / m_theirs, median(bare_ns), median(bare_ns) / m_theirs);
  std::printf("oneshot /bin/true against that floor (with the namespaces): ratio %.2f\n", m_ours / median(bare_ns));
}

// Microseconds from fork to reaping a child that enters `flags` (with a user
// namespace, so that it needs no privilege) and exits.
double namespace_child_us(int flags, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) _exit(flags && unshare(CLONE_NEWUSER | flags) != 0 ? 1 : 0);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    t.push_back(seconds_since(start) * 1e6);
  }
  return median(t);
}

void namespace_costs(int runs) {
  double bare = namespace_child_us(0, runs), user = namespace_child_us(CLONE_NEWUSER, runs);
  double net = namespace_child_us(CLONE_NEWNET, runs), mount = namespace_child_us(CLONE_NEWNS, runs);
  double uts = namespace_child_us(CLONE_NEWUTS, runs), ipc = namespace_child_us(CLONE_NEWIPC, runs);
  std::printf(
      "namespaces (medians, a forked child that enters them and exits): fork and exit %.0f us; a user namespace "
      "+%.0f us; with it a network namespace +%.0f us, a mount namespace +%.0f us (its teardown at exit), a hostname "
      "namespace +%.0f us, an IPC namespace +%.0f us\n",
      bare, user - bare, net - user, mount - user, uts - user, ipc - user);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  int megabytes = argc > 2 ? std::atoi(argv[2]) : 32;

  auto t = Clock::now();
  for (int i = 0; i < runs; ++i) testing_support::run({"/bin/true"});
  double direct = seconds_since(t) / runs;

  testing_support::RunOptions o;
  o.stdin_data = spec("oneshot", {"/bin/true"});
  t = Clock::now();
  for (int i = 0; i < runs; ++i) testing_support::run({TAMSEL_HELPER_BIN}, o);
  double helper = seconds_since(t) / runs;
  std::printf("oneshot /bin/true: %.3f ms per run (direct spawn %.3f ms, overhead %.3f ms), %d runs\n", helper * 1e3,
              direct * 1e3, (helper - direct) * 1e3, runs);

  beside_bwrap(runs);
  namespace_costs(runs);

  std::string produce = "head -c " + std::to_string(megabytes) + "M /dev/zero | tr '\\0' a";
  t = Clock::now();
  auto plain = testing_support::run({"/bin/sh", "-c", produce});
  double plain_s = seconds_since(t);
  o.stdin_data = spec("stream", {"/bin/sh", "-c", produce});
  t = Clock::now();
  auto streamed = testing_support::run({TAMSEL_HELPER_BIN}, o);
  double stream_s = seconds_since(t);
  std::printf("stream throughput: %.1f MB/s through stream events (%zu bytes of events), %.1f MB/s plain pipe\n",
              megabytes / stream_s, streamed.out.size(), megabytes / plain_s);
  return plain.out.size() == static_cast<std::size_t>(megabytes) << 20 ? 0 : 1;
}
