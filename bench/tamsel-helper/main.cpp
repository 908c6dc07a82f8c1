// Per-command overhead of the helper (oneshot of /bin/true against spawning
// /bin/true directly) and stream-mode throughput (MB/s of command output
// through stream events against the same output through a plain pipe).
// Usage: bench_tamsel_helper [runs] [megabytes]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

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
