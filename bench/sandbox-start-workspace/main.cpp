// What a sandbox start costs in a large workspace, where every repository
// below the writable root is looked for and asked about: processor time of
// the helper and every program it waits for (each git asked included), and
// the peak memory of the largest of them, for a start of `/bin/true` in a
// workspace holding a repository of 100,000 files (by default) and 20
// clones beside it, and in an empty repository for comparison. A second
// helper (one built before the walk) may be given: both are measured, in
// turn, and printed side by side.
// Usage: bench_sandbox_start_workspace [runs] [files] [helper-before]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/subprocess.hpp"

namespace fs = std::filesystem;

namespace {

bool git(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/git",           "-c", "user.name=u", "-c", "user.email=u@localhost", "-c",
                                "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing_support::RunOptions o;
  o.timeout = std::chrono::minutes(10);
  auto r = testing_support::run(argv, o);
  if (r.exit_code != 0) std::fprintf(stderr, "git %s failed: %s\n", args.front().c_str(), r.err.c_str());
  return r.exit_code == 0;
}

// A repository of `files` small files in folders of 100, committed, and 20
// clones of a small one beside it.
bool make_workspace(const fs::path& w, const fs::path& origin, int files) {
  fs::create_directories(w / "big");
  for (int i = 0; i < files; ++i) {
    const fs::path dir = w / "big" / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "a small file, number " << i << "\n";
  }
  if (!git({"init", "-q", (w / "big").string()}) || !git({"-C", (w / "big").string(), "add", "."}) ||
      !git({"-C", (w / "big").string(), "commit", "-q", "-m", "files"}))
    return false;
  fs::create_directories(origin);
  std::ofstream(origin / "README") << "a clone\n";
  if (!git({"init", "-q", origin.string()}) || !git({"-C", origin.string(), "add", "."}) ||
      !git({"-C", origin.string(), "commit", "-q", "-m", "first"}))
    return false;
  for (int i = 0; i < 20; ++i)
    if (!git({"clone", "-q", origin.string(), (w / ("clone" + std::to_string(i))).string()})) return false;
  return true;
}

// Processor seconds and peak memory (KiB) of `runs` starts of `helper` in
// `w`, measured in a process of its own so that the peak is only theirs.
struct Cost {
  double cpu_s = -1;
  long peak_kib = -1;
};

Cost measure(const std::string& helper, const fs::path& w, int runs) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    nlohmann::json s = {{"mode", "oneshot"},
                        {"argv", {"/bin/true"}},
                        {"cwd", w.string()},
                        {"env", {{"PATH", "/usr/bin:/bin"}}},
                        {"policy", {{"readableRoots", nlohmann::json::array()}, {"writableRoots", {w.string()}}}},
                        {"network", {{"kind", "deny"}}},
                        {"permissionProfile", ""}};
    testing_support::RunOptions o;
    o.stdin_data = s.dump() + "\n";
    o.timeout = std::chrono::minutes(10);
    bool ok = true;
    for (int i = 0; i < runs && ok; ++i) {
      auto r = testing_support::run({helper}, o);
      ok = r.exit_code == 0 && r.out.find("\"exitCode\":0") != std::string::npos;
      if (!ok) std::fprintf(stderr, "%s failed: %s%s\n", helper.c_str(), r.out.c_str(), r.err.c_str());
    }
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                       static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    const std::string line = ok ? std::to_string(cpu / runs) + " " + std::to_string(u.ru_maxrss) : "-1 -1";
    (void)!write(pipefd[1], line.data(), line.size());
    _exit(0);
  }
  close(pipefd[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Cost c;
  std::sscanf(text.c_str(), "%lf %ld", &c.cpu_s, &c.peak_kib);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const int files = argc > 2 ? std::atoi(argv[2]) : 100000;
  std::vector<std::pair<std::string, std::string>> helpers = {{"this build", TAMSEL_HELPER_BIN}};
  if (argc > 3) helpers.insert(helpers.begin(), {"before", argv[3]});
  char tmpl[] = "/var/lib/bench-sandbox-start-XXXXXX";
  char tmpl_home[] = "/var/tmp/bench-sandbox-start-XXXXXX";
  // Outside /tmp, where no repository is kept: the workspace is the user's.
  const char* made = mkdtemp(geteuid() == 0 ? tmpl : tmpl_home);
  if (made == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = made, w = root / "w", empty = root / "empty";
  if (!make_workspace(w, root / "origin", files)) return 1;
  fs::create_directories(empty);
  if (!git({"init", "-q", empty.string()})) return 1;
  std::printf("a start of /bin/true, %d runs each: processor time per start (helper and every git), peak memory\n",
              runs);
  std::printf("%-12s %-44s %12s %12s\n", "helper", "workspace", "cpu (s)", "peak (MiB)");
  for (const auto& [label, helper] : helpers) {
    const std::string large = std::to_string(files) + " files and 20 clones";
    for (const auto& [name, dir] : {std::pair<std::string, fs::path>{large, w}, {"an empty repository", empty}}) {
      Cost c = measure(helper, dir, runs);
      std::printf("%-12s %-44s %12.3f %12.1f\n", label.c_str(), name.c_str(), c.cpu_s,
                  static_cast<double>(c.peak_kib) / 1024);
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
