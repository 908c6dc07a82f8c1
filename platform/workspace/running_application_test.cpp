#include "platform/workspace/running_application.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file/unique_fd.hpp"

#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"
#include "platform/workspace/bundle.hpp"
#include "platform/workspace/testing/hostile_plists.hpp"

namespace workspace {
namespace {

using testing_support::TempDir;

// A process started from a copy of sleep placed inside a bundle, so that the
// kernel's executable path lies in it.
struct Fixture {
  explicit Fixture(const std::string& executable) {
    char* argv[] = {const_cast<char*>(executable.c_str()), const_cast<char*>("30"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  ~Fixture() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = 0;
};

std::string placeSleep(TempDir& dir, const std::string& app, const std::string& info) {
  dir.write(app + "/Contents/Info.plist", info);
  std::filesystem::create_directories(dir / (app + "/Contents/MacOS"));
  std::string executable = dir / (app + "/Contents/MacOS/fixture");
  std::filesystem::copy_file("/bin/sleep", executable);
  std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
  return executable;
}

std::string plist(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + entries + "</dict></plist>";
}

TEST(RunningApplications, ProcessesInsideBundlesAreTheirApplications) {
  TempDir dir;
  placeSleep(dir, "Named.app",
             plist("<key>CFBundleIdentifier</key><string>com.example.named</string>"
                   "<key>CFBundleName</key><string>Short</string>"
                   "<key>CFBundleDisplayName</key><string>Named Display</string>"));
  // Started through a link to the bundle, it is still found under the real path.
  std::filesystem::create_directory_symlink(dir / "Named.app", dir / "Link.app");
  Fixture named(dir / "Link.app/Contents/MacOS/fixture");
  Fixture bare(placeSleep(dir, "Bare Thing.app", plist("")));

  auto app = runningApplication(named.pid);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->pid, named.pid);
  EXPECT_EQ(app->bundlePath, std::filesystem::canonical(dir / "Named.app").string());
  EXPECT_EQ(app->bundleIdentifier, "com.example.named");
  EXPECT_EQ(app->localizedName, "Named Display");

  auto other = runningApplication(bare.pid);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->bundleIdentifier, std::nullopt);
  EXPECT_EQ(other->localizedName, "Bare Thing");

  EXPECT_EQ(runningApplication(::getpid()), std::nullopt);  // the test binary is in no bundle
  EXPECT_EQ(runningApplication(0), std::nullopt);
  EXPECT_EQ(runningApplication(-5), std::nullopt);

  auto all = runningApplications();
  auto count =
      std::count_if(all.begin(), all.end(), [&](const auto& a) { return a.pid == named.pid || a.pid == bare.pid; });
  EXPECT_EQ(count, 2);

  EXPECT_EQ(applicationForBundleIdentifier("com.example.named"),
            std::filesystem::canonical(dir / "Named.app").string());
  EXPECT_EQ(applicationForBundleIdentifier("com.example.absent"), std::nullopt);
}

TEST(RunningApplications, ALaunchWatchReportsOnlyWhatStartedSinceItsLastScan) {
  TempDir dir;
  std::string executable =
      placeSleep(dir, "Watched.app", plist("<key>CFBundleIdentifier</key><string>com.example.watched</string>"));
  Fixture before(executable);
  std::vector<RunningApplication> launched;
  ApplicationLaunchWatch watch([&](const RunningApplication& app) {
    if (app.bundleIdentifier == "com.example.watched") launched.push_back(app);
  });
  watch.rescan();
  EXPECT_TRUE(launched.empty()) << "what ran when the watch was made is no launch";

  Fixture after(executable);
  // posix_spawn returns once the child has exec'd.
  watch.rescan();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].pid, after.pid);
  watch.rescan();
  EXPECT_EQ(launched.size(), 1u) << "a launch is reported once";
}

// Any program of the user may run from a bundle whose Info.plist was made to
// hurt its reader: that bundle is passed over, the list and the watch go on.
TEST(RunningApplications, ABundleWithAHostileInfoPlistIsPassedOver) {
  TempDir dir;
  std::vector<std::unique_ptr<Fixture>> hostile;
  std::vector<std::string> executables;
  for (const auto& [name, info] : workspace_testing::hostileInfoPlists()) {
    executables.push_back(placeSleep(dir, name + ".app", info));
    hostile.push_back(std::make_unique<Fixture>(executables.back()));
  }
  std::string good =
      placeSleep(dir, "Good.app", plist("<key>CFBundleIdentifier</key><string>com.example.good</string>"));
  std::vector<std::string> launched;
  // Only this test's bundles: other tests beside it launch theirs.
  std::string ours = std::filesystem::canonical(dir.path()).string() + "/";
  ApplicationLaunchWatch watch([&](const RunningApplication& app) {
    if (app.bundlePath.starts_with(ours)) launched.push_back(app.bundlePath);
  });
  Fixture started(good);
  for (const auto& fixture : hostile) EXPECT_EQ(runningApplication(fixture->pid), std::nullopt);
  auto all = runningApplications();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const auto& a) { return a.pid == started.pid; }));
  EXPECT_EQ(applicationForBundleIdentifier("com.example.good"), std::filesystem::canonical(dir / "Good.app").string());
  // Started after the watch was made: the hostile ones are not reported.
  std::vector<std::unique_ptr<Fixture>> later;
  for (const auto& executable : executables) later.push_back(std::make_unique<Fixture>(executable));
  watch.rescan();
  EXPECT_EQ(launched, std::vector<std::string>{std::filesystem::canonical(dir / "Good.app").string()});
}

// Bytes this process has read so far, as the kernel counts them.
std::size_t bytesRead() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    std::size_t value = 0;
    io >> value;
    if (key == "rchar:") return value;
  }
  return 0;
}

// A program run from the innermost of 600 nested "a.app" folders, each with
// a list that is no dictionary (one file, linked 600 times) and a dictionary
// only in the outermost: one lookup opens the nearest kMaxForeignBundles
// lists and reads no more than they hold, however deep the chain, and the
// outermost bundle, past the bound, is not its application. Counted, not timed.
TEST(RunningApplications, ALookupReadsNoMoreThanItsFoldersAndBytes) {
  TempDir dir;
  constexpr int kDepth = 600;
  std::string notADictionary = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><string>" +
                               std::string(kMaxForeignInfoPlist - 200, 'x') + "</string></plist>";
  ASSERT_LE(notADictionary.size(), kMaxForeignInfoPlist);
  std::string shared = dir.write("not-a-dictionary.plist", notADictionary);
  std::string folder = dir.path();
  std::vector<std::string> contents;
  for (int level = 0; level < kDepth; ++level) {
    folder += "/a.app";
    contents.push_back(folder + "/Contents");
    std::filesystem::create_directories(contents.back());
    if (level == 0) {
      std::ofstream(contents.back() + "/Info.plist")
          << plist("<key>CFBundleIdentifier</key><string>com.example.outermost</string>");
    } else {
      std::filesystem::create_hard_link(shared, contents.back() + "/Info.plist");
    }
  }
  std::filesystem::create_directories(folder + "/Contents/MacOS");
  std::string executable = folder + "/Contents/MacOS/fixture";
  std::filesystem::copy_file("/bin/sleep", executable);
  std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
  Fixture deep(executable);

  file::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(watch.get(), 0);
  std::map<int, std::size_t> levelOf;
  for (std::size_t level = 0; level < contents.size(); ++level) {
    int wd = ::inotify_add_watch(watch.get(), contents[level].c_str(), IN_OPEN);
    ASSERT_GE(wd, 0) << level;
    levelOf[wd] = level;
  }
  std::size_t mountTable = 0;
  {
    std::ifstream mounts("/proc/self/mountinfo");
    mountTable = std::string(std::istreambuf_iterator<char>(mounts), {}).size();
  }

  std::size_t before = bytesRead();
  auto app = runningApplication(deep.pid);
  std::size_t read = bytesRead() - before;
  EXPECT_EQ(app, std::nullopt) << "the outermost bundle lies past the bound";

  std::vector<std::size_t> opened;
  alignas(inotify_event) char buffer[64 * 1024];
  for (ssize_t n; (n = ::read(watch.get(), buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      if (event->len > 0 && std::string(event->name) == "Info.plist") opened.push_back(levelOf[event->wd]);
      at += sizeof(inotify_event) + event->len;
    }
  }
  std::vector<std::size_t> nearest;
  for (std::size_t i = 0; i < kMaxForeignBundles; ++i) nearest.push_back(kDepth - 1 - i);
  // Another test's scan beside this one may look at this program too, within the same bounds.
  std::sort(opened.begin(), opened.end(), std::greater<>());
  opened.erase(std::unique(opened.begin(), opened.end()), opened.end());
  EXPECT_EQ(opened, nearest) << "the lists opened, by level";
  // The lists, the mount table once (it may grow a little meanwhile) and the
  // executable's link and a few small kernel files.
  EXPECT_LE(read, kMaxForeignBundles * kMaxForeignInfoPlist + 2 * mountTable + 64 * 1024);
}

// Whether the thread `tid` is one of this process's.
bool ownThread(int tid) {
  std::ifstream status("/proc/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Tgid:")) return std::stoi(line.substr(5)) == ::getpid();
  return false;
}

// A program run from a bundle on a FUSE mount of root's or of an ordinary
// user's, made in this namespace as the setuid mount helper makes one, whose
// server never answers anything about the bundle's Info.plist: the lookup,
// the running list and a launch watch's rescan settle, and the server is
// never asked about the list (before, each waited on it for good).
TEST(RunningApplications, ABundleOnASilentFuseMountIsNeverAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting FUSE as the mount helper does needs root";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  for (int uid : {0, 65534}) {
    SCOPED_TRACE("mount of user " + std::to_string(uid));
    std::string folder = dir.mkdir("user-" + std::to_string(uid));
    testing_support::Child mounter({"/usr/bin/python3", LINGERING_ATTACKER, "mounted", "/dev/fuse", folder,
                                    "/bin/sleep", std::to_string(uid), "--bundle"});
    auto ready = mounter.read_line(std::chrono::minutes(5));
    ASSERT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("no line");
    pid_t server = std::stoi(ready->substr(6));
    std::string point = folder + "/fuse";
    std::string program = point + "/Silent.app/Contents/MacOS/program";

    std::vector<RunningApplication> launched;
    ApplicationLaunchWatch watch([&](const RunningApplication& app) { launched.push_back(app); });
    std::vector<std::string> argv{"/usr/bin/setpriv",
                                  "--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(uid),
                                  "--clear-groups",
                                  program,
                                  "30"};
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t running = 0;
    ASSERT_EQ(::posix_spawn(&running, args[0], nullptr, nullptr, args.data(), environ), 0);
    // setpriv has exec'd the program once the kernel's link names it.
    std::error_code error;
    for (int i = 0; i < 60000 && std::filesystem::read_symlink("/proc/" + std::to_string(running) + "/exe", error) !=
                                     std::filesystem::path(program);
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::atomic<bool> done = false;
    std::optional<RunningApplication> app;
    bool listed = false;
    std::thread lookup([&] {
      app = runningApplication(running);
      for (const auto& each : runningApplications()) listed = listed || each.pid == running;
      watch.rescan();
      done = true;
    });
    // Whichever comes first: the lookup's end, or the server held.
    std::vector<std::string> held;
    while (!done) {
      auto line = mounter.read_line(std::chrono::milliseconds(100));
      // Only this process's asking counts: a scan of another program on
      // the machine may ask too, and waits there, not here.
      if (line && line->starts_with("held ") && ownThread(std::stoi(line->substr(line->rfind(' ') + 1)))) {
        held.push_back(*line);
        break;
      }
    }
    EXPECT_EQ(held, std::vector<std::string>{}) << "the server was asked about the list";

    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
    mounter.kill(SIGKILL);
    mounter.wait();
    // Detached, then its server ended, which frees whatever waits on it.
    ::umount2(point.c_str(), MNT_DETACH);
    ::kill(server, SIGKILL);
    lookup.join();
    EXPECT_EQ(app, std::nullopt);
    EXPECT_FALSE(listed);
    EXPECT_TRUE(std::none_of(launched.begin(), launched.end(), [&](const auto& a) { return a.pid == running; }));
  }
}

// Another user, root of a user and mount namespace of its own, mounts a
// folder over the folder that holds a bundle and runs a program it placed
// at the bundle's path there: its executable's link reads as a path inside
// the bundle, though the program is none of the bundle's files. Seen by
// root (who reads every process's link), it runs from no folder here; the
// bundle's own program does. (Root's armed installer, asking this, would
// wait for the other user's program and cancel the update.)
TEST(RunningApplications, AProgramOfAnotherNamespaceRunsFromNoFolderItOnlyNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading another user's process link needs root";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string apps = dir.mkdir("Applications");
  std::string bundle = apps + "/Installed.app";
  std::string executable = placeSleep(dir, "Applications/Installed.app", plist(""));
  std::string named = bundle + "/Contents/MacOS/other";
  testing_support::Child other({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                "/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                                "mount -t tmpfs none \"$0\" && mkdir -p \"$0/Installed.app/Contents/MacOS\" && "
                                "cp /bin/sleep \"$1\" && echo ready && exec \"$1\" 30",
                                apps, named});
  auto ready = other.read_line(std::chrono::minutes(2));
  if (ready != "ready") GTEST_SKIP() << "no user namespace could be made";
  std::error_code error;
  for (int i = 0; i < 60000 && std::filesystem::read_symlink("/proc/" + std::to_string(other.pid()) + "/exe", error) !=
                                   std::filesystem::path(named);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(std::filesystem::exists(named)) << "the other namespace's file is not here";
  Fixture own(executable);

  auto running = processesRunningFrom(std::filesystem::canonical(bundle).string());
  auto listed = [&](pid_t pid) { return std::find(running.begin(), running.end(), pid) != running.end(); };
  EXPECT_TRUE(listed(own.pid)) << "the bundle's own program";
  EXPECT_FALSE(listed(other.pid())) << "a program of another namespace that only names the bundle's path";
}

// The mount table is everyone's to grow (each user's FUSE mounts through the
// setuid helper), and any program of the user may start processes from
// ".app" folders as fast as it likes: a launch watch's rescan, on the card's
// main queue, must not read the whole table again for every new process.
// Counted, not timed: 40 new processes from bundles with no list, one
// rescan, and the bytes it read.
TEST(RunningApplications, ARescanReadsTheMountTableOnceHoweverManyProcessesStarted) {
  TempDir dir;
  constexpr int kProcesses = 40;
  std::vector<std::unique_ptr<Fixture>> started;
  std::size_t mountTable = 0;
  {
    std::ifstream mounts("/proc/self/mountinfo");
    mountTable = std::string(std::istreambuf_iterator<char>(mounts), {}).size();
  }
  ApplicationLaunchWatch watch([](const RunningApplication&) {});
  for (int i = 0; i < kProcesses; ++i) {
    std::string folder = dir / ("p" + std::to_string(i) + ".app/Contents/MacOS");
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file("/bin/sleep", folder + "/fixture");
    std::filesystem::permissions(folder + "/fixture", std::filesystem::perms::owner_all);
    started.push_back(std::make_unique<Fixture>(folder + "/fixture"));
  }
  std::size_t before = bytesRead();
  watch.rescan();
  std::size_t read = bytesRead() - before;
  // The table once or twice (another test's program may start meanwhile) and
  // a little for each process; not the table for each.
  EXPECT_LE(read, 2 * mountTable + kProcesses * 256) << "a table of " << mountTable << " bytes";
}

}  // namespace
}  // namespace workspace
