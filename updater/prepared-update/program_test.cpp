// Tamsel Prepared Update as the host runs it: a copy of the program in a
// session directory with request.json, the handshake over its standard
// streams, and fixture bundles signed with a test-team identity, the parent
// started from the installed one.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"
#include "platform/launchd/registry.hpp"
#include "platform/security/code_signing.hpp"
#include "platform/workspace/testing/hostile_plists.hpp"
#include "updater/prepared-update/testing/bundles.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

constexpr int kOtherUser = 12345;

const prepared_update_testing::Tools kTools{TAMSEL_CODESIGN, TEST_ANCHOR_IDENTITY, RECORDING_APP};
using prepared_update_testing::plist;
using prepared_update_testing::recorded;
using prepared_update_testing::slurp;

void sign(const std::string& path, const std::string& identifier) {
  prepared_update_testing::sign(kTools, path, identifier);
}

void make_bundle(const TempDir& dir, const std::string& relative, const std::string& version) {
  prepared_update_testing::make_bundle(kTools, dir, relative, version);
}

// The fixtures are signed by a team under the test anchor, which only the
// test build trusts: a test that needs them valid skips in other builds.
#define SKIP_WITHOUT_TEST_ANCHOR() \
  if (platform::security::build_trust_anchor().empty()) GTEST_SKIP() << "this build has no trust anchor"

class PreparedUpdate : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    apps = dir.mkdir("Applications");
    home = dir.mkdir("home");
    records = dir.mkdir("records");
    session = dir.mkdir("session-abc");
    installed = apps + "/Installed.app";
    source = dir / "Source.app";
    installer = session + "/Tamsel Prepared Update";
    make_bundle(dir, "Applications/Installed.app", "2.0.0-dev.1");
    make_bundle(dir, "Source.app", "2.0.0-dev.2");
    fs::copy_file(PREPARED_UPDATE, installer);
    request = {{"installed", installed},
               {"source", source},
               {"version", "\"2.0.0-dev.2\""},
               {"shipItCache", home + "/Library/Caches/com.velmora.ShipIt"},
               {"installMarker", home + "/Library/Application Support/tamsel/update-install-attempt.json"}};
  }

  void TearDown() override {
    parent.reset();
    for (const auto& [pid, path] : recorded(records)) ::kill(pid, SIGKILL);
  }

  // The parent: the installed application's executable, optionally as
  // another user; returns once it runs from there.
  void start_parent(std::vector<std::string> prefix = {}) {
    prefix.push_back(installed + "/Contents/MacOS/Tamsel");
    testing_support::Process::Options options;
    options.env = environment();
    parent = std::make_unique<testing_support::Process>(prefix, options);
    for (int i = 0; i < 12000 && !fs::exists(records + "/" + std::to_string(parent->pid())); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    request["parentPID"] = std::to_string(parent->pid());
  }

  testing_support::Env environment() const {
    return {{"HOME", home},
            {"PATH", "/usr/bin:/bin"},
            {"RECORD_DIR", records},
            {"TAMSEL_TEST_LAUNCHD_REGISTRY", dir / "registry.json"}};
  }

  // request.json from the current fields; string values are quoted unless
  // they already are JSON.
  void write_request() {
    std::string json = "{";
    for (const auto& [key, value] : request) {
      if (json.size() > 1) json += ",";
      bool literal =
          !value.empty() && (value[0] == '"' || value[0] == '-' || std::isdigit(value[0]) || value == "null");
      json += "\"" + key + "\":" + (literal ? value : "\"" + value + "\"");
    }
    dir.write("session-abc/request.json", json + "}");
  }

  testing_support::RunResult run_installer(const std::string& input = "", std::vector<std::string> prefix = {}) {
    write_request();
    prefix.push_back(installer);
    prefix.push_back(session + "/request.json");
    testing_support::RunOptions options;
    options.env = environment();
    options.stdin_data = input;
    return testing_support::run(prefix, options);
  }

  // The installer driven line by line, its standard error into a file (a
  // relaunched application keeps the installer's streams).
  std::unique_ptr<testing_support::Child> start_installer(std::vector<std::string> prefix = {}) {
    write_request();
    std::vector<std::string> argv = prefix;
    argv.push_back("/usr/bin/env");
    for (const auto& [key, value] : environment()) argv.push_back(key + "=" + value);
    for (std::string a : {"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>\"$2\""}) argv.push_back(a);
    argv.insert(argv.end(), {installer, session + "/request.json", error_file.empty() ? dir / "stderr" : error_file});
    return std::make_unique<testing_support::Child>(argv);
  }

  // The parent started, the installer through "prepared", "commit" and
  // "armed", then the parent quits: the installer's wait status.
  // `while_armed` runs between "armed" and the parent's end.
  int install_through_handshake(std::vector<std::string> prefix = {}, const std::function<void()>& while_armed = {}) {
    start_parent(prefix);
    auto child = start_installer(prefix);
    EXPECT_EQ(child->read_line(), "prepared");
    EXPECT_TRUE(child->write("commit\n"));
    EXPECT_EQ(child->read_line(), "armed");
    if (while_armed) while_armed();
    parent->stop();
    return child->wait();
  }

  std::string staging() const { return apps + "/.Installed.app.prepared-update"; }
  std::string version_at(const std::string& bundle) const {
    std::string text = slurp(bundle + "/Contents/Info.plist");
    auto at = text.find("2.0.0");
    return at == std::string::npos ? "" : text.substr(at, text.find('<', at) - at);
  }

  // Processes started from the installed path other than the parent.
  std::vector<pid_t> relaunched() const {
    std::vector<pid_t> pids;
    for (const auto& [pid, path] : recorded(records)) {
      if ((!parent || pid != parent->pid()) && path == installed + "/Contents/MacOS/Tamsel" && ::kill(pid, 0) == 0) {
        pids.push_back(pid);
      }
    }
    return pids;
  }

  std::vector<std::string> phases() const {
    std::vector<std::string> names;
    std::ifstream in(staging() + "/events.jsonl");
    double last = 0;
    for (std::string line; std::getline(in, line);) {
      auto name_end = line.find('"', 10);
      names.push_back(line.substr(10, name_end - 10));
      double uptime = std::stod(line.substr(line.find("\"uptime\":") + 9));
      EXPECT_GE(uptime, last) << line;
      last = uptime;
    }
    return names;
  }

  TempDir dir;
  std::string apps, home, records, session, installed, source, installer;
  std::string error_file;  // the installer's standard error; "stderr" in the test's folder when empty
  std::map<std::string, std::string> request;
  std::unique_ptr<testing_support::Process> parent;
};

TEST_F(PreparedUpdate, InstallsSwapsAndRelaunches) {
  SKIP_WITHOUT_TEST_ANCHOR();
  start_parent();
  auto child = start_installer();
  ASSERT_EQ(child->read_line(), "prepared");
  ASSERT_TRUE(child->write("commit\n"));
  ASSERT_EQ(child->read_line(), "armed");
  EXPECT_EQ(child->read_line(std::chrono::milliseconds(200)), std::nullopt) << "standard output ends at armed";
  parent->stop();
  int status = child->wait();
  std::string err = slurp(dir / "stderr");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;

  EXPECT_EQ(version_at(installed), "2.0.0-dev.2");
  EXPECT_EQ(version_at(staging() + "/Tamsel.app"), "2.0.0-dev.1");
  EXPECT_EQ(phases(),
            (std::vector<std::string>{"prepare-start", "prepared", "armed", "parent-exited", "exchanged", "launched"}));
  EXPECT_FALSE(fs::exists(session));
  EXPECT_EQ(slurp(staging() + "/owner-session"), session);
  for (int i = 0; i < 12000 && relaunched().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(relaunched().size(), 1u);
  for (const char* line : {"[PreparedUpdate] signatureMs=", "[PreparedUpdate] command=cp durationMs=",
                           "[PreparedUpdate] command=xattr durationMs=", "[PreparedUpdate] warmMs="}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << " in " << err;
  }
}

TEST_F(PreparedUpdate, DeclinedOrEndedHandshakeLeavesEverything) {
  SKIP_WITHOUT_TEST_ANCHOR();
  start_parent();
  for (std::string input : {"commit \n", ""}) {
    auto result = run_installer(input);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "prepared\n");
    EXPECT_FALSE(fs::exists(staging())) << "input " << input;
    EXPECT_EQ(version_at(installed), "2.0.0-dev.1");
    EXPECT_FALSE(fs::exists(session));
    dir.mkdir("session-abc");
    fs::copy_file(PREPARED_UPDATE, installer);
  }
}

TEST_F(PreparedUpdate, EachCheckFailsWithItsOwnLine) {
  SKIP_WITHOUT_TEST_ANCHOR();
  struct Case {
    const char* expected;
    std::function<void(PreparedUpdate&)> arrange;
  } cases[] = {
      {"Installed app must not be a symlink",
       [](PreparedUpdate& t) {
         t.dir.symlink("Applications/Link.app", t.installed);
         t.request["installed"] = t.apps + "/Link.app";
         t.request["slot"] = "\"beta\"";  // a later fault: the earlier check speaks
       }},
      {"Parent is not the installed application",
       [](PreparedUpdate& t) { t.request["parentPID"] = std::to_string(::getpid()); }},
      {"Prepared installer is restricted to development builds",
       [](PreparedUpdate& t) {
         t.dir.write("Applications/Installed.app/Contents/Info.plist",
                     plist({{"CFBundleIdentifier", "com.velmora"}, {"CFBundleShortVersionString", "2.0.0"}}));
       }},
      {"Target version mismatch", [](PreparedUpdate& t) { t.request["version"] = "\"2.0.0-dev.3\""; }},
      {"Electron major differs",
       [](PreparedUpdate& t) {
         t.dir.write("Source.app/Contents/Frameworks/Electron Framework.framework/Resources/Info.plist",
                     plist({{"CFBundleVersion", "42.0.0"}}));
       }},
      {"Installed app is not owned by this user",
       [](PreparedUpdate& t) { ASSERT_EQ(::chown(t.installed.c_str(), kOtherUser, kOtherUser), 0); }},
      {"Missing installed signature requirement",
       [](PreparedUpdate& t) { fs::remove_all(t.installed + "/_CodeSignature"); }},
      {"Unexpected native installer directory",
       [](PreparedUpdate& t) { t.request["shipItCache"] = t.home + "/Library/Caches/other"; }},
      {"Unexpected update marker", [](PreparedUpdate& t) { t.request["installMarker"] = t.home + "/marker.json"; }},
      {"Unknown preparation slot", [](PreparedUpdate& t) { t.request["slot"] = "\"beta\""; }},
      {"Unexpected previous staging directory",
       [](PreparedUpdate& t) { t.dir.write("Applications/.Installed.app.prepared-update", "a plain file"); }},
      {"Unexpected previous staging directory",
       [](PreparedUpdate& t) {
         std::string foreign = t.dir.mkdir("Applications/.Installed.app.prepared-update");
         ASSERT_EQ(::chown(foreign.c_str(), kOtherUser, kOtherUser), 0);
       }},
      {"Code signature rejected: -67054",
       [](PreparedUpdate& t) { std::ofstream(t.source + "/Contents/Info.plist", std::ios::app) << " "; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto saved_request = request;
    fs::remove_all(apps + "/Link.app");
    fs::remove_all(staging());
    fs::remove_all(installed);
    fs::remove_all(source);
    make_bundle(dir, "Applications/Installed.app", "2.0.0-dev.1");
    make_bundle(dir, "Source.app", "2.0.0-dev.2");
    start_parent();
    c.arrange(*this);
    auto result = run_installer("commit\n");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    std::string line = std::string("Prepared installer failed: ") + c.expected + "\n";
    EXPECT_TRUE(result.err.size() >= line.size() && result.err.ends_with(line)) << result.err;
    EXPECT_FALSE(fs::exists(session));
    request = saved_request;
    dir.mkdir("session-abc");
    fs::copy_file(PREPARED_UPDATE, installer);
  }
}

// A source that a local attacker prepared: a link added beside the sealed
// files that resolves, through hops outside, to a sealed file of the staged
// copy; a script beside the signature file; signature files and an Info.plist
// that are a link to a device, a FIFO or a 4 GB sparse file. Each is refused at once, and the installed
// application stays what and where it was.
TEST_F(PreparedUpdate, AHostileSourceIsRefusedAndTheInstalledApplicationIsUntouched) {
  SKIP_WITHOUT_TEST_ANCHOR();
  const std::string signature = "Source.app/_CodeSignature/signature";
  const std::string info_plist = "Source.app/Contents/Info.plist";
  const std::string electron_plist = "Source.app/Contents/Frameworks/Electron Framework.framework/Resources/Info.plist";
  auto fifo = [](const std::string& path) {
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  auto zero = [](const std::string& path) {
    fs::remove(path);
    ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
  };
  const struct {
    const char* name;
    std::function<void(PreparedUpdate&)> arrange;
    const char* expected;
  } cases[] = {
      {"an added link to a sealed file through three outside hops",
       [](PreparedUpdate& t) {
         t.dir.symlink("hops/c", t.staging() + "/Tamsel.app/Contents/MacOS/Tamsel");
         t.dir.symlink("hops/b", t.dir / "hops/c");
         t.dir.symlink("hops/a", "b");
         t.dir.symlink("Source.app/Contents/MacOS/helper", t.dir / "hops/a");
       },
       "Code signature rejected: -67054"},
      {"a script added beside the signature",
       [](PreparedUpdate& t) {
         t.dir.write("Source.app/_CodeSignature/extra.sh", "#!/bin/sh\n");
         ASSERT_EQ(::chmod((t.dir / "Source.app/_CodeSignature/extra.sh").c_str(), 0755), 0);
       },
       "Code signature rejected: -67054"},
      {"a signature that links to /dev/zero", [&](PreparedUpdate& t) { zero(t.dir / signature); },
       "Code signature rejected: -67061"},
      {"a signature that is a FIFO", [&](PreparedUpdate& t) { fifo(t.dir / signature); },
       "Code signature rejected: -67061"},
      {"a signature of 4 GB",
       [&](PreparedUpdate& t) { ASSERT_EQ(::truncate((t.dir / signature).c_str(), 4LL << 30), 0); },
       "Code signature rejected: -67061"},
      {"an Info.plist that links to /dev/zero", [&](PreparedUpdate& t) { zero(t.dir / info_plist); },
       "NSCocoaErrorDomain 256"},
      {"an Info.plist that is a FIFO", [&](PreparedUpdate& t) { fifo(t.dir / info_plist); }, "NSCocoaErrorDomain 256"},
      {"a binary Info.plist 300,000 deep",
       [&](PreparedUpdate& t) { t.dir.write(info_plist, workspace_testing::deepBinary(300'000)); },
       "NSCocoaErrorDomain 3840"},
      {"an XML Info.plist 250,000 deep",
       [&](PreparedUpdate& t) { t.dir.write(info_plist, workspace_testing::deepXml(250'000)); },
       "NSCocoaErrorDomain 3840"},
      {"a framework's Info.plist that holds itself",
       [&](PreparedUpdate& t) { t.dir.write(electron_plist, workspace_testing::cyclicBinary()); },
       "NSCocoaErrorDomain 3840"},
  };
  struct stat before {};
  ASSERT_EQ(::lstat(installed.c_str(), &before), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(source);
    fs::remove_all(dir / "hops");
    make_bundle(dir, "Source.app", "2.0.0-dev.2");
    if (!fs::exists(installer)) {
      dir.mkdir("session-abc");
      fs::copy_file(PREPARED_UPDATE, installer);
    }
    start_parent();
    c.arrange(*this);
    auto result = run_installer("commit\n");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.ends_with(std::string("Prepared installer failed: ") + c.expected + "\n")) << result.err;
    struct stat after {};
    ASSERT_EQ(::lstat(installed.c_str(), &after), 0);
    EXPECT_TRUE(S_ISDIR(after.st_mode));
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(version_at(installed), "2.0.0-dev.1");
    EXPECT_FALSE(fs::exists(staging()));
    parent.reset();
  }
  // After every refusal, the next valid update installs.
  fs::remove_all(source);
  make_bundle(dir, "Source.app", "2.0.0-dev.2");
  dir.mkdir("session-abc");
  fs::copy_file(PREPARED_UPDATE, installer, fs::copy_options::overwrite_existing);
  int status = install_through_handshake();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(dir / "stderr");
  EXPECT_EQ(version_at(installed), "2.0.0-dev.2");
}

// Once armed, the installer looks at every running program of the user to
// see whether the application still runs: one started from a bundle whose
// Info.plist was made to hurt its reader is passed over, and the update
// goes on.
TEST_F(PreparedUpdate, AProgramFromAHostileBundleDoesNotStopTheArmedInstaller) {
  SKIP_WITHOUT_TEST_ANCHOR();
  std::vector<std::string> others;
  for (const auto& [name, info] : workspace_testing::hostileInfoPlists())
    others.push_back(prepared_update_testing::place_application(kTools, dir, "Other", name, info));
  std::vector<std::unique_ptr<testing_support::Process>> running;
  int status = install_through_handshake({}, [&] {
    testing_support::Process::Options options;
    options.env = environment();
    for (const auto& executable : others) {
      running.push_back(std::make_unique<testing_support::Process>(std::vector<std::string>{executable}, options));
      for (int i = 0; i < 12000 && !fs::exists(records + "/" + std::to_string(running.back()->pid())); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(dir / "stderr");
  EXPECT_EQ(version_at(installed), "2.0.0-dev.2");
  EXPECT_EQ(phases().back(), "launched");
  EXPECT_EQ(relaunched().size(), 1u);
}

// Once armed, the installer waits for the installed application's own
// processes: a program of its user's run from a bundle on that user's FUSE
// mount (made as the setuid mount helper makes one), whose server never
// answers about the bundle's Info.plist, holds it neither as root nor as a
// user who is not root, and the server is never asked. Before, the armed
// installer waited on that list for good and nothing was swapped.
TEST_F(PreparedUpdate, AProgramOnASilentFuseMountDoesNotHoldTheArmedInstaller) {
  SKIP_WITHOUT_TEST_ANCHOR();
  for (int uid : {0, kOtherUser}) {
    SCOPED_TRACE("as user " + std::to_string(uid));
    std::vector<std::string> as_user;
    if (uid != 0) {
      as_user = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                 "--clear-groups"};
      for (const auto& path : {apps, session, home, records}) {
        for (const auto& entry : fs::recursive_directory_iterator(path)) ::lchown(entry.path().c_str(), uid, -1);
        ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
      }
      error_file = records + "/.stderr";  // a folder the user may write
    }
    std::string folder = dir.mkdir("mount-" + std::to_string(uid));
    testing_support::Child mounter({"/usr/bin/python3", LINGERING_ATTACKER, "mounted", "/dev/fuse", folder,
                                    "/bin/sleep", std::to_string(uid), "--bundle"});
    auto ready = mounter.read_line(std::chrono::minutes(5));
    ASSERT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("no line");
    pid_t server = std::stoi(ready->substr(6));
    std::string point = folder + "/fuse";
    std::string program = point + "/Silent.app/Contents/MacOS/program";
    std::unique_ptr<testing_support::Process> other;
    int status = install_through_handshake(as_user, [&] {
      std::vector<std::string> argv = as_user;
      argv.insert(argv.end(), {program, "300"});
      other = std::make_unique<testing_support::Process>(argv, testing_support::Process::Options{});
      std::error_code error;
      for (int i = 0;
           i < 12000 && fs::read_symlink("/proc/" + std::to_string(other->pid()) + "/exe", error) != fs::path(program);
           ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    std::string err = slurp(error_file.empty() ? dir / "stderr" : error_file);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    EXPECT_EQ(version_at(installed), "2.0.0-dev.2");
    EXPECT_EQ(phases().back(), "launched");
    for (int i = 0; i < 12000 && relaunched().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(relaunched().size(), 1u);
    other.reset();
    // Whatever the server said was said before the installer ended; an
    // asker still alive is another program on the machine, held there.
    std::vector<std::string> held;
    for (auto line = mounter.read_line(std::chrono::milliseconds(100)); line;
         line = mounter.read_line(std::chrono::milliseconds(100)))
      if (line->starts_with("held ") && ::kill(std::stoi(line->substr(line->rfind(' ') + 1)), 0) != 0)
        held.push_back(*line);
    EXPECT_EQ(held, std::vector<std::string>{}) << "the server was asked about the list";
    mounter.kill(SIGKILL);
    mounter.wait();
    ::umount2(point.c_str(), MNT_DETACH);
    ::kill(server, SIGKILL);
    // The next round starts from the old version again, with no relaunched
    // program of this round's left to count.
    for (pid_t pid : relaunched()) ::kill(pid, SIGKILL);
    for (int i = 0; i < 12000 && !relaunched().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    parent.reset();
    fs::remove_all(staging());
    fs::remove_all(installed);
    make_bundle(dir, "Applications/Installed.app", "2.0.0-dev.1");
    dir.mkdir("session-abc");
    fs::copy_file(PREPARED_UPDATE, installer, fs::copy_options::overwrite_existing);
  }
}

// Root's armed installer waits for the installed application's own
// processes. Another user, root of a user and mount namespace of its own,
// mounts a folder over the applications folder there and runs a program it
// placed at a path inside the installed bundle: the program's link reads as
// that path, though it runs none of the bundle's files. It must not hold
// the update; before, root's installer waited for it and, after a minute,
// cancelled the update, as often as the other user keeps it running.
TEST_F(PreparedUpdate, AnotherUsersProgramThatOnlyNamesTheInstalledPathDoesNotCancelTheUpdate) {
  SKIP_WITHOUT_TEST_ANCHOR();
  if (::geteuid() != 0) GTEST_SKIP() << "the installer as root";
  std::string named = installed + "/Contents/MacOS/other";
  std::unique_ptr<testing_support::Child> other;
  int status = install_through_handshake({}, [&] {
    other = std::make_unique<testing_support::Child>(std::vector<std::string>{
        "/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUser), "--regid=" + std::to_string(kOtherUser),
        "--clear-groups", "/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
        "mount -t tmpfs none \"$0\" && mkdir -p \"$0/Installed.app/Contents/MacOS\" && cp /bin/sleep \"$1\" && "
        "echo ready && exec \"$1\" 300",
        apps, named});
    ASSERT_EQ(other->read_line(std::chrono::minutes(2)), "ready");
    std::error_code error;
    for (int i = 0;
         i < 12000 && fs::read_symlink("/proc/" + std::to_string(other->pid()) + "/exe", error) != fs::path(named); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(fs::exists(named)) << "the other namespace's file is not here";
  });
  std::string err = slurp(dir / "stderr");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  EXPECT_EQ(version_at(installed), "2.0.0-dev.2");
  EXPECT_EQ(phases().back(), "launched");
}

// Another user can grow the mount table every program of the machine
// reads: the setuid mount helper lets each user hold up to 1,000 FUSE mounts
// (its default limit), each with a mount point and a file system name of
// that user's choosing, which the table writes out escaped, four bytes for
// a backslash. Such a table, of some 19 MB, stood in for by as many tmpfs
// mounts in the installer's own mount namespace (so no other program sees
// them), must not make the installer take its own parent for another
// program; before, every update stopped at "Parent is not the installed
// application" for as long as the other user kept the mounts.
TEST_F(PreparedUpdate, AMountTableAnotherUserGrewDoesNotStopTheUpdate) {
  SKIP_WITHOUT_TEST_ANCHOR();
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  std::string mounts = dir.mkdir("mounts");
  // No line on standard output: that is the handshake's.
  std::string grow =
      "seg=$(printf '%0255d' 0 | tr 0 '\\\\'); name=$(printf '%01000d' 0 | tr 0 '\\\\'); p=\"$MOUNTS\"; "
      "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do p=\"$p/$seg\"; done; mkdir -p \"$p\" || exit 70; "
      "i=0; while [ $i -lt 1000 ]; do mkdir \"$p/$i\" && mount -t tmpfs -o size=4k \"$name\" \"$p/$i\" || exit 70; "
      "i=$((i+1)); done; [ $(wc -c </proc/self/mountinfo) -gt 16777216 ] || exit 71; exec \"$@\"";
  start_parent();
  auto child = start_installer({"/usr/bin/env", "MOUNTS=" + mounts, "/usr/bin/unshare", "-m", "--propagation",
                                "private", "/bin/sh", "-c", grow, "sh"});
  EXPECT_EQ(child->read_line(std::chrono::minutes(5)), "prepared") << slurp(dir / "stderr");
  EXPECT_TRUE(child->write("commit\n"));
  EXPECT_EQ(child->read_line(), "armed");
  parent->stop();
  int status = child->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(dir / "stderr");
  EXPECT_EQ(version_at(installed), "2.0.0-dev.2");
}

// A source whose folders and Info.plist its user cannot write (kept so by
// the copy; a user attribute is removed only with write permission), and a
// staging folder an earlier run left holding such a folder: as a user who is
// not root, this update and the next one install.
TEST_F(PreparedUpdate, FoldersWithoutWritePermissionStopNeitherThisUpdateNorTheNext) {
  SKIP_WITHOUT_TEST_ANCHOR();
  std::vector<std::string> as_user{"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUser),
                                   "--regid=" + std::to_string(kOtherUser), "--clear-groups"};
  dir.write("Applications/.Installed.app.prepared-update/Tamsel.app/Contents/MacOS/Tamsel", "old");
  for (const auto& path : {apps, session, home, records}) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) ::lchown(entry.path().c_str(), kOtherUser, -1);
    ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
  }
  ASSERT_EQ(::chmod((staging() + "/Tamsel.app/Contents/MacOS").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((staging() + "/Tamsel.app").c_str(), 0500), 0);
  error_file = records + "/.stderr";  // a folder the user may write
  for (const char* version : {"2.0.0-dev.2", "2.0.0-dev.3"}) {
    SCOPED_TRACE(version);
    fs::remove_all(source);
    make_bundle(dir, "Source.app", version);
    ASSERT_EQ(::chmod((dir / "Source.app/Contents/Info.plist").c_str(), 0444), 0);
    for (const char* folder : {"Source.app/Contents/MacOS", "Source.app/Contents/Frameworks", "Source.app"})
      ASSERT_EQ(::chmod((dir / folder).c_str(), 0555), 0);
    if (!fs::exists(installer)) {
      dir.mkdir("session-abc");
      fs::copy_file(PREPARED_UPDATE, installer);
      ASSERT_EQ(::chown(session.c_str(), kOtherUser, kOtherUser), 0);
      ASSERT_EQ(::chown(installer.c_str(), kOtherUser, kOtherUser), 0);
    }
    request["version"] = std::string("\"") + version + "\"";
    int status = install_through_handshake(as_user);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(error_file);
    EXPECT_EQ(version_at(installed), version);
    struct stat info {};
    ASSERT_EQ(::stat((installed + "/Contents/Info.plist").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0444u) << "the signed mode stays";
    EXPECT_EQ(phases().back(), "launched");
    for (pid_t pid : relaunched()) ::kill(pid, SIGKILL);
    for (int i = 0; i < 12000 && !relaunched().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    parent.reset();
  }
}

// The source named through a link, whose folder anyone could write: what is
// installed is a real folder, a copy of what the link named at staging.
TEST_F(PreparedUpdate, ASourceGivenAsALinkIsInstalledAsARealFolder) {
  SKIP_WITHOUT_TEST_ANCHOR();
  dir.symlink("Linked.app", source);
  request["source"] = dir / "Linked.app";
  int status = install_through_handshake();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(dir / "stderr");
  struct stat info {};
  ASSERT_EQ(::lstat(installed.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode)) << "not a link";
  EXPECT_EQ(version_at(installed), "2.0.0-dev.2");
  dir.write("Source.app/Contents/Resources/planted", "x");
  EXPECT_FALSE(fs::exists(installed + "/Contents/Resources/planted"));
  EXPECT_EQ(phases().back(), "launched");
}

TEST_F(PreparedUpdate, AWorldWritableSourceIsInstalledWritableByItsUserAlone) {
  SKIP_WITHOUT_TEST_ANCHOR();
  // Signed as it is, then opened to everyone: writable by all, set-id bits,
  // and owned by another user and group.
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (entry.is_symlink()) continue;
    ASSERT_EQ(::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 06777), 0) << entry.path();
    ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  }
  ASSERT_EQ(::chmod(source.c_str(), 0777), 0);
  int status = install_through_handshake();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(dir / "stderr");
  EXPECT_EQ(version_at(installed), "2.0.0-dev.2");
  std::vector<std::string> entries{installed};
  for (const auto& entry : fs::recursive_directory_iterator(installed)) entries.push_back(entry.path().string());
  for (const auto& path : entries) {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    if (S_ISLNK(info.st_mode)) continue;
    EXPECT_EQ(info.st_mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID), 0u) << path;
    EXPECT_EQ(info.st_uid, ::getuid()) << path;
    EXPECT_EQ(info.st_gid, ::getgid()) << path;
  }
  // The user's own bits stay: the program still runs.
  EXPECT_EQ(::access((installed + "/Contents/MacOS/Tamsel").c_str(), X_OK), 0);
  EXPECT_EQ(phases().back(), "launched");
}

TEST_F(PreparedUpdate, ASecondInstallerForTheSlotIsRefused) {
  start_parent();
  int lock = ::open((apps + "/.Installed.app.prepared-update.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  dir.mkdir("Applications/.Installed.app.prepared-update/Tamsel.app");
  auto result = run_installer("commit\n");
  ::close(lock);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Prepared installer failed: Another prepared installer is active\n");
  EXPECT_TRUE(fs::exists(staging() + "/Tamsel.app")) << "the first one's staging is left alone";
}

TEST_F(PreparedUpdate, AnUnwritableApplicationsDirectory) {
  // Root may write anywhere: the installer and its parent run as a user who
  // owns the bundle but not the folder around it.
  std::vector<std::string> as_user{"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUser),
                                   "--regid=" + std::to_string(kOtherUser), "--clear-groups"};
  for (const auto& path : {installed, session, home, records}) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) ::lchown(entry.path().c_str(), kOtherUser, -1);
    ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
  }
  start_parent(as_user);
  auto result = run_installer("commit\n", as_user);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Prepared installer failed: Application directory is not writable\n");
}

TEST_F(PreparedUpdate, APrivilegedNativeUpdaterStopsTheCommit) {
  SKIP_WITHOUT_TEST_ANCHOR();
  launchd::Registry jobs(dir / "registry.json");
  ASSERT_TRUE(jobs.submit_job(launchd::Domain::System, {"com.velmora.ShipIt", {"/bin/true"}, std::nullopt}));
  ASSERT_TRUE(jobs.submit_job(launchd::Domain::User, {"com.velmora.ShipIt", {"/bin/true"}, std::nullopt}));
  start_parent();
  auto result = run_installer("commit\n");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "prepared\n");
  EXPECT_TRUE(result.err.ends_with("Prepared installer failed: A privileged installer owns the update\n"))
      << result.err;
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_TRUE(jobs.job(launchd::Domain::User, "com.velmora.ShipIt")) << "the user's job is untouched";
}

TEST_F(PreparedUpdate, AChangedStagedBundleBeforeCommitFailsWithoutRollback) {
  SKIP_WITHOUT_TEST_ANCHOR();
  start_parent();
  auto child = start_installer();
  ASSERT_EQ(child->read_line(), "prepared");
  ::chmod((staging() + "/Tamsel.app/Contents/Info.plist").c_str(), 0600);
  ASSERT_TRUE(child->write("commit\n"));
  EXPECT_EQ(child->read_line(), std::nullopt);
  int status = child->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(slurp(dir / "stderr").substr(slurp(dir / "stderr").rfind("Prepared")),
            "Prepared installer failed: Verified bundle changed before commit\n");
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_TRUE(relaunched().empty());
}

TEST_F(PreparedUpdate, AChangedStagedBundleAfterArmingRollsBackAndKeepsOtherMarkers) {
  SKIP_WITHOUT_TEST_ANCHOR();
  std::string marker = home + "/Library/Application Support/tamsel/update-install-attempt.json";
  double now_ms = static_cast<double>(std::time(nullptr)) * 1000;
  struct Case {
    std::string marker;
    bool survives;
  } cases[] = {
      {R"({"targetVersion":"2.0.0-dev.9","startedAt":)" + std::to_string(now_ms + 60000) + "}", true},
      {R"({"targetVersion":"2.0.0-dev.2","startedAt":)" + std::to_string(now_ms - 60000) + "}", true},
      {R"({"targetVersion":"2.0.0-dev.2","startedAt":)" + std::to_string(now_ms + 60000) + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    dir.write("home/Library/Application Support/tamsel/update-install-attempt.json", c.marker);
    fs::remove_all(staging());
    if (!fs::exists(installer)) {
      dir.mkdir("session-abc");
      fs::copy_file(PREPARED_UPDATE, installer);
    }
    start_parent();
    auto child = start_installer();
    ASSERT_EQ(child->read_line(), "prepared");
    ASSERT_TRUE(child->write("commit\n"));
    ASSERT_EQ(child->read_line(), "armed");
    std::ofstream(staging() + "/Tamsel.app/Contents/Info.plist", std::ios::app) << " ";
    parent->stop();
    int status = child->wait();
    std::string err = slurp(dir / "stderr");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_TRUE(err.ends_with("Prepared installer failed: Verified bundle changed before activation\n")) << err;
    EXPECT_EQ(phases().back(), "rolled-back");
    EXPECT_EQ(fs::exists(marker), c.survives);
    EXPECT_EQ(version_at(installed), "2.0.0-dev.1");
    for (int i = 0; i < 12000 && relaunched().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(relaunched().size(), 1u) << "the old application is relaunched";
    for (pid_t pid : relaunched()) {
      ::kill(pid, SIGKILL);
      fs::remove(records + "/" + std::to_string(pid));
    }
  }
}

TEST_F(PreparedUpdate, ALaunchFailurePutsTheOldBundleBackAndRelaunchesIt) {
  SKIP_WITHOUT_TEST_ANCHOR();
  fs::remove(source + "/Contents/MacOS/Tamsel");
  sign(source, "com.velmora");
  int status = install_through_handshake();
  std::string err = slurp(dir / "stderr");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_TRUE(err.ends_with("Prepared installer failed: NSCocoaErrorDomain 256\n")) << err;
  EXPECT_EQ(phases(), (std::vector<std::string>{"prepare-start", "prepared", "armed", "parent-exited", "exchanged",
                                                "rolled-back"}));
  EXPECT_EQ(version_at(installed), "2.0.0-dev.1");
  for (int i = 0; i < 12000 && relaunched().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(relaunched().size(), 1u);
}

TEST_F(PreparedUpdate, EntryRefusesArgumentsAndForeignSessions) {
  testing_support::RunOptions options;
  options.env = environment();
  for (std::vector<std::string> argv :
       {std::vector<std::string>{installer}, {installer, "a", "b", "c"}, {installer, "--loud", session}}) {
    auto result = testing_support::run(argv, options);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Prepared installer failed: Expected one request file\n");
  }
  dir.write("session-abc/req.json", "{}");
  dir.write("sessionabc/request.json", "{}");
  fs::copy_file(PREPARED_UPDATE, dir / "sessionabc/Tamsel Prepared Update");
  dir.write("session-other/request.json", "{}");
  for (std::vector<std::string> argv : {std::vector<std::string>{installer, session + "/req.json"},
                                        {dir / "sessionabc/Tamsel Prepared Update", dir / "sessionabc/request.json"},
                                        {installer, dir / "session-other/request.json"}}) {
    auto result = testing_support::run(argv, options);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Prepared installer failed: Unexpected helper session\n") << argv[1];
  }
  EXPECT_TRUE(fs::exists(session));
  EXPECT_TRUE(fs::exists(dir / "sessionabc"));

  request.erase("parentPID");
  auto result = run_installer();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Prepared installer failed: NSCocoaErrorDomain 4865\n");
  EXPECT_FALSE(fs::exists(session));

  // A request that is a FIFO nobody writes: refused at once.
  dir.mkdir("session-abc");
  fs::copy_file(PREPARED_UPDATE, installer);
  ASSERT_EQ(::mkfifo((session + "/request.json").c_str(), 0600), 0);
  result = testing_support::run({installer, session + "/request.json"}, options);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Prepared installer failed: NSCocoaErrorDomain 256\n");
  EXPECT_FALSE(fs::exists(session));
}

TEST_F(PreparedUpdate, LoadModeLoadsSignedFrameworksInPasses) {
  SKIP_WITHOUT_TEST_ANCHOR();
  sign(installer, "com.velmora.prepared-update");
  auto load = [&](const std::string& frameworks) {
    auto result = testing_support::run({installer, "--load", frameworks});
    EXPECT_EQ(result.out + result.err, "");
    return result.exit_code;
  };
  auto framework = [&](const std::string& folder, const std::string& name, const char* library, bool signed_) {
    std::string path = dir.mkdir(folder + "/" + name + ".framework") + "/" + name;
    fs::copy_file(library, path);
    if (signed_) sign(path, "com.velmora." + name);
  };
  EXPECT_EQ(load(dir.mkdir("empty")), 0);
  dir.write("plain/readme.txt", "no frameworks");
  EXPECT_EQ(load(dir / "plain"), 0);
  framework("both", "A", FRAMEWORK_A, true);
  framework("both", "B", FRAMEWORK_B, true);
  EXPECT_EQ(load(dir / "both"), 0);
  framework("needs", "A", FRAMEWORK_A, true);
  EXPECT_EQ(load(dir / "needs"), 1) << "B is not there";
  dir.mkdir("missing/X.framework");
  EXPECT_EQ(load(dir / "missing"), 1);
  framework("unsigned", "B", FRAMEWORK_B, false);
  EXPECT_EQ(load(dir / "unsigned"), 1);
  EXPECT_EQ(load(dir / "nonexistent"), 1);
}

}  // namespace
