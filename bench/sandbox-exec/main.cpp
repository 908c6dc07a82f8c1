// Start-up cost of the sandbox launcher: /bin/true under a profile that
// keeps the host's network, under one that also needs the private network
// namespace, and under one with the loopback relay; next to bubblewrap
// (`bwrap --ro-bind / / --dev /dev --unshare-net /bin/true`, the same
// confinement as the network-namespace case) as the peer, when it is
// installed, with the ratio of the two.
//
// Then what protecting a name costs a command that creates many files: tar
// unpacking an archive of small files (20,000 by default) into a writable
// root, under a profile whose root protects .git (the name held by the
// kernel: no creation goes to the supervisor), under the same profile with a
// rule that keeps every refused name with the supervisor (each creation
// goes to it, as where a name cannot be held), under the same root without
// protection, and under `bwrap --ro-bind / / --bind W W --dev /dev
// --unshare-net`, run in turn (runs / 20 times each), with the ratios of the
// medians.
// Usage: bench_sandbox_exec [runs] [files]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Unpacks the archive into a fresh `dest`; milliseconds, or a negative
// number when it failed.
double unpack_ms(const std::vector<std::string>& prefix, const std::string& archive, const std::string& dest) {
  std::filesystem::remove_all(dest);
  std::filesystem::create_directories(dest);
  std::vector<std::string> argv = prefix;
  for (const auto& a : {"/bin/tar", "-xf", archive.c_str(), "-C", dest.c_str()}) argv.emplace_back(a);
  auto t = std::chrono::steady_clock::now();
  auto r = testing_support::run(argv);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  if (r.exit_code != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
    return -1;
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

void many_files(int runs, int files) {
  namespace fs = std::filesystem;
  char tmpl[] = "/var/tmp/bench-sandbox-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  fs::path src = root / "src", w = root / "w";
  for (int i = 0; i < files; ++i) {
    fs::path dir = src / ("d" + std::to_string(i / 200));
    if (i % 200 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "a small file, number " << i << "\n";
  }
  std::string archive = (root / "files.tar").string();
  testing_support::run({"/bin/tar", "-cf", archive, "-C", src.string(), "."});
  fs::create_directories(w);
  const std::string W = w.string(), dest = (w / "out").string();
  const std::string base =
      "(version 1)(deny default)(allow process-exec)(allow process-fork)(allow file-read*)"
      "(allow file-write-data (require-all (path \"/dev/null\") (vnode-type CHARACTER-DEVICE)))";
  const std::string plain = base + "(allow file-write* (subpath \"" + W + "\"))";
  const std::string guarded = base + "(allow file-write* (require-all (subpath \"" + W +
                              "\") (require-not (regex #\"^" + W + "/\\.git(/.*)?$\"))))";
  // A rule naming a path that is not there: no name can be held for it.
  const std::string decided_profile = guarded + "(deny file-write* (literal \"" + W + "/not-there\"))";
  struct Way {
    const char* name;
    std::vector<std::string> prefix;
    std::vector<double> ms;
  } ways[] = {
      {"sandbox-exec, nothing protected             ", {SANDBOX_EXEC_BIN, "-p", plain, "--"}, {}},
      {"sandbox-exec, .git held by the kernel       ", {SANDBOX_EXEC_BIN, "-p", guarded, "--"}, {}},
      {"sandbox-exec, .git decided by the supervisor", {SANDBOX_EXEC_BIN, "-p", decided_profile, "--"}, {}},
      {"bwrap                                       ",
       {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--bind", W, W, "--dev", "/dev", "--unshare-net"},
       {}},
  };
  const bool have_bwrap = access("/usr/bin/bwrap", X_OK) == 0;
  // In turn, so that whatever else the machine does falls on all alike.
  for (int i = 0; i < runs; ++i) {
    for (auto& w : ways) {
      if (w.prefix[0] == "/usr/bin/bwrap" && !have_bwrap) continue;
      double ms = unpack_ms(w.prefix, archive, dest);
      if (ms < 0) return;
      w.ms.push_back(ms);
    }
  }
  for (const auto& w : ways) {
    if (w.ms.empty()) continue;
    std::printf("unpack %d files, %s %8.1f ms (median of %d runs, in turn)\n", files, w.name, median(w.ms), runs);
  }
  double without = median(ways[0].ms), held = median(ways[1].ms), decided = median(ways[2].ms),
         bwrap = median(ways[3].ms);
  std::printf(".git held / nothing protected: %.2f; .git decided / nothing protected: %.2f\n", held / without,
              decided / without);
  if (bwrap > 0)
    std::printf("protected sandbox-exec / bwrap: %.2f (.git held by the kernel), %.2f (decided by the supervisor)\n",
                held / bwrap, decided / bwrap);
  std::error_code ec;  // the keeper of the last run may be removing .git meanwhile
  fs::remove_all(root, ec);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 100;
  int files = argc > 2 ? std::atoi(argv[2]) : 20000;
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
  many_files(std::max(1, runs / 20), files);
}
