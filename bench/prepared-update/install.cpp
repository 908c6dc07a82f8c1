// Tamsel Prepared Update on a bundle of 5,000 files and 300 MB: the time from
// start to "prepared" beside a plain `cp -R -p --reflink=auto` of the same
// bundle (the peer: the copy is the part of preparation no check can avoid),
// and the parent-exited to launched interval from events.jsonl.
//   bench_prepared_update_install INSTALLER RECORDING_APP CODESIGN ANCHOR_IDENTITY

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"
#include "updater/prepared-update/testing/bundles.hpp"

namespace fs = std::filesystem;
using namespace prepared_update_testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 5000;
constexpr std::size_t kFileBytes = 300u * 1000 * 1000 / kFiles;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double phase_uptime(const std::string& events, const std::string& phase) {
  std::ifstream in(events);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"" + phase + "\"") != std::string::npos) return std::stod(line.substr(line.find("uptime") + 8));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s INSTALLER RECORDING_APP CODESIGN ANCHOR_IDENTITY\n", argv[0]);
    return 64;
  }
  Tools tools{argv[3], argv[4], argv[2]};
  testing_support::TempDir dir;
  std::string apps = dir.mkdir("Applications"), home = dir.mkdir("home"), records = dir.mkdir("records");
  std::string session = dir.mkdir("session-bench");
  make_bundle(tools, dir, "Applications/Installed.app", "2.0.0-dev.1");

  // The source: 5,000 files of 60 kB in 50 folders, contents that no file
  // system can deduplicate.
  std::string payload(kFileBytes, '\0');
  for (int i = 0; i < kFiles; ++i) {
    for (std::size_t b = 0; b < payload.size(); b += 64) payload[b] = static_cast<char>(i * 31 + b);
    dir.write("Source.app/Contents/Resources/r" + std::to_string(i % 50) + "/f" + std::to_string(i), payload);
  }
  make_bundle(tools, dir, "Source.app", "2.0.0-dev.2");

  auto peer_start = Clock::now();
  auto copied = testing_support::run({"/bin/cp", "-R", "-p", "--reflink=auto", dir / "Source.app", dir / "Peer.app"});
  double peer = seconds_since(peer_start);
  if (copied.exit_code != 0) return 1;
  fs::remove_all(dir / "Peer.app");

  std::string installer = session + "/Tamsel Prepared Update";
  fs::copy_file(argv[1], installer);
  testing_support::Process::Options options;
  options.env = {{"HOME", home},
                 {"PATH", "/usr/bin:/bin"},
                 {"RECORD_DIR", records},
                 {"TAMSEL_TEST_LAUNCHD_REGISTRY", dir / "registry.json"}};
  testing_support::Process parent({apps + "/Installed.app/Contents/MacOS/Tamsel"}, options);
  for (int i = 0; i < 500 && recorded(records).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  dir.write("session-bench/request.json",
            "{\"installed\":\"" + apps + "/Installed.app\",\"source\":\"" + (dir / "Source.app") +
                "\",\"version\":\"2.0.0-dev.2\",\"parentPID\":" + std::to_string(parent.pid()) + ",\"shipItCache\":\"" +
                home + "/Library/Caches/com.velmora.ShipIt\",\"installMarker\":\"" + home +
                "/Library/Application Support/tamsel/update-install-attempt.json\"}");

  std::vector<std::string> command{"/usr/bin/env"};
  for (const auto& [key, value] : options.env) command.push_back(key + "=" + value);
  command.insert(command.end(), {"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>\"$2\"", installer, session + "/request.json",
                                 dir / "stderr"});
  auto start = Clock::now();
  testing_support::Child child(command);
  bool prepared = child.read_line(std::chrono::seconds(120)) == "prepared";
  double preparation = seconds_since(start);
  bool armed = prepared && child.write("commit\n") && child.read_line() == "armed";
  parent.stop();
  int status = child.wait();
  for (const auto& [pid, path] : recorded(records)) ::kill(pid, SIGKILL);
  if (!armed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the installation failed:\n%s", slurp(dir / "stderr").c_str());
    return 1;
  }
  std::string events = apps + "/.Installed.app.prepared-update/events.jsonl";
  double swap = phase_uptime(events, "launched") - phase_uptime(events, "parent-exited");
  std::printf("bundle: %d files, %zu MB\n", kFiles, kFiles * kFileBytes / 1000000);
  std::printf("preparation: %.3f s; cp -R -p --reflink=auto alone: %.3f s; ratio %.2f\n", preparation, peer,
              preparation / peer);
  std::printf("parent-exited to launched: %.1f ms\n", swap * 1000);
  std::printf("installer's timing lines:\n%s", slurp(dir / "stderr").c_str());
  return 0;
}
