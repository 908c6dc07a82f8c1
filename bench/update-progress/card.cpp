// Tamsel Update's card shown for a minute (the release program, real clock):
// the processor time it used, as a share of one core, beside the work its
// two timers do (the bar at 60 Hz, the session check and the rescan of the
// running applications at 4 Hz). The parent quits half way, so both the
// saving and the installing stage are measured; no application relaunches,
// so the card is still up when the minute ends.
//   bench_update_progress_card PROGRAM [SECONDS]

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"

namespace {

// User and system time of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int processes() {
  int n = 0;
  if (DIR* proc = ::opendir("/proc")) {
    while (auto* entry = ::readdir(proc)) n += entry->d_name[0] >= '1' && entry->d_name[0] <= '9';
    ::closedir(proc);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [SECONDS]\n", argv[0]);
    return 64;
  }
  const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 60.0;
  testing_support::TempDir dir;
  dir.write("Tamsel.app/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
            "<key>CFBundleIdentifier</key><string>com.velmora.bench</string></dict></plist>");
  const std::string session = dir.mkdir("session");
  testing_support::Process parent({"sleep", "3600"}, {});
  testing_support::Process::Options options;
  options.env = {{"PATH", "/usr/bin:/bin"}};
  options.stdout_pipe = true;
  testing_support::Process card({argv[1], "--session", session, "--parent-pid", std::to_string(parent.pid()), "--app",
                                 dir / "Tamsel.app", "--center-x", "720", "--center-y", "450", "--appearance", "dark"},
                                options);
  std::string ready;
  for (char c; ready.find('\n') == std::string::npos && ::read(card.stdout_fd(), &c, 1) == 1;) ready.push_back(c);
  if (ready != "ready\n") {
    std::fprintf(stderr, "the card did not start\n");
    return 1;
  }
  const double before = cpu_seconds(card.pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
  parent.stop();
  std::this_thread::sleep_until(start + std::chrono::duration<double>(seconds));
  const double used = cpu_seconds(card.pid()) - before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double ticks = wall * (60 + 4);
  std::printf("Tamsel Update card, %.0f s on screen (%d processes on the machine to rescan 4 times a second):\n", wall,
              processes());
  std::printf("  processor time: %.3f s (%.3f%% of one core), %.1f us per timer firing\n", used, 100.0 * used / wall,
              1e6 * used / ticks);
  card.stop();
  return 0;
}
