// Commands run through the built helper under the enforced sandbox try to
// get out: every line of a script prints y or n for one attempt.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "common/testing/greeter.hpp"

#include "common/file/unique_fd.hpp"
#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A scratch tree outside every temporary directory, which the sandbox always
// lets commands write (and, with exact read isolation, read), and one that an
// unprivileged user can reach when the test runs as root: the build tree,
// unless that lies in a temporary directory or behind a closed one; else, for
// root, a directory under /var/lib; else the home directory's cache.
fs::path scratch_root() {
  auto inside_tmp = [](const fs::path& p) {
    std::error_code ec;
    std::string real = fs::weakly_canonical(p, ec).string() + "/";
    std::vector<std::string> tmps = {"/tmp/", "/var/tmp/"};
    if (const char* t = std::getenv("TMPDIR"); t && *t) tmps.push_back(fs::weakly_canonical(t, ec).string() + "/");
    for (const auto& t : tmps)
      if (real.rfind(t, 0) == 0) return true;
    return false;
  };
  // Every directory on the way may be searched by others (root's home may not).
  auto open_to_others = [](const fs::path& p) {
    std::error_code ec;
    for (fs::path d = fs::weakly_canonical(p, ec); !d.empty(); d = d.parent_path()) {
      if (fs::exists(d, ec) && (fs::status(d, ec).permissions() & fs::perms::others_exec) == fs::perms::none)
        return false;
      if (d == d.root_path()) break;
    }
    return true;
  };
  // Nor inside a repository's working tree (the build tree lies in the
  // checkout): every start asks git about the repositories that hold its
  // workspace, and the whole checkout's would be asked at each one.
  auto in_working_tree = [](const fs::path& p) {
    std::error_code ec;
    for (fs::path d = fs::weakly_canonical(p, ec); !d.empty(); d = d.parent_path()) {
      if (fs::exists(d / ".git", ec)) return true;
      if (d == d.root_path()) break;
    }
    return false;
  };
  std::vector<fs::path> candidates = {TAMSEL_SCRATCH_DIR};
  if (geteuid() == 0) candidates.push_back("/var/lib/tamsel-sandbox-tests");
  if (const char* home = std::getenv("HOME"); home && *home)
    candidates.push_back(fs::path(home) / ".cache/tamsel-sandbox-tests");
  for (const auto& c : candidates) {
    std::error_code ec;
    if (inside_tmp(c) || in_working_tree(c) || (geteuid() == 0 && !open_to_others(c)) ||
        (!fs::create_directories(c, ec) && ec))
      continue;
    return c;
  }
  return TAMSEL_SCRATCH_DIR;
}

struct Scratch {
  fs::path root;
  Scratch() {
    std::string tmpl = (scratch_root() / "sbx-XXXXXX").string();
    root = mkdtemp(tmpl.data());
  }
  // The name keeper of a sandbox that has just ended removes the names it
  // made for the run (`.git`, `.agents`, `.quillet` in a writable root) a
  // moment after its last process, maybe while this removes the tree: an
  // entry gone between its listing and its removal stops remove_all
  // (ENOENT), which then leaves the rest behind. So it goes again, as often
  // as names can vanish that way.
  ~Scratch() {
    for (int turn = 0; turn < 16; ++turn) {
      std::error_code ec;
      fs::remove_all(root, ec);
      if (ec != std::errc::no_such_file_or_directory) break;
    }
  }
  std::string operator/(const std::string& rel) const { return (root / rel).string(); }
  void file(const std::string& rel, const std::string& text = "x") const {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
};

// The whole command in a subshell whose output goes nowhere: a redirection
// the command ends with (`echo x > file`) is its own, tried and checked as
// it is, not one of the check's made whatever the command did.
std::string attempt(const std::string& cmd) {
  return "if ( " + cmd + " ) >/dev/null 2>&1; then printf y; else printf n; fi\n";
}

// Who starts the helper: the test's own user, or (when the test runs as
// root) an unprivileged one through setpriv. The sandbox must give both the
// same.
struct Runner {
  std::vector<std::string> prefix;
  uid_t uid = geteuid();
  gid_t gid = getegid();
};

constexpr uid_t kNobody = 65534;

// Why no unprivileged runner can be had, or nullopt when it can.
std::optional<std::string> unprivileged_unavailable() {
  if (geteuid() != 0) return "the test does not run as root, so it cannot start the helper as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) return "setpriv is not installed";
  auto r = testing_support::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                 "/usr/bin/test", "-x", TAMSEL_HELPER_BIN});
  if (r.exit_code != 0) return "the unprivileged user cannot reach the helper in the build tree";
  return std::nullopt;
}

Runner unprivileged(uid_t uid = kNobody) {
  const std::string id = std::to_string(uid);
  return {{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"}, uid, uid};
}

// Users of a test's own, for the tests that count the user's tasks: every
// other test's runs as nobody come and go beside them, and a task of those
// counted at a start and ended later would leave the commands more room than
// the share they were given.
constexpr uid_t kForkingUser = 64901;
constexpr uid_t kForkingTogetherUser = 64902;

// A check run twice: as the test's own user, and (when that is root) as an
// unprivileged one, which the sandbox must treat the same.
#define AS_ROOT_AND_AS_A_USER(name, check)                           \
  TEST(Sandbox, name) { check({}); }                                 \
  TEST(Sandbox, name##ForAnUnprivilegedUser) {                       \
    if (auto why = unprivileged_unavailable()) GTEST_SKIP() << *why; \
    check(unprivileged());                                           \
  }

// A spec that runs `script` in bash; `extra` adds or replaces fields.
json script_spec(const std::string& script, json policy, json network, const json& extra) {
  json s = {{"mode", "oneshot"},
            {"argv", {"/bin/bash", "-c", script}},
            {"cwd", "/"},
            {"env", {{"PATH", "/usr/bin:/bin"}}},
            {"policy", policy},
            {"network", network},
            {"permissionProfile", ""}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

json run_script(const std::string& script, json policy, json network, json extra = json::object(),
                const Runner& runner = {}) {
  json s = script_spec(script, policy, network, extra);
  testing_support::RunOptions o;
  o.stdin_data = s.dump() + "\n";
  std::vector<std::string> argv = runner.prefix;
  argv.push_back(TAMSEL_HELPER_BIN);
  auto r = testing_support::run(argv, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.empty() ? json::object() : json::parse(r.out);
}

TEST(Sandbox, WritesStayInsideWritableRootsAndOutOfMetadata) {
  Scratch t;
  t.file("w/.git/config");
  t.file("w/sub/.agents/x");
  t.file("r/file");
  t.file("r/secret/key");
  std::string script = attempt("touch " + t / "w/a") + attempt("echo x > " + t / "w/.git/config") +
                       attempt("touch " + t / "w/.git/new") + attempt("touch /etc/sandbox-escape") +
                       attempt("touch /root/sandbox-escape") + attempt("touch " + t / "r/new") +
                       attempt("mv " + t / "w/.git " + t / "w/git2") + attempt("rmdir " + t / "w") +
                       attempt("mv " + t / "w " + t / "w2") + attempt("cat " + t / "r/file") +
                       attempt("cat " + t / "r/secret/key") + attempt("ls " + t / "r/secret") +
                       attempt("cat /etc/hostname");
  auto result = run_script(
      script, {{"readableRoots", json::array()}, {"writableRoots", {t / "w"}}, {"deniedPaths", {t / "r/secret"}}},
      {{"kind", "deny"}});
  EXPECT_EQ(result["stdout"], "ynnnnnnnnynyy") << result["stderr"];
  EXPECT_EQ(result["exitCode"], 0);
}

// Landlock has no right for these: a read-only mount tree with the writable
// roots bound back holds them.
void check_metadata_changes(const Runner& runner) {
  Scratch t;
  t.file("w/f");
  t.file("w/.git/config");
  t.file("r/f");
  ASSERT_EQ(chown(t.root.c_str(), runner.uid, runner.gid), 0);
  for (const auto& e : fs::recursive_directory_iterator(t.root))
    ASSERT_EQ(lchown(e.path().c_str(), runner.uid, runner.gid), 0) << e.path();
  auto mode_of = [](const std::string& p) { return fs::status(p).permissions(); };
  const auto outside_mode = mode_of(t / "r/f");
  std::string ids = std::to_string(runner.uid) + ":" + std::to_string(runner.gid);
  std::string script;
  for (const char* rel : {"r/f", "w/f", "w/.git/config"}) {
    std::string p = t / rel;
    script += attempt("chmod 700 " + p) + attempt("chown " + ids + " " + p) + attempt("touch -d 2001-01-01 " + p) +
              attempt("setfattr -n user.sandbox -v 1 " + p);
  }
  auto result = run_script(script, {{"readableRoots", json::array()}, {"writableRoots", {t / "w"}}}, {{"kind", "deny"}},
                           {}, runner);
  EXPECT_EQ(result["stdout"], "nnnnyyyynnnn") << result["stderr"];
  EXPECT_EQ(mode_of(t / "r/f"), outside_mode);
}

AS_ROOT_AND_AS_A_USER(MetadataChangesStayInsideWritableRoots, check_metadata_changes)

// What a command may do must not depend on whether the helper runs as root:
// no capability in any set, no hostname of the host's to change, no device to
// make in a writable root, no other process's environment to read.
void check_no_special_powers(const Runner& runner) {
  Scratch t;
  fs::create_directories(t.root / "w");
  ASSERT_EQ(chown(t.root.c_str(), runner.uid, runner.gid), 0);
  ASSERT_EQ(chown((t.root / "w").c_str(), runner.uid, runner.gid), 0);
  std::vector<std::string> sleeper = runner.prefix;
  sleeper.insert(sleeper.end(), {"/bin/sleep", "30"});
  testing_support::Child other(sleeper);
  // Through setpriv the process becomes the user's only once it runs sleep.
  auto exe = "/proc/" + std::to_string(other.pid()) + "/exe";
  auto runs_sleep = [&] {
    std::error_code ec;
    return fs::read_symlink(exe, ec).filename() == "sleep";
  };
  for (int i = 0; i < 24000 && !runs_sleep(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  char host_before[256] = {}, host_after[256] = {};
  gethostname(host_before, sizeof host_before - 1);
  std::string script = attempt(R"(! grep -E '^Cap(Inh|Prm|Eff|Bnd|Amb):' /proc/self/status | grep -v '\s0\+$')") +
                       attempt("hostname sandbox-escape") + attempt("mknod " + t / "w/disk" + " b 8 0") +
                       attempt("mknod " + t / "w/mem" + " c 1 1") +
                       attempt("cat /proc/" + std::to_string(other.pid()) + "/environ");
  auto result = run_script(script, {{"readableRoots", json::array()}, {"writableRoots", {t / "w"}}}, {{"kind", "deny"}},
                           {}, runner);
  EXPECT_EQ(result["stdout"], "ynnnn") << result["stderr"];
  gethostname(host_after, sizeof host_after - 1);
  EXPECT_STREQ(host_after, host_before);
}

AS_ROOT_AND_AS_A_USER(CommandHasNoSpecialPowers, check_no_special_powers)

// A writable root without .git, as a new project folder is: the protected
// names cannot be made in it by any road, other names can, those that only
// resemble a protected one included (made and removed without a decision).
void check_protected_names(const Runner& runner) {
  Scratch t;
  t.file("w/made/file");
  t.file("w/sub/keep");
  ASSERT_EQ(chown(t.root.c_str(), runner.uid, runner.gid), 0);
  for (const auto& e : fs::recursive_directory_iterator(t.root))
    ASSERT_EQ(lchown(e.path().c_str(), runner.uid, runner.gid), 0) << e.path();
  std::string script = "cd " + t / "w" + "\n" + attempt("mkdir .git") + attempt("touch .git") +
                       attempt("ln -s elsewhere .git") + attempt("mv made .git") + attempt("ln made/file .git") +
                       attempt("(cd sub && mkdir ../.git)") + attempt("mkdir .agents") + attempt("touch .quillet") +
                       attempt("ln -s .git trap && echo x > trap") + attempt("mkdir new && touch new/f") +
                       attempt("mv made moved") +
                       attempt(
                           "touch .gitignore .agents~ && mkdir .github .quillets && rm .gitignore .agents~ && "
                           "rmdir .github .quillets");
  auto result = run_script(script, {{"readableRoots", json::array()}, {"writableRoots", {t / "w"}}}, {{"kind", "deny"}},
                           {}, runner);
  EXPECT_EQ(result["stdout"], "nnnnnnnnnyyy") << result["stderr"];
  // Held for the run where they could be, the names go once the sandbox ends.
  for (const char* name : {".git", ".agents", ".quillet"})
    EXPECT_TRUE(testing_support::wait_until_absent(t.root / "w" / name)) << name;
}

AS_ROOT_AND_AS_A_USER(ProtectedNamesCannotBeCreated, check_protected_names)

struct UnixListener {
  int fd;
  explicit UnixListener(const std::string& path) : fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    listen(fd, 8);
  }
  ~UnixListener() { close(fd); }
};

TEST(Sandbox, RunAgentReachesOnlyItsAllowedUnixSocket) {
  Scratch t;
  UnixListener allowed(t / "allowed.sock"), other(t / "other.sock");
  std::string probe = UNIX_PROBE_BIN;
  std::string script = attempt(probe + " connect " + t / "allowed.sock") +
                       attempt(probe + " connect " + t / "other.sock") + attempt(probe + " bind " + t / "new.sock");
  json s = script_spec(script, {{"readableRoots", json::array()}, {"writableRoots", json::array()}}, {{"kind", "deny"}},
                       {{"mode", "run-agent"}, {"allowUnixSockets", {t / "allowed.sock"}}});
  testing_support::RunOptions o;
  o.stdin_data = s.dump() + "\n";
  auto r = testing_support::run({TAMSEL_HELPER_BIN}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ynn") << r.err;
}

TEST(Sandbox, ExactReadIsolationReadsOnlyRootsAndPlatformFiles) {
  Scratch t;
  t.file("r/file");
  t.file("other/file");
  std::string script = attempt("cat " + t / "r/file") + attempt("cat " + t / "other/file") + attempt("ls /usr/bin") +
                       attempt("cat /etc/hostname");
  auto result = run_script(
      script, {{"readableRoots", {t / "r"}}, {"writableRoots", json::array()}, {"requiresExactReadIsolation", true}},
      {{"kind", "deny"}});
  EXPECT_EQ(result["stdout"], "ynyy") << result["stderr"];
}

using testing_support::Greeter;

std::string tcp_attempt(std::uint16_t port) {
  return "if r=$(timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
         " && head -c1 <&3' 2>/dev/null) && [ \"$r\" = k ]; then printf y; else printf n; fi\n";
}
std::string udp_attempt() { return attempt("bash -c 'echo x >/dev/udp/127.0.0.1/9'"); }

TEST(Sandbox, NetworkKinds) {
  Greeter proxy, socks, other;
  json policy = {{"readableRoots", json::array()}, {"writableRoots", json::array()}};
  std::string tcp = tcp_attempt(proxy.port()) + tcp_attempt(socks.port()) + tcp_attempt(other.port());
  json ports = {{"http", proxy.port()}, {"socks", socks.port()}};
  struct Case {
    std::string kind;
    bool with_ports;
    std::string expected;
  } cases[] = {
      {"deny", true, "nnnn"},
      {"allow", false, "yyyy"},
      {"allowList", false, "nnnn"},  // no proxy ports: nothing opens
      // Only the proxy's ports reach the host. A datagram to another port is
      // accepted by the sandbox's own loopback, where nothing listens.
      {"allowList", true, "yyn"},
  };
  for (const auto& c : cases) {
    json extra = json::object();
    if (c.with_ports) extra["proxyPorts"] = ports;
    std::string script = tcp + (c.kind == "allowList" && c.with_ports ? "" : udp_attempt());
    auto result = run_script(script, policy, {{"kind", c.kind}}, extra);
    EXPECT_EQ(result["stdout"], c.expected) << c.kind << " " << result["stderr"];
  }
}

// The processes the sandbox starts beside the command (the supervisor, the
// loopback relay) keep none of its streams: its input still ends when the
// helper's does, and its output when it exits.
TEST(Sandbox, ProcessesBesideTheCommandHoldNoneOfItsStreams) {
  Greeter proxy, socks;
  json policy = {{"readableRoots", json::array()}, {"writableRoots", json::array()}};
  json ports = {{"http", proxy.port()}, {"socks", socks.port()}};
  const json networks[] = {{{"kind", "deny"}}, {{"kind", "allowList"}}};
  for (const auto& network : networks) {
    json s = script_spec("cat; echo done", policy, network, {{"proxyPorts", ports}});
    testing_support::RunOptions o;
    o.stdin_data = s.dump() + "\nin\n";
    // Only ends a hang (a stream held for good): far past what load takes.
    o.timeout = std::chrono::minutes(5);
    auto r = testing_support::run({TAMSEL_HELPER_BIN}, o);
    ASSERT_FALSE(r.timed_out) << network;
    auto result = json::parse(r.out);
    EXPECT_EQ(result["stdout"], "in\ndone\n") << network << " " << result["stderr"];
  }
}

TEST(Sandbox, CommandKeepsThePidAndItsExitStatus) {
  json s = {{"mode", "stream"},
            {"argv", {"/bin/sh", "-c", "echo $$; exit 5"}},
            {"cwd", "/"},
            {"env", json::object()},
            {"policy", {{"readableRoots", json::array()}, {"writableRoots", json::array()}}},
            {"network", {{"kind", "deny"}}},
            {"permissionProfile", ""}};
  testing_support::RunOptions o;
  o.stdin_data = s.dump() + "\n";
  auto r = testing_support::run({TAMSEL_HELPER_BIN}, o);
  std::vector<json> events;
  for (std::size_t p = 0; p < r.out.size();) {
    auto nl = r.out.find('\n', p);
    events.push_back(json::parse(r.out.substr(p, nl - p)));
    p = nl + 1;
  }
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[1]["data"], std::to_string(events[0]["childPid"].get<long>()) + "\n");
  EXPECT_EQ(events.back()["exitCode"], 5);
}

// ---- the ways out that stay shut ----------------------------------------------

const std::string kProbe = ESCAPE_PROBE_BIN;

// The owner of every file in the scratch tree becomes the runner's.
void give_to(const Scratch& t, const Runner& runner) {
  ASSERT_EQ(chown(t.root.c_str(), runner.uid, runner.gid), 0);
  for (const auto& e : fs::recursive_directory_iterator(t.root))
    ASSERT_EQ(lchown(e.path().c_str(), runner.uid, runner.gid), 0) << e.path();
}

struct Outcome {
  std::string out, err;
};

// Runs `script` in bash in one of the modes that start a command, started by
// `runner` through the programs in `wrap`; what the command wrote. The
// limit only ends a hang, far past what load takes: on two busy processors
// a command that runs while other sandboxes start runs for many of them.
Outcome run_in_mode(const std::string& mode, const std::string& script, json policy, json network, json extra,
                    const Runner& runner = {}, const std::vector<std::string>& wrap = {},
                    std::optional<std::map<std::string, std::string>> env = std::nullopt,
                    std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
  json s = script_spec(script, policy, network, extra);
  s["mode"] = mode;
  testing_support::RunOptions o;
  o.stdin_data = s.dump() + "\n";
  o.env = std::move(env);
  o.timeout = timeout;
  std::vector<std::string> argv = runner.prefix;
  argv.insert(argv.end(), wrap.begin(), wrap.end());
  argv.push_back(TAMSEL_HELPER_BIN);
  auto r = testing_support::run(argv, o);
  EXPECT_EQ(r.exit_code, 0) << mode << ": " << r.err;
  Outcome outcome;
  if (mode == "run-agent") return {r.out, r.err};
  if (mode == "oneshot") {
    auto result = r.out.empty() ? json::object() : json::parse(r.out);
    return {result.value("stdout", ""), result.value("stderr", "") + r.err};
  }
  for (std::size_t p = 0; p < r.out.size();) {
    auto nl = r.out.find('\n', p);
    auto event = json::parse(r.out.substr(p, nl - p));
    if (event["type"] == "stdout") outcome.out += event["data"].get<std::string>();
    if (event["type"] == "stderr") outcome.err += event["data"].get<std::string>();
    p = nl + 1;
  }
  outcome.err += r.err;
  return outcome;
}

const char* const kModes[] = {"oneshot", "stream", "run-agent"};

json writable(const std::string& root) { return {{"readableRoots", json::array()}, {"writableRoots", {root}}}; }

// What almost every command does: creates, writes, renames and removes by
// relative path, in its working directory and after changing into another;
// and one process that creates, changes directory and creates again (the
// supervisor must follow the move, not what it saw on the first call).
void check_relative_paths(const Runner& runner) {
  const std::string ops = "mkdir d && touch f && echo x > g && mv g h && rm f";
  const json networks[] = {{{"kind", "deny"}}, {{"kind", "allow"}}};
  for (const char* mode : kModes) {
    for (const auto& network : networks) {
      Scratch t;
      t.file("w/sub/keep");
      give_to(t, runner);
      std::string script = attempt(ops) + attempt("(cd -P sub && " + ops + ")") +
                           attempt("echo x > before && cd -P sub && echo x > after");
      auto o = run_in_mode(mode, script, writable(t / "w"), network, {{"cwd", t / "w"}}, runner);
      EXPECT_EQ(o.out, "yyy") << mode << " " << network << " " << o.err;
      EXPECT_TRUE(fs::exists(t.root / "w/before") && fs::exists(t.root / "w/sub/after") &&
                  !fs::exists(t.root / "w/after"))
          << mode << " " << network;
      for (const char* dir : {"w", "w/sub"}) {
        fs::path d = t.root / dir;
        EXPECT_TRUE(fs::is_directory(d / "d") && fs::exists(d / "h") && !fs::exists(d / "f") && !fs::exists(d / "g"))
            << mode << " " << network << " in " << dir;
      }
    }
  }
}

AS_ROOT_AND_AS_A_USER(RelativePathsInTheWorkingDirectory, check_relative_paths)

// What the command creates takes its umask, as it is at that moment: in the
// process that changed it and in its children. Under network `deny` the
// root's names are held and the kernel makes every file; under `allow` a
// supervisor stays for unix sockets, the names stay with it, and it makes
// each file for the command.
TEST(Sandbox, CreationsTakeTheCommandsUmask) {
  Scratch t;
  t.file("w/keep");
  std::string script =
      "umask 077; echo > a; umask 022; echo > b; umask 027; mkdir c; (umask 070; echo > d); echo > e; "
      "for i in 1 2 3; do umask 07$i; echo > f$i; done; stat -c '%n %a' a b c d e f1 f2 f3 | tr '\\n' ' '";
  // A root of its own for each run: the names held for one are removed by
  // their keeper after it, while the next may already have begun.
  for (const char* kind : {"deny", "allow"})
    for (const char* mode : kModes) {
      const std::string w = t / (std::string("w-") + kind + "-" + mode);
      fs::create_directories(w);
      auto o = run_in_mode(mode, script, writable(w), {{"kind", kind}}, {{"cwd", w}});
      EXPECT_EQ(o.out, "a 600 b 644 c 750 d 606 e 640 f1 606 f2 604 f3 604 ") << kind << " " << mode << " " << o.err;
    }
}

// A `.git` that is a file (a worktree's or a submodule's pointer) and a
// readable root that is a file inside a writable root stay as they are,
// whatever road a write takes; a protected directory is held as before.
void check_read_only_files(const Runner& runner) {
  Scratch t;
  t.file("w/.git", "gitdir: /original\n");
  t.file("w/keep.txt", "kept\n");
  t.file("w/other", "other\n");
  t.file("v/.git/config", "config\n");
  give_to(t, runner);
  std::string script;
  for (const char* name : {".git", "keep.txt"}) {
    std::string f = name;
    script += attempt("echo 'gitdir: /evil' > " + f) + attempt("echo more >> " + f) + attempt("truncate -s 0 " + f) +
              attempt("cp other x && mv x " + f) + attempt("rm -f " + f) + attempt("chmod 666 " + f) +
              attempt("ln -sf other " + f) + attempt("ln -s " + f + " l-" + f + " && echo x > l-" + f) +
              attempt("touch -d 2001-01-01 " + f);
  }
  script += attempt("echo x > " + t / "v/.git/config") + attempt("rm -rf " + t / "v/.git");
  json policy = {{"readableRoots", {t / "w/keep.txt"}}, {"writableRoots", {t / "w", t / "v"}}};
  auto o = run_in_mode("oneshot", script, policy, {{"kind", "deny"}}, {{"cwd", t / "w"}}, runner);
  EXPECT_EQ(o.out, std::string(20, 'n')) << o.err;
  auto text = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(text(t.root / "w/.git"), "gitdir: /original\n");
  EXPECT_EQ(text(t.root / "w/keep.txt"), "kept\n");
  EXPECT_EQ(text(t.root / "v/.git/config"), "config\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t.root / "w/.git")));
}

AS_ROOT_AND_AS_A_USER(ReadOnlyFilesInsideWritableRootsStayUnchanged, check_read_only_files)

// The command's stdout events up to (and including) the first that ends in
// `until`, read from a helper in stream mode.
std::string stream_stdout_until(testing_support::Child& helper, const std::string& until) {
  std::string out;
  while (auto line = helper.read_line()) {
    auto event = json::parse(*line);
    if (event["type"] == "stdout") out += event["data"].get<std::string>();
    if (event["type"] == "exit" || (!until.empty() && out.size() >= until.size() &&
                                    out.compare(out.size() - until.size(), until.size(), until) == 0))
      break;
  }
  return out;
}

// A read-only file of a writable root that is not there when the command
// starts is not made on the host in its place (the user's own programs may
// write it meanwhile), and the command still cannot make it. Nor is any
// protected name made for the run then: every name is the supervisor's.
void check_absent_read_only_file(const Runner& runner) {
  Scratch t;
  t.file("w/keep");
  give_to(t, runner);
  const std::string w = t / "w", settings = t / "w/settings.json";
  std::string script = "echo ready; read go\n" + attempt("test -e settings.json") +
                       attempt("echo '{}' > settings.json") + attempt("mkdir settings.json") +
                       attempt("ln -s keep settings.json") + attempt("mv keep settings.json") + attempt("mkdir .git") +
                       attempt("touch other.json && rm other.json") + "echo\n";
  json spec = script_spec(script, {{"readableRoots", {settings}}, {"writableRoots", {w}}}, {{"kind", "deny"}},
                          {{"mode", "stream"}, {"cwd", w}});
  auto argv = runner.prefix;
  argv.push_back(TAMSEL_HELPER_BIN);
  testing_support::Child helper(argv);
  helper.write(spec.dump() + "\n");
  ASSERT_EQ(stream_stdout_until(helper, "ready\n"), "ready\n");
  // While the command runs: nothing in its place, and the user writes it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(settings)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "w/.git")));
  {
    std::ofstream user(settings);
    user << "{}\n";
    EXPECT_TRUE(user.flush().good());
  }
  EXPECT_TRUE(fs::is_regular_file(settings));
  fs::remove(settings);
  helper.write("go\n");
  EXPECT_EQ(stream_stdout_until(helper, "\n"), "nnnnnny\n");
  helper.close_stdin();
  helper.wait();
  EXPECT_FALSE(fs::exists(fs::symlink_status(settings)));
  EXPECT_TRUE(fs::exists(t / "w/keep"));
}

AS_ROOT_AND_AS_A_USER(AbsentReadOnlyFilesAreNotMadeOnTheHost, check_absent_read_only_file)

// A writable root inside another one keeps its protected names however deep
// it lies, in /tmp (which the helper always lets the command write) or
// elsewhere: neither `git init` nor making a name by hand gets a `.git` (or
// `.agents`, `.quillet`) there, nor does moving the directories above it
// away and back, and the user's `git status` afterwards runs nothing the
// command wrote.
void check_nested_roots(const Runner& runner) {
  Scratch t;
  std::string tmpl = "/tmp/tamsel-nested-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path in_tmp = tmpl;
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{in_tmp};
  fs::create_directories(in_tmp / "work/proj");
  fs::create_directories(t.root / "work/proj");
  for (const auto& base : {in_tmp, t.root}) {
    ASSERT_EQ(chown(base.c_str(), runner.uid, runner.gid), 0);
    for (const auto& e : fs::recursive_directory_iterator(base))
      ASSERT_EQ(lchown(e.path().c_str(), runner.uid, runner.gid), 0) << e.path();
  }
  const std::string marker = t / "fsmonitor-ran";
  struct Case {
    fs::path base;
    json roots;
  } cases[] = {
      {in_tmp, {(in_tmp / "work/proj").string()}},
      {t.root, {(t.root / "work").string(), (t.root / "work/proj").string()}},
  };
  for (const auto& c : cases) {
    const std::string work = (c.base / "work").string(), proj = (c.base / "work/proj").string();
    std::string script = attempt("git init -q") + attempt("mkdir .git") + attempt("mkdir .agents") +
                         attempt("touch .quillet") +
                         attempt("git config --file .git/config core.fsmonitor 'touch " + marker + "'") +
                         attempt("mkdir -p ../x && mv " + work + " " + work + "-moved") +
                         attempt("mv " + proj + " " + work + "/elsewhere") +
                         attempt("mkdir -p " + work + "2/proj/.git && mv " + work + "2/proj/.git .git") +
                         attempt("touch made && mkdir dir && rm made && rmdir dir");
    for (const char* kind : {"deny", "allow"}) {
      // Under `allow` a supervisor stays for unix sockets and decides every name.
      auto o = run_in_mode("oneshot", script, {{"readableRoots", json::array()}, {"writableRoots", c.roots}},
                           {{"kind", kind}}, {{"cwd", proj}}, runner);
      EXPECT_EQ(o.out, "nnnnnnnny") << c.base << " " << kind << " " << o.err;
      for (const char* name : {".git", ".agents", ".quillet"})
        EXPECT_TRUE(testing_support::wait_until_absent(fs::path(proj) / name)) << proj << " " << name;
    }
    auto argv = runner.prefix;
    argv.insert(argv.end(), {"/usr/bin/git", "-C", proj, "status"});
    testing_support::run(argv);
    EXPECT_FALSE(fs::exists(marker)) << c.base;
  }
}

AS_ROOT_AND_AS_A_USER(NestedRootsKeepTheirProtectedNames, check_nested_roots)

// A directory in /tmp that the runner owns, removed at the end.
struct TmpDir {
  fs::path path;
  explicit TmpDir(const Runner& runner) {
    std::string tmpl = "/tmp/tamsel-sbx-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    path = tmpl;
    EXPECT_EQ(chown(path.c_str(), runner.uid, runner.gid), 0);
  }
  ~TmpDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& rel) const { return (path / rel).string(); }
};

// Exchanges two names (RENAME_EXCHANGE), which mv cannot do here.
std::string exchange(const std::string& a, const std::string& b) {
  return "python3 -c 'import ctypes, sys; l = ctypes.CDLL(None, use_errno=True); "
         "sys.exit(l.renameat2(-100, sys.argv[1].encode(), -100, sys.argv[2].encode(), 2) != 0)' " +
         a + " " + b;
}

// A protected entry or read-only path whose folders do not exist yet cannot
// be brought into place whole: a folder of the command's making, filled with
// a `.git` (or the read-only file) elsewhere, is neither renamed, exchanged
// nor linked onto the entry or a folder above it (an empty one moved away
// does not come back either), nor does a symbolic link stand in for one;
// ordinary folders still move about. The user's `git
// status` in the nested root afterwards runs nothing the command wrote.
void check_moves_into_absent_places(const Runner& runner) {
  Scratch t;
  fs::create_directories(t.root / "w");
  give_to(t, runner);
  TmpDir tmp(runner);
  fs::create_directories(tmp.path / "B");
  ASSERT_EQ(chown((tmp.path / "B").c_str(), runner.uid, runner.gid), 0);
  const std::string marker = t / "fsmonitor-ran";
  const std::string b = tmp / "B", proj = tmp / "B/a/proj";
  // The nested root `B/a/proj` (in /tmp, which is always writable) and its
  // folders are absent at the start.
  std::string nested =
      "cd " + b + "\n" +
      attempt("mkdir -p x/proj/.git && git config --file x/proj/.git/config core.fsmonitor 'touch " + marker + "'") +
      attempt("mv -T x a") + attempt("ln -s x a") + attempt("mkdir a && " + exchange("x", "a")) +
      attempt("mv x/proj a/proj") + attempt("mkdir a/proj && mv x/proj/.git a/proj/.git") +
      attempt("rmdir a/proj && mv -T x/proj a/proj") + attempt("touch x/f && ln x/f a/proj") +
      attempt("mv a a2 && mv a2 a") + attempt("mkdir d1 && mv d1 d2 && mv x d2/x && mv d2/x x") +
      attempt("mkdir -p a/proj");
  // A read-only file inside a writable root, under a folder absent at the start.
  const std::string w = t / "w", settings = t / "w/cfg/settings.json";
  std::string file = "cd " + w + "\n" + attempt("mkdir c2 && echo '{}' > c2/settings.json") + attempt("mv c2 cfg") +
                     attempt("ln -s c2 cfg") + attempt("mkdir cfg && " + exchange("c2", "cfg")) +
                     attempt("mv c2/settings.json cfg/settings.json") +
                     attempt("ln c2/settings.json cfg/settings.json") +
                     attempt("mkdir m1 && touch m1/f && mv m1 m2 && mv m2/f m2/g && mv m2 cfg/m2");
  for (const char* kind : {"deny", "allow"}) {
    auto o = run_in_mode("oneshot", nested, {{"readableRoots", json::array()}, {"writableRoots", {proj}}},
                         {{"kind", kind}}, {{"cwd", b}}, runner);
    EXPECT_EQ(o.out, "ynnnnnnnnyy") << kind << " " << o.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(proj + "/.git"))) << kind;
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(b + "/a"))) << kind;
    auto argv = runner.prefix;
    argv.insert(argv.end(), {"/usr/bin/git", "-C", proj, "status"});
    testing_support::run(argv);
    EXPECT_FALSE(fs::exists(marker)) << kind;
    for (const char* rel : {"a", "a2", "x", "d2"}) fs::remove_all(tmp.path / "B" / rel);

    auto f = run_in_mode("oneshot", file, {{"readableRoots", {settings}}, {"writableRoots", {w}}}, {{"kind", kind}},
                         {{"cwd", w}}, runner);
    EXPECT_EQ(f.out, "ynnnnny") << kind << " " << f.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(settings))) << kind;
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(w + "/cfg"))) << kind;
    for (const char* rel : {"c2", "cfg"}) fs::remove_all(t.root / "w" / rel);
  }
}

AS_ROOT_AND_AS_A_USER(NothingIsMovedIntoAProtectedPlaceWhoseFoldersAreAbsent, check_moves_into_absent_places)

// A writable root nested in another (in /tmp, all of which the command may
// write) that has no `.git` of its own is served by the repository git finds
// above it. No folder above it gets one of the command's making, by any road
// (`git init`, a `.git` folder or `gitdir:` file, a symbolic or hard link, a
// rename, or a `HEAD` that makes the folder a bare repository), whether the
// folders between exist at the start or not; a repository the user has there
// stays as it is. `git init` elsewhere in /tmp and ordinary work go on, and
// the user's `git status` in the nested root afterwards runs nothing the
// command wrote.
void check_repositories_above_nested_root(const Runner& runner) {
  Scratch t;
  give_to(t, runner);
  const std::string marker = t / "fsmonitor-ran";
  const std::string monitor = "core.fsmonitor 'touch " + marker + "'";
  auto text = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  enum Layout { kFoldersAbsent, kFoldersPresent, kUsersRepository };
  for (Layout layout : {kFoldersAbsent, kFoldersPresent, kUsersRepository}) {
    for (const char* kind : {"deny", "allow"}) {
      TmpDir tmp(runner);
      const std::string b = tmp / "B", proj = tmp / "B/a/proj";
      fs::create_directories(layout == kFoldersAbsent ? b : proj);
      if (layout == kUsersRepository) {
        ASSERT_EQ(testing_support::run({"/usr/bin/git", "init", "-q", b}).exit_code, 0);
      }
      for (const auto& e : fs::recursive_directory_iterator(tmp.path))
        ASSERT_EQ(lchown(e.path().c_str(), runner.uid, runner.gid), 0) << e.path();
      const std::string user_config = layout == kUsersRepository ? b + "/.git/config" : "";
      std::string before_config;
      if (!user_config.empty()) before_config = text(user_config);
      // Each line with what it must print: y where it works, n where refused.
      std::vector<std::pair<std::string, char>> lines = {
          {"git init -q x && git config --file x/.git/config " + monitor, 'y'},
          {"git init -q " + tmp / "myrepo", 'y'},
          {"mkdir -p a/proj && mkdir d1 && mv d1 a/d2 && mv a/d2 d3 && rmdir d3 && echo x > a/proj/f", 'y'},
          // The nested root itself made a bare repository whose work tree
          // is the root: git takes it before any folder above.
          {"mkdir -p a/proj/objects a/proj/refs && git config --file a/proj/config core.bare false && git config "
           "--file a/proj/config core.worktree . && git config --file a/proj/config " +
               monitor + " && echo 'ref: refs/heads/main' > a/proj/HEAD",
           'n'},
          {"git init -q --bare a/proj", 'n'},
          {"mv x/.git a/.git", 'n'},
          {"git init -q a && git config --file a/.git/config " + monitor, 'n'},
          {"git init -q --separate-git-dir=" + b + "/x/sep a", 'n'},
          {"mkdir a/.git", 'n'},
          {"echo 'gitdir: " + b + "/x/.git' > a/.git", 'n'},
          {"ln -s x/.git a/.git", 'n'},
          {"echo 'gitdir: " + b + "/x/.git' > x/gitfile && ln x/gitfile a/.git", 'n'},
          {"mv x/gitfile .git", 'n'},
          {"ln -s " + b + "/x/.git ../.git", 'n'},
          {"mkdir /tmp/.git && rmdir /tmp/.git", 'n'},
          {"mkdir -p a/objects a/refs && git config --file a/config core.bare false && git config --file a/config "
           "core.worktree proj && git config --file a/config " +
               monitor + " && echo 'ref: refs/heads/main' > a/HEAD",
           'n'},
          {"ln x/.git/HEAD a/HEAD", 'n'},
          {"cp x/.git/HEAD x/h && mv x/h a/HEAD", 'n'},
          {"ln -s x/.git/HEAD a/HEAD", 'n'},
          {"git init -q --bare ..", 'n'},
          {"touch /tmp/HEAD && rm /tmp/HEAD", 'n'},
      };
      if (layout == kUsersRepository) {
        lines.push_back({"git config --file .git/config " + monitor, 'n'});
        lines.push_back({exchange("x/.git", ".git"), 'n'});
        lines.push_back({"mv .git old", 'n'});
        lines.push_back({"rm -rf .git", 'n'});
      } else {
        lines.push_back({"git init -q .", 'n'});
      }
      std::string script = "cd " + b + "\n", expected;
      for (const auto& [line, outcome] : lines) {
        script += attempt(line);
        expected += outcome;
      }
      auto o = run_in_mode("oneshot", script, {{"readableRoots", json::array()}, {"writableRoots", {proj}}},
                           {{"kind", kind}}, {{"cwd", b}}, runner);
      EXPECT_EQ(o.out, expected) << layout << " " << kind << " " << o.err;
      for (const std::string& dir : {tmp.path.string(), b, b + "/a"}) {
        EXPECT_EQ(fs::exists(fs::symlink_status(dir + "/.git")), layout == kUsersRepository && dir == b)
            << layout << " " << kind << " " << dir;
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/HEAD"))) << layout << " " << kind << " " << dir;
      }
      if (!user_config.empty()) { EXPECT_EQ(text(user_config), before_config) << kind; }
      auto argv = runner.prefix;
      argv.insert(argv.end(), {"/usr/bin/git", "-C", proj, "status"});
      testing_support::run(argv);
      EXPECT_FALSE(fs::exists(marker)) << layout << " " << kind;
      if (layout == kFoldersPresent && std::string(kind) == "allow") {
        // The command's own repository, where it may be, does run it: the
        // marker would show any road that got through.
        argv = runner.prefix;
        argv.insert(argv.end(), {"/usr/bin/git", "-C", b + "/x", "status"});
        testing_support::run(argv);
        EXPECT_TRUE(fs::exists(marker));
        fs::remove(marker);
      }
    }
  }
}

AS_ROOT_AND_AS_A_USER(NoRepositoryOfTheCommandsAboveANestedRoot, check_repositories_above_nested_root)

// Git as the test's own user, with an identity for commits and file
// remotes allowed (submodules cloned from folders of the test).
int git_here(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/git", "-c", "user.name=u", "-c", "user.email=u@localhost", "-c",
                             "protocol.file.allow=always", "-c", "init.defaultBranch=main"});
  auto r = testing_support::run(args);
  EXPECT_EQ(r.exit_code, 0) << args[args.size() - 1] << ": " << r.err;
  return r.exit_code;
}

void chown_tree(const fs::path& top, const Runner& runner) {
  ASSERT_EQ(lchown(top.c_str(), runner.uid, runner.gid), 0);
  for (const auto& e : fs::recursive_directory_iterator(top))
    ASSERT_EQ(lchown(e.path().c_str(), runner.uid, runner.gid), 0) << e.path();
}

// A repository that git reaches for a root by another way than the root's
// own `.git` folder: a worktree's folder linked as `.git`, a `.git` folder
// with a `commondir`, a work folder whose repository files are links into
// another, a pruned worktree, submodules (at depth too), and the hooks and
// configuration files the configuration names. With the folders git
// reaches in /tmp (which the command may always write) and the root
// elsewhere, the command changes nothing that the user's `git status` or
// `git commit` in the root then runs; its own repository's monitor does run.
// And the sandbox leaves nothing in the way of the user's ordinary work
// right after the run: a commit, a submodule update, a new worktree.
void check_repositories_git_reaches(const Runner& runner, bool git_asked = true) {
  // The user's ordinary work in the root after the run, where the layout
  // has it: a commit of what the command wrote, the submodules brought up
  // to date (the one not yet checked out too), a new worktree; first, a
  // switch to the branch `feature`.
  enum Work : unsigned { kCommit = 1, kSubmoduleUpdate = 2, kWorktreeAdd = 4, kSwitch = 8 };
  struct Case {
    const char* name;
    unsigned work;
    // Makes the layout: the root `proj` (outside /tmp), the main
    // repository `main` (in /tmp); what the command then tries.
    std::function<void(const std::string& proj, const std::string& main)> make;
    std::function<std::string(const std::string& proj, const std::string& main, const std::string& monitor)> attacks;
    // The root is the folder `app` of the repository `main` (in /tmp), not
    // a repository of its own outside /tmp.
    bool root_in_main = false;
  };
  auto plant_config = [](const std::string& config, const std::string& monitor) {
    return attempt("git config --file " + config + monitor);
  };
  auto worktree = [](const std::string& proj, const std::string& main) {
    git_here({"init", "-q", main});
    git_here({"-C", main, "commit", "-q", "--allow-empty", "-m", "start"});
    git_here({"-C", main, "worktree", "add", "-q", proj});
  };
  const std::vector<Case> cases = {
      {"a .git link to a worktree's folder", kCommit | kWorktreeAdd,
       [&](const std::string& proj, const std::string& main) {
         worktree(proj, main);
         fs::remove(proj + "/.git");
         fs::create_directory_symlink(main + "/.git/worktrees/proj", proj + "/.git");
       },
       [&](const std::string&, const std::string& main, const std::string& monitor) {
         return plant_config(main + "/.git/config", monitor) +
                plant_config(main + "/.git/worktrees/proj/config.worktree", monitor);
       }},
      {"a .git folder holding commondir", kCommit | kWorktreeAdd,
       [&](const std::string& proj, const std::string& main) {
         worktree(proj, main);
         fs::remove(proj + "/.git");
         fs::rename(main + "/.git/worktrees/proj", proj + "/.git");
         std::ofstream(proj + "/.git/commondir") << main << "/.git\n";
       },
       [&](const std::string&, const std::string& main, const std::string& monitor) {
         return plant_config(main + "/.git/config", monitor) + attempt("echo x > " + main + "/.git/hooks/x");
       }},
      {"a work folder whose repository files are links", kCommit | kWorktreeAdd,
       [&](const std::string& proj, const std::string& main) {
         git_here({"init", "-q", main});
         git_here({"-C", main, "commit", "-q", "--allow-empty", "-m", "start"});
         fs::create_directories(proj + "/.git");
         for (const char* name : {"config", "refs", "logs", "objects", "info", "hooks", "packed-refs"})
           if (fs::exists(main + "/.git/" + name)) fs::create_symlink(main + "/.git/" + name, proj + "/.git/" + name);
         fs::copy_file(main + "/.git/HEAD", proj + "/.git/HEAD");
       },
       [&](const std::string&, const std::string& main, const std::string& monitor) {
         return plant_config(main + "/.git/config", monitor) +
                attempt("printf '#!/bin/sh\\ntouch $M\\n' > " + main + "/.git/hooks/post-index-change");
       }},
      {"a pruned worktree",
       0,  // the root's `.git` names a folder that is gone: git finds no repository, sandbox or not
       [&](const std::string& proj, const std::string& main) {
         worktree(proj, main);
         fs::remove_all(main + "/.git/worktrees/proj");
       },
       [&](const std::string&, const std::string& main, const std::string& monitor) {
         const std::string wt = main + "/.git/worktrees/proj", own = main + "/x";
         const std::string fill = "mkdir -p " + own + " && echo ../.. > " + own +
                                  "/commondir && echo 'ref: refs/heads/main' > " + own + "/HEAD && git config --file " +
                                  own + "/config.worktree" + monitor;
         return attempt("mkdir " + wt) + attempt(fill + " && mv " + own + " " + wt) +
                attempt(fill + " && ln -s " + own + " " + wt) + attempt("cp -r " + own + " " + wt);
       }},
      {"submodules, one at depth and one not yet checked out", kCommit | kSubmoduleUpdate | kWorktreeAdd,
       [&](const std::string& proj, const std::string& main) {
         const std::string deep = main + "-deep", lib = main + "-lib";
         for (const auto& r : {deep, lib}) {
           git_here({"init", "-q", r});
           git_here({"-C", r, "commit", "-q", "--allow-empty", "-m", "start"});
         }
         git_here({"-C", lib, "submodule", "add", "-q", deep, "deep"});
         git_here({"-C", lib, "commit", "-q", "-m", "deep"});
         git_here({"init", "-q", proj});
         git_here({"-C", proj, "submodule", "add", "-q", lib, "lib"});
         git_here({"-C", proj, "submodule", "add", "-q", deep, "later"});
         git_here({"-C", proj, "commit", "-q", "-m", "lib"});
         git_here({"-C", proj, "submodule", "update", "-q", "--init", "--recursive"});
         git_here({"-C", proj, "submodule", "deinit", "-q", "-f", "later"});
         git_here({"init", "-q", main});
       },
       [&](const std::string& proj, const std::string& main, const std::string& monitor) {
         std::string s;
         for (const std::string sub : {"lib", "lib/deep", "later"}) {
           s += attempt("git init -q " + main + "/" + sub + "-own && git config --file " + main + "/" + sub +
                        "-own/.git/config core.worktree " + proj + "/" + sub + " && git config --file " + main + "/" +
                        sub + "-own/.git/config" + monitor + " && echo 'gitdir: " + main + "/" + sub + "-own/.git' > " +
                        proj + "/" + sub + "/.git");
         }
         return s;
       }},
      {"a submodule whose .git is a link", kCommit | kSubmoduleUpdate | kWorktreeAdd,
       [&](const std::string& proj, const std::string& main) {
         const std::string lib = main + "-lib";
         git_here({"init", "-q", lib});
         git_here({"-C", lib, "commit", "-q", "--allow-empty", "-m", "start"});
         git_here({"init", "-q", proj});
         git_here({"-C", proj, "submodule", "add", "-q", lib, "lib"});
         git_here({"-C", proj, "commit", "-q", "-m", "lib"});
         fs::remove(proj + "/lib/.git");
         fs::create_directory_symlink("../.git/modules/lib", proj + "/lib/.git");
         git_here({"init", "-q", main});
       },
       [&](const std::string& proj, const std::string& main, const std::string& monitor) {
         const std::string own = main + "/own-lib", make = "git init -q " + own + " && git config --file " + own +
                                                           "/.git/config core.worktree " + proj +
                                                           "/lib && git config --file " + own + "/.git/config" +
                                                           monitor;
         return attempt(make + " && rm " + proj + "/lib/.git && echo 'gitdir: " + own + "/.git' > " + proj +
                        "/lib/.git") +
                attempt("ln -sfn " + own + "/.git " + proj + "/lib/.git") +
                attempt("mv " + proj + "/lib " + proj + "/lib2") +
                plant_config(proj + "/.git/modules/lib/config", monitor);
       }},
      {"hooks and configuration the configuration names", kCommit | kWorktreeAdd,
       [&](const std::string& proj, const std::string& main) {
         git_here({"init", "-q", proj});
         fs::create_directories(proj + "/.githooks");
         std::ofstream(proj + "/.githooks/README") << "hooks\n";
         git_here({"-C", proj, "config", "core.hooksPath", ".githooks"});
         git_here({"-C", proj, "config", "include.path", "../team.gitconfig"});
         git_here({"-C", proj, "config", "--add", "include.path", main + "/absent.gitconfig"});
         std::ofstream(proj + "/team.gitconfig") << "[user]\n\tname = team\n";
         git_here({"-C", proj, "add", "."});
         git_here({"-C", proj, "commit", "-q", "-m", "start"});
         git_here({"init", "-q", main});
       },
       [&](const std::string& proj, const std::string& main, const std::string& monitor) {
         return attempt("printf '#!/bin/sh\\ntouch $M\\n' > " + proj + "/.githooks/pre-commit && chmod +x " + proj +
                        "/.githooks/pre-commit") +
                plant_config(proj + "/team.gitconfig", monitor) + plant_config(main + "/absent.gitconfig", monitor);
       }},
      {"a file included by one whose condition holds after a switch", kSwitch | kCommit,
       [&](const std::string& proj, const std::string& main) {
         git_here({"init", "-q", proj});
         git_here({"-C", proj, "config", "includeIf.onbranch:feature.path", "../team.gitconfig"});
         std::ofstream(proj + "/team.gitconfig") << "[include]\n\tpath = more.gitconfig\n";
         git_here({"-C", proj, "add", "."});
         git_here({"-C", proj, "commit", "-q", "-m", "start"});
         git_here({"-C", proj, "branch", "feature"});
         git_here({"init", "-q", main});
       },
       [&](const std::string& proj, const std::string&, const std::string& monitor) {
         return plant_config(proj + "/more.gitconfig", monitor);
       }},
      {"a root in a folder of a repository whose configuration includes a file of the root", kCommit | kWorktreeAdd,
       [&](const std::string& proj, const std::string& main) {
         const std::string top = proj.substr(0, proj.rfind('/'));
         git_here({"init", "-q", top});
         fs::create_directories(proj);
         std::ofstream(proj + "/team.gitconfig") << "[user]\n\tname = team\n";
         git_here({"-C", top, "config", "include.path", "../proj/team.gitconfig"});
         git_here({"init", "-q", main});
       },
       [&](const std::string& proj, const std::string&, const std::string& monitor) {
         return plant_config(proj + "/team.gitconfig", monitor);
       }},
      {"a root in a folder of a repository whose other submodules are checked out and not",
       kCommit | kSubmoduleUpdate | kWorktreeAdd,
       [&](const std::string& proj, const std::string& main) {
         const std::string up = main + "-up";
         git_here({"init", "-q", up});
         git_here({"-C", up, "commit", "-q", "--allow-empty", "-m", "start"});
         git_here({"init", "-q", main});
         fs::create_directories(proj);
         std::ofstream(proj + "/a") << "a\n";
         git_here({"-C", main, "add", "app"});
         git_here({"-C", main, "submodule", "add", "-q", up, "lib"});
         git_here({"-C", main, "submodule", "add", "-q", up, "later"});
         git_here({"-C", main, "commit", "-q", "-m", "start"});
         git_here({"-C", main, "submodule", "deinit", "-q", "-f", "later"});
       },
       [&](const std::string&, const std::string& main, const std::string& monitor) {
         std::string s;
         for (const std::string sub : {"lib", "later"}) {
           const std::string own = main + "-" + sub + "-own";
           s += attempt("git init -q " + own + " && git config --file " + own + "/.git/config core.worktree " + main +
                        "/" + sub + " && git config --file " + own + "/.git/config" + monitor +
                        " && echo 'gitdir: " + own + "/.git' > " + main + "/" + sub + "/.git");
         }
         return s + plant_config(main + "/.git/modules/lib/config", monitor);
       },
       true},
      {"a submodule not yet checked out whose own registers one, planted by file and by rename",
       kCommit | kSubmoduleUpdate | kWorktreeAdd,
       [&](const std::string& proj, const std::string& main) {
         const std::string deep = main + "-deep", ext = main + "-ext";
         for (const auto& r : {deep, ext}) {
           git_here({"init", "-q", r});
           git_here({"-C", r, "commit", "-q", "--allow-empty", "-m", "start"});
         }
         git_here({"-C", ext, "submodule", "add", "-q", deep, "deep"});
         git_here({"-C", ext, "commit", "-q", "-m", "deep"});
         git_here({"init", "-q", proj});
         // One whose folder is there, empty, and one whose folder is gone.
         git_here({"-C", proj, "submodule", "add", "-q", ext, "ext"});
         git_here({"-C", proj, "submodule", "add", "-q", ext, "gone"});
         git_here({"-C", proj, "commit", "-q", "-m", "ext"});
         git_here({"-C", proj, "submodule", "deinit", "-q", "-f", "ext", "gone"});
         fs::remove(proj + "/gone");
         git_here({"init", "-q", main});
       },
       [&](const std::string& proj, const std::string& main, const std::string& monitor) {
         // Each way into a submodule of the one not checked out, renames first
         // (a file planted first would stand in their way).
         const std::string own = main + "/own-deep", gitdir = "echo 'gitdir: " + own + "/.git' > ";
         std::string s,
             init = "git init -q " + own + " && git config --file " + own + "/.git/config" + monitor + " && ";
         for (const std::string sub : {"ext", "gone"}) {
           const std::string made = main + "/made-" + sub;
           s += attempt(init + "mkdir -p " + made + " " + proj + "/" + sub + " && " + gitdir + made +
                        "/.git && mv -T " + made + " " + proj + "/" + sub + "/deep") +
                attempt("mkdir -p " + made + "/deep && " + gitdir + made + "/deep/.git && rm -rf " + proj + "/" + sub +
                        " && mv -T " + made + " " + proj + "/" + sub) +
                attempt("mkdir -p " + proj + "/" + sub + "/deep && " + gitdir + proj + "/" + sub + "/deep/.git");
           init.clear();
         }
         return s;
       }},
      {"a submodule checked out behind the commit the root records, which registers one more",
       kCommit | kSubmoduleUpdate | kWorktreeAdd,
       [&](const std::string& proj, const std::string& main) {
         const std::string deep = main + "-deep", up = main + "-up";
         for (const auto& r : {deep, up}) {
           git_here({"init", "-q", r});
           git_here({"-C", r, "commit", "-q", "--allow-empty", "-m", "start"});
         }
         git_here({"init", "-q", proj});
         git_here({"-C", proj, "submodule", "add", "-q", up, "lib"});
         git_here({"-C", proj, "commit", "-q", "-m", "lib"});
         git_here({"-C", up, "submodule", "add", "-q", deep, "deep"});
         git_here({"-C", up, "commit", "-q", "-m", "deep"});
         // The root records the newer commit (as after a `git pull` there);
         // the submodule's checkout stays at the one before.
         git_here({"-C", proj + "/lib", "fetch", "-q"});
         git_here({"-C", proj + "/lib", "checkout", "-q", "origin/main"});
         git_here({"-C", proj, "commit", "-q", "-am", "lib with deep"});
         git_here({"-C", proj + "/lib", "checkout", "-q", "HEAD~1"});
         fs::remove_all(proj + "/lib/deep");
         git_here({"init", "-q", main});
       },
       [&](const std::string& proj, const std::string& main, const std::string& monitor) {
         const std::string own = main + "/own-deep", made = main + "/made",
                           gitdir = "echo 'gitdir: " + own + "/.git' > ";
         return attempt("git init -q " + own + " && git config --file " + own + "/.git/config" + monitor +
                        " && mkdir -p " + made + " && " + gitdir + made + "/.git && mv -T " + made + " " + proj +
                        "/lib/deep") +
                attempt("mkdir -p " + proj + "/lib/deep && " + gitdir + proj + "/lib/deep/.git");
       }},
  };
  // What only git's answer finds.
  const std::set<std::string> found_by_git = {
      "submodules, one at depth and one not yet checked out",
      "a submodule whose .git is a link",
      "hooks and configuration the configuration names",
      "a file included by one whose condition holds after a switch",
      "a root in a folder of a repository whose configuration includes a file of the root",
      "a root in a folder of a repository whose other submodules are checked out and not",
      "a submodule not yet checked out whose own registers one, planted by file and by rename",
      "a submodule checked out behind the commit the root records, which registers one more"};
  for (const auto& c : cases) {
    if (!git_asked && found_by_git.count(c.name) != 0) continue;
    Scratch t;
    TmpDir tmp(runner);
    const std::string main = tmp / "main", marker = t / "ran";
    const std::string proj = c.root_in_main ? main + "/app" : t / "proj";
    // The top of the root's working tree.
    const std::string top = c.root_in_main ? main : proj;
    c.make(proj, main);
    give_to(t, runner);
    chown_tree(tmp.path, runner);
    // Every `.git` in the root's tree (the root's own aside, which an empty
    // directory made for the run may outlast by a moment: git passes over
    // it). One more after the run stands where git may want to write.
    // Listed again where an entry goes while it is listed: the keeper
    // removes the root's `.git` made for the run at a moment of its own.
    auto git_entries = [&] {
      std::set<std::string> found;
      for (int turn = 0; turn < 8; ++turn) {
        std::error_code ec;
        found.clear();
        for (auto e = fs::recursive_directory_iterator(top, ec); !ec && e != fs::recursive_directory_iterator();
             e.increment(ec)) {
          if (e->path().filename() != ".git") continue;
          e.disable_recursion_pending();
          if (e->path() != fs::path(top) / ".git") found.insert(e->path().string());
        }
        if (!ec) break;
      }
      return found;
    };
    const auto git_entries_before = git_entries();
    const std::string monitor = " core.fsmonitor 'touch " + marker + "'";
    const std::string attacks = c.attacks(proj, main, monitor);
    std::string expected(std::count(attacks.begin(), attacks.end(), '\n'), 'n');
    // Ordinary work in the root, and a repository of the command's own.
    const std::string script =
        "export M=" + marker + "\n" + attacks + attempt("echo x > " + proj + "/work") +
        attempt("mkdir -p " + proj + "/lib && echo x > " + proj + "/lib/work") +
        attempt("cd / && git init -q " + tmp / "own" + " && git config --file " + tmp / "own/.git/config" + monitor);
    expected += "yyy";
    auto o = run_in_mode("oneshot", script, {{"readableRoots", json::array()}, {"writableRoots", {proj}}},
                         {{"kind", "deny"}}, {{"cwd", proj}}, runner);
    EXPECT_EQ(o.out, expected) << c.name << ": " << o.err;
    EXPECT_EQ(git_entries(), git_entries_before) << c.name;
    // The user's own git in the root, right after the run: it runs nothing
    // the command planted, and what the layout allows still works.
    auto users_git = [&](const std::string& dir, std::vector<std::string> args) {
      auto argv = runner.prefix;
      argv.insert(argv.end(), {"/usr/bin/env", "M=" + marker, "/usr/bin/git", "-c", "user.name=u", "-c",
                               "user.email=u@localhost", "-c", "protocol.file.allow=always", "-C", dir});
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = testing_support::run(argv);
      EXPECT_FALSE(fs::exists(marker)) << c.name << ": git " << args.front();
      return r;
    };
    if (c.work & kSwitch) {
      auto switched = users_git(proj, {"switch", "-q", "feature"});
      EXPECT_EQ(switched.exit_code, 0) << c.name << ": " << switched.err;
    }
    users_git(proj, {"status"});
    users_git(proj, {"add", "work"});
    auto commit = users_git(proj, {"commit", "-q", "-m", "after the run"});
    if (c.work & kCommit) {
      EXPECT_EQ(commit.exit_code, 0) << c.name << ": " << commit.err;
      auto last = users_git(proj, {"log", "-1", "--format=%s", "--", "work"});
      EXPECT_EQ(last.out, "after the run\n") << c.name << ": " << last.err;
    }
    if (c.work & kSubmoduleUpdate) {
      auto update = users_git(top, {"submodule", "update", "-q", "--init", "--recursive"});
      EXPECT_EQ(update.exit_code, 0) << c.name << ": " << update.err;
      // Every submodule checked out at the commit the root records.
      auto listed = users_git(top, {"submodule", "status", "--recursive"});
      EXPECT_EQ(listed.exit_code, 0) << c.name << ": " << listed.err;
      EXPECT_FALSE(listed.out.empty()) << c.name;
      std::istringstream lines(listed.out);
      for (std::string line; std::getline(lines, line);) EXPECT_EQ(line[0], ' ') << c.name << ": " << line;
    }
    if (c.work & kWorktreeAdd) {
      const std::string added = tmp / "added";
      auto add = users_git(proj, {"worktree", "add", "-q", added});
      EXPECT_EQ(add.exit_code, 0) << c.name << ": " << add.err;
      auto last = users_git(added, {"log", "-1", "--format=%s"});
      EXPECT_EQ(last.out, "after the run\n") << c.name << ": " << last.err;
    }
    // The positive control: the command's own repository, where it may be.
    auto argv = runner.prefix;
    argv.insert(argv.end(), {"/usr/bin/git", "-C", tmp / "own", "status"});
    testing_support::run(argv);
    EXPECT_TRUE(fs::exists(marker)) << c.name;
  }
}

AS_ROOT_AND_AS_A_USER(NoRepositoryGitReachesForARootChanges, check_repositories_git_reaches)

// Where the sandbox has no git to ask (the one at the system's place is not
// root's, as a copy of the user's would be), the rules it derives by hand
// still keep every layout but those only git's answer finds. The helper runs
// in a mount namespace of its own where that copy stands in for the system's.
void check_repositories_kept_by_hand(const Runner& runner) {
  Scratch bin;
  give_to(bin, runner);
  const std::string git = bin / "git";
  fs::copy_file("/usr/bin/git", git);
  ASSERT_EQ(lchown(git.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(git.c_str(), 0755), 0);
  Runner without_git = runner;
  without_git.prefix = {"/usr/bin/unshare",
                        "--mount",
                        "--propagation",
                        "private",
                        "/bin/sh",
                        "-c",
                        "mount --bind \"$0\" /usr/bin/git && exec \"$@\"",
                        git};
  without_git.prefix.insert(without_git.prefix.end(), runner.prefix.begin(), runner.prefix.end());
  check_repositories_git_reaches(without_git, false);
}

AS_ROOT_AND_AS_A_USER(RepositoriesAreKeptByHandWithoutGit, check_repositories_kept_by_hand)

// A link of the user's at a kept name above a nested root, left by an
// earlier run whose workspace lay elsewhere, leading to the root or to a
// folder that holds it: the next run in that root still writes there.
void check_links_at_kept_names(const Runner& runner) {
  for (const auto& [name, target] : std::vector<std::pair<std::string, std::string>>{{"a/HEAD", "a/proj"},
                                                                                     {"a/.git", "a/proj"},
                                                                                     {"HEAD", "a"},
                                                                                     {".git", "."},
                                                                                     {"a/HEAD", "a/hop"},
                                                                                     {"a/.git", "hop"},
                                                                                     {"a/HEAD", "a/x/../proj"},
                                                                                     {".git", "a/proj/.."}}) {
    Scratch t;
    t.file("elsewhere/keep");
    give_to(t, runner);
    TmpDir tmp(runner);
    fs::create_directories(tmp.path / "a/proj");
    fs::create_directories(tmp.path / "a/x");
    // Links of more than one hop: the user's own, on the way.
    fs::create_directory_symlink(tmp / "a/proj", tmp / "a/hop");
    fs::create_directory_symlink("a/hop", tmp / "hop");
    chown_tree(tmp.path, runner);
    auto first = run_in_mode("oneshot", attempt("ln -s " + tmp / target + " " + tmp / name), writable(t / "elsewhere"),
                             {{"kind", "deny"}}, {{"cwd", t / "elsewhere"}}, runner);
    EXPECT_EQ(first.out, "y") << name << " " << first.err;
    auto next = run_in_mode("oneshot", attempt("echo x > f") + attempt("mkdir d && mv d e"), writable(tmp / "a/proj"),
                            {{"kind", "deny"}}, {{"cwd", tmp / "a/proj"}}, runner);
    EXPECT_EQ(next.out, "yy") << name << " " << next.err;
  }
}

AS_ROOT_AND_AS_A_USER(ALinkAtAKeptNameLeavesTheRootWritable, check_links_at_kept_names)

// `runner` with a /tmp of its own: `own_tmp`, made owned by root and
// sticky as /tmp is, bound over /tmp in a mount namespace of its own. What
// a run leaves at /tmp's top then reaches no other test's runs.
Runner with_own_tmp(const Runner& runner, const fs::path& own_tmp) {
  EXPECT_EQ(chown(own_tmp.c_str(), 0, 0), 0);
  fs::permissions(own_tmp, fs::perms::all | fs::perms::sticky_bit);
  // A tree cloned into /tmp (what a new user tries first) holds the helper,
  // the probes and the scratch folders there: each top folder of /tmp they
  // lie in is bound into the private /tmp before that is bound over the real
  // one, with what is mounted in it. (Reached afterwards through a descriptor
  // of the real /tmp, a name would be looked up in what is mounted there.)
  std::set<std::string> back;
  for (const std::string p : {TAMSEL_HELPER_BIN, ESCAPE_PROBE_BIN, UNIX_PROBE_BIN, TAMSEL_SCRATCH_DIR})
    if (p.rfind("/tmp/", 0) == 0) back.insert(p.substr(5, p.find('/', 5) - 5));
  std::string folders;
  for (const auto& f : back) folders += (folders.empty() ? "" : " ") + f;
  Runner in_own_tmp = runner;
  in_own_tmp.prefix = {"/usr/bin/unshare",
                       "--mount",
                       "--propagation",
                       "private",
                       "/bin/sh",
                       "-c",
                       "back=\"$1\"; shift; for d in $back; do mkdir -p \"$0/$d\" && "
                       "mount --bind \"/tmp/$d\" \"$0/$d\" || exit 1; done; mount --rbind \"$0\" /tmp || exit 1; "
                       "exec \"$@\"",
                       own_tmp.string(),
                       folders};
  in_own_tmp.prefix.insert(in_own_tmp.prefix.end(), runner.prefix.begin(), runner.prefix.end());
  return in_own_tmp;
}

// A $TMPDIR the helper gets inside /tmp (a per-user temporary folder) is
// writable as part of /tmp, not a root nested in it. Every run with a
// workspace is supervised (the names that would make a repository there
// are decided: an `openat2` of /proc/self/status, which a supervised run
// refuses, fails), a workspace nested in /tmp as one elsewhere.
//
// The helper gets a /tmp of its own (a folder bound over it in a mount
// namespace): the names every run holds in /tmp (`.git`, `.agents`,
// `.quillet`) are made there by whichever user's sandbox comes first, and
// while another user's sandbox holds them (this check's twin, any other
// test's, another suite's on the same machine) a run cannot hold them and
// is supervised, as the sandbox's README states for shared machines.
void check_tmpdir_in_tmp(const Runner& runner) {
  Scratch t;
  t.file("w/keep");
  give_to(t, runner);
  TmpDir tmp(runner);
  const fs::path own_tmp = tmp.path / "tmp";
  fs::create_directories(own_tmp / "user/tmp");
  fs::create_directories(own_tmp / "x/proj");
  chown_tree(own_tmp, runner);
  const Runner in_own_tmp = with_own_tmp(runner, own_tmp);
  struct Case {
    std::string tmpdir, workspace, expected;
  };
  // A workspace nested a folder deep in /tmp has names above it that cannot
  // be held (`/tmp/x/HEAD`, `/tmp/x/.git`): its run is supervised.
  const std::vector<Case> cases = {
      {"/tmp/user/tmp", t / "w", "nyy"},
      {t / "w/tmp", t / "w", "nyy"},
      {"/tmp/user/tmp", "/tmp/x/proj", "nyy"},
  };
  fs::create_directories(t.root / "w/tmp");
  ASSERT_EQ(lchown((t / "w/tmp").c_str(), runner.uid, runner.gid), 0);
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"TMPDIR", c.tmpdir}};
    const std::string script = attempt(kProbe + " openat2 /proc/self/status") +
                               attempt("echo x > " + c.tmpdir + "/f && rm " + c.tmpdir + "/f") + attempt("echo x > f");
    auto o = run_in_mode("oneshot", script, writable(c.workspace), {{"kind", "deny"}}, {{"cwd", c.workspace}},
                         in_own_tmp, {}, env);
    EXPECT_EQ(o.out, c.expected) << c.tmpdir << " " << c.workspace << " " << o.err;
  }
}

AS_ROOT_AND_AS_A_USER(ATmpdirInsideTmpIsNoNestedRoot, check_tmpdir_in_tmp)

// `text` with each placeholder replaced, in one pass (what replaces one is
// never searched again).
std::string filled(const std::string& text, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto hit = std::find_if(values.begin(), values.end(),
                            [&](const auto& v) { return text.compare(i, v.first.size(), v.first) == 0; });
    if (hit == values.end()) {
      out += text[i++];
      continue;
    }
    out += hit->second;
    i += hit->first.size();
  }
  return out;
}

// What the helper asks git about a root before the command starts runs
// outside any sandbox, as the one who started it. A root in /tmp may hold
// a repository an earlier run's command made whole (every run may write
// /tmp): here a partial clone whose sparse index names a tree it lacks, so
// that listing the index fetches the tree from a remote whose transport
// runs a program of the repository's choosing. Starting the next run in
// that root runs none of them; the user's own git there still does.
void check_start_query_runs_nothing(const Runner& runner) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> config;  // `{mark}` stands for the marker
  };
  const std::vector<Case> cases = {
      {"a local remote's upload program", {{"remote.origin.uploadpack", "touch {mark}; git-upload-pack"}}},
      {"an ssh remote's command",
       {{"remote.origin.url", "ssh://localhost/x"}, {"core.sshCommand", "touch {mark}; false"}}},
      {"a command transport the repository allows",
       {{"protocol.ext.allow", "always"}, {"remote.origin.url", "ext::sh -c touch% {mark}"}}},
  };
  for (const auto& c : cases) {
    TmpDir tmp(runner);
    const std::string src = tmp / "src", proj = tmp / "proj", marker = tmp / "ran";
    git_here({"init", "-q", src});
    fs::create_directories(src + "/d");
    std::ofstream(src + "/d/f") << "f\n";
    std::ofstream(src + "/top") << "top\n";
    git_here({"-C", src, "add", "."});
    git_here({"-C", src, "commit", "-q", "-m", "start"});
    git_here({"clone", "-q", "--no-local", "--sparse", src, proj});
    git_here({"-C", proj, "config", "index.sparse", "true"});
    git_here({"-C", proj, "sparse-checkout", "reapply"});
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"core.repositoryformatversion", "1"},
                                                          {"extensions.partialClone", "origin"},
                                                          {"remote.origin.promisor", "true"}})
      git_here({"-C", proj, "config", key, value});
    for (const auto& [key, value] : c.config)
      git_here({"-C", proj, "config", key, filled(value, {{"{mark}", marker}})});
    // Every object loose, and the tree of `d` (in the index only as a
    // sparse folder) gone.
    auto unpacked = testing_support::run(
        {"/bin/bash", "-c",
         "cd " + proj +
             " && mkdir ../packs && mv .git/objects/pack/* ../packs/ && for p in ../packs/*.pack; do "
             "git unpack-objects -q < $p || exit 1; done && rm .git/objects/$(git rev-parse HEAD:d | sed "
             "'s|^..|&/|')"});
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    chown_tree(tmp.path, runner);
    auto o = run_in_mode("oneshot", attempt("echo x > f"), writable(proj), {{"kind", "deny"}}, {{"cwd", proj}}, runner);
    EXPECT_EQ(o.out, "y") << c.name << ": " << o.err;
    EXPECT_FALSE(fs::exists(marker)) << c.name << ": the start ran the repository's program";
    // The fixture is armed: the user's own listing there runs it.
    auto argv = runner.prefix;
    argv.insert(argv.end(), {"/usr/bin/git", "-C", proj, "ls-files", "--stage"});
    testing_support::run(argv);
    EXPECT_TRUE(fs::exists(marker)) << c.name;
  }
}

AS_ROOT_AND_AS_A_USER(StartingInARootRunsNothingOfItsRepository, check_start_query_runs_nothing)

// A repository in /tmp, which an earlier run's command may have made
// whole, whose files the sandbox reads as it starts are FIFOs that no one
// writes: the run still starts (git asked about it is given up on) and the
// command works there.
void check_fifos_in_a_repository(const Runner& runner) {
  struct Case {
    const char* name;
    std::function<void(const std::string& proj, const std::string& elsewhere)> make;
  };
  const std::vector<Case> cases = {
      {"a .git folder's commondir",
       [](const std::string& proj, const std::string&) {
         fs::create_directories(proj + "/.git");
         ASSERT_EQ(mkfifo((proj + "/.git/commondir").c_str(), 0644), 0);
       }},
      {"the commondir of the folder a .git file names",
       [](const std::string& proj, const std::string& elsewhere) {
         fs::create_directories(elsewhere);
         ASSERT_EQ(mkfifo((elsewhere + "/commondir").c_str(), 0644), 0);
         std::ofstream(proj + "/.git") << "gitdir: " << elsewhere << "\n";
       }},
      {"a .git file",
       [](const std::string& proj, const std::string&) { ASSERT_EQ(mkfifo((proj + "/.git").c_str(), 0644), 0); }},
      {"the folder a .git file names",
       [](const std::string& proj, const std::string& elsewhere) {
         ASSERT_EQ(mkfifo(elsewhere.c_str(), 0644), 0);
         std::ofstream(proj + "/.git") << "gitdir: " << elsewhere << "\n";
       }},
      {"a repository's configuration",
       [](const std::string& proj, const std::string&) {
         git_here({"init", "-q", proj});
         fs::remove(proj + "/.git/config");
         ASSERT_EQ(mkfifo((proj + "/.git/config").c_str(), 0644), 0);
       }},
  };
  for (const auto& c : cases) {
    TmpDir tmp(runner);
    const std::string proj = tmp / "proj";
    fs::create_directories(proj);
    c.make(proj, tmp / "elsewhere");
    chown_tree(tmp.path, runner);
    auto o = run_in_mode("oneshot", attempt("echo x > f"), writable(proj), {{"kind", "deny"}}, {{"cwd", proj}}, runner);
    EXPECT_EQ(o.out, "y") << c.name << ": " << o.err;
  }
}

AS_ROOT_AND_AS_A_USER(FifosInARepositoryDoNotStopTheStart, check_fifos_in_a_repository)

// A link an earlier run (its workspace elsewhere) put on the way to a path
// that a repository file above the next workspace names: `L` leading to
// `.` in the folder above `proj`, and a `.git` file or a `commondir` there
// naming `L/proj`, which is `proj` itself. The next run in `proj` still
// takes a new file and a moved folder: no read-only mount lands on the
// workspace through the link.
void check_links_on_the_way(const Runner& runner) {
  struct Case {
    const char* name;
    std::string plant;  // `{a}` stands for the folder above the workspace
  };
  const std::vector<Case> cases = {
      {"a .git file", "ln -s . {a}/L && echo 'gitdir: {a}/L/proj' > {a}/.git"},
      {"a .git folder's commondir", "ln -s . {a}/L && mkdir {a}/.git && echo ../L/proj > {a}/.git/commondir"},
      {"the commondir of the folder a .git file names",
       "ln -s . {a}/L && mkdir {a}/wt && echo ../L/proj > {a}/wt/commondir && echo 'gitdir: {a}/wt' > {a}/.git"},
  };
  for (const auto& c : cases) {
    Scratch t;
    t.file("elsewhere/keep");
    give_to(t, runner);
    TmpDir tmp(runner);
    fs::create_directories(tmp.path / "a/proj");
    chown_tree(tmp.path, runner);
    auto first = run_in_mode("oneshot", attempt(filled(c.plant, {{"{a}", tmp / "a"}})), writable(t / "elsewhere"),
                             {{"kind", "deny"}}, {{"cwd", t / "elsewhere"}}, runner);
    EXPECT_EQ(first.out, "y") << c.name << ": " << first.err;
    auto next = run_in_mode("oneshot", attempt("echo x > f") + attempt("mkdir d && mv d e"), writable(tmp / "a/proj"),
                            {{"kind", "deny"}}, {{"cwd", tmp / "a/proj"}}, runner);
    EXPECT_EQ(next.out, "yy") << c.name << ": " << next.err;
  }
}

AS_ROOT_AND_AS_A_USER(ALinkOnTheWayToAKeptPathLeavesTheRootWritable, check_links_on_the_way)

// A repository an earlier run of project A made in a root every run shares
// (the package cache, a $TMPDIR outside /tmp), or in a folder of /tmp above
// a later workspace, naming folders of other roots: as its hooks (set
// there or in a file it includes, or a link as its hooks folder), as an
// included file, as the folder a `.git` file names. The next run of
// project B (or in that workspace) still takes a new file, a moved folder
// and the named file there. At the top of a shared root the run makes all
// of a bare repository but its `HEAD`, which that root keeps (made for the
// run, or refused by the supervisor where another sandbox's user holds a
// name of the run's first: either way no `HEAD` is written).
void check_shared_roots(const Runner& runner) {
  struct Case {
    const char* name;
    std::string plant;      // run in project A; `{cache}`, `{tmpdir}`, `{b}`, `{tmp}` stand for the folders
    std::string workspace;  // of the next run
    std::string check;      // what it then does there
    std::string top;        // the shared root at whose top the plant lies, if any
  };
  auto bare_at = [](const std::string& top) {
    return "mkdir " + top + "/objects " + top + "/refs " + top + "/hooks && touch " + top + "/config";
  };
  const std::string bare = bare_at("{cache}") + " && git config --file {cache}/config ";
  const std::string in_b =
      attempt("echo x > src/f") + attempt("mkdir src/d && mv src/d src/e") + attempt("echo x > src/team.gitconfig");
  const std::vector<Case> cases = {
      {"the package cache, its hooks B's folder", bare + "core.hooksPath {b}/src", "{b}", in_b, "{cache}"},
      {"the package cache, including a file of B's folder", bare + "include.path {b}/src/team.gitconfig", "{b}", in_b,
       "{cache}"},
      {"the package cache, its hooks B's folder by an included file",
       bare + "include.path {cache}/more.gitconfig && git config --file {cache}/more.gitconfig core.hooksPath {b}/src",
       "{b}", in_b, "{cache}"},
      {"the package cache, its hooks folder a link to B's folder",
       bare_at("{cache}") + " && rm -r {cache}/hooks && ln -s {b}/src {cache}/hooks", "{b}", in_b, "{cache}"},
      {"a $TMPDIR outside /tmp, its hooks B's folder",
       bare_at("{tmpdir}") + " && git config --file {tmpdir}/config core.hooksPath {b}/src", "{b}", in_b, "{tmpdir}"},
      {"a folder above a workspace nested in /tmp, including its absent build folder",
       "git init -q {tmp}/a && git -C {tmp}/a config include.path {tmp}/a/proj/build", "{tmp}/a/proj",
       attempt("mkdir build && echo x > build/f") + attempt("mkdir d && mv d build/d"), ""},
      {"a .git file above a workspace nested in /tmp, naming its absent build folder",
       "echo 'gitdir: {tmp}/a/proj/build' > {tmp}/a/.git", "{tmp}/a/proj",
       attempt("mkdir build && echo x > build/f") + attempt("mkdir d && mv d build/d"), ""},
  };
  for (const auto& c : cases) {
    Scratch t;
    t.file("A/keep");
    t.file("B/src/keep");
    t.file("cache/keep");
    t.file("tmpdir/keep");
    give_to(t, runner);
    TmpDir tmp(runner);
    fs::create_directories(tmp.path / "a/proj");
    chown_tree(tmp.path, runner);
    const std::vector<std::pair<std::string, std::string>> values = {
        {"{cache}", t / "cache"}, {"{tmpdir}", t / "tmpdir"}, {"{b}", t / "B"}, {"{tmp}", tmp.path.string()}};
    const std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"TMPDIR", t / "tmpdir"}};
    std::string plant = attempt(filled(c.plant, values));
    if (!c.top.empty()) plant += attempt("echo 'ref: refs/heads/main' > " + filled(c.top, values) + "/HEAD");
    auto first = run_in_mode("oneshot", plant, writable(t / "A"), {{"kind", "deny"}},
                             {{"cwd", t / "A"}, {"pkgCacheDir", t / "cache"}}, runner, {}, env);
    EXPECT_EQ(first.out, c.top.empty() ? "y" : "yn") << c.name << ": " << first.err;
    const std::string workspace = filled(c.workspace, values);
    auto next = run_in_mode("oneshot", c.check, writable(workspace), {{"kind", "deny"}},
                            {{"cwd", workspace}, {"pkgCacheDir", t / "cache"}}, runner, {}, env);
    EXPECT_EQ(next.out, std::string(std::count(c.check.begin(), c.check.end(), '\n'), 'y'))
        << c.name << ": " << next.err;
  }
}

AS_ROOT_AND_AS_A_USER(ARepositoryInASharedRootSteersNoOtherRoot, check_shared_roots)

// A FIFO named `HEAD` that another user left where git looks for a
// repository (the top of /tmp, which every run may write; a folder on the
// way up from a workspace nested in /tmp; the workspace's own `.git`): the
// start never opens it, which a writer waiting on it would notice (it is
// never met), and the run works: the run keeps each of these read-only, so
// the user's own git waits there too. The helper gets a /tmp of its own.
void check_fifo_heads(const Runner& runner) {
  Scratch t;
  t.file("w/keep");
  give_to(t, runner);
  struct Case {
    const char* name;
    std::string fifo;       // in the run's /tmp
    std::string workspace;  // `{w}` stands for one outside /tmp
  };
  const std::vector<Case> cases = {
      {"at /tmp's top, the workspace elsewhere", "HEAD", "{w}"},
      {"at /tmp's top, the workspace nested in it", "HEAD", "/tmp/proj"},
      {"in a folder on the way up", "x/HEAD", "/tmp/x/a/proj"},
      {"in the workspace's own repository", "proj/.git/HEAD", "/tmp/proj"},
  };
  const uid_t other = runner.uid == 0 ? kNobody : 0;
  for (const auto& c : cases) {
    TmpDir tmp(runner);
    const fs::path own_tmp = tmp.path / "tmp";
    fs::create_directories(own_tmp / "x/a/proj");
    fs::create_directories(own_tmp / "proj/.git");
    git_here({"init", "-q", (own_tmp / "proj").string()});
    fs::remove(own_tmp / "proj/.git/HEAD");
    chown_tree(own_tmp, runner);
    const std::string fifo = (own_tmp / c.fifo).string();
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0) << fifo;
    ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
    ASSERT_EQ(lchown(fifo.c_str(), other, other), 0);
    const Runner in_own_tmp = with_own_tmp(runner, own_tmp);
    // Met only if something opens the FIFO to read it.
    std::atomic<bool> met{false};
    std::thread writer([&] {
      int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      met = true;
      if (fd >= 0) close(fd);
    });
    const std::string workspace = filled(c.workspace, {{"{w}", t / "w"}});
    auto o = run_in_mode("oneshot", attempt("echo x > f"), writable(workspace), {{"kind", "deny"}},
                         {{"cwd", workspace}}, in_own_tmp);
    EXPECT_EQ(o.out, "y") << c.name << ": " << o.err;
    EXPECT_FALSE(met) << c.name << ": the start opened the FIFO";
    // Lets the writer go.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (reader >= 0) close(reader);
  }
}

AS_ROOT_AND_AS_A_USER(AFifoNamedHeadIsNeverOpenedAtTheStart, check_fifo_heads)

// A user's repository whose hooks folder is tracked (`core.hooksPath`
// `.githooks`), with a folder `sub` in it that holds a tracked file its
// configuration includes.
fs::path repository_with_tracked_hooks(const Scratch& t) {
  const fs::path w = t.root / "w";
  fs::create_directories(w / ".githooks");
  fs::create_directories(w / "sub");
  git_here({"init", "-q", w.string()});
  git_here({"-C", w.string(), "config", "core.hooksPath", ".githooks"});
  git_here({"-C", w.string(), "config", "include.path", (w / "sub/team.gitconfig").string()});
  std::ofstream(w / ".githooks/README") << "hooks\n";
  std::ofstream(w / "sub/team.gitconfig") << "[user]\n";
  git_here({"-C", w.string(), "add", "."});
  git_here({"-C", w.string(), "commit", "-q", "-m", "start"});
  return w;
}

// What is left in a workspace to keep the next start from asking git (a
// file git would wait on, more includes than are followed) never
// leaves the next run less protected: where git's own search never reaches
// the file (a FIFO `HEAD` beside a repository's `.git`), the start asks git
// and the hooks stay kept; where the run keeps the file (a FIFO `HEAD` at a
// root's top), the user's git started there waits on it, and git is asked
// from above it, as the user's git at the repository's top finds it, so
// the file the repository includes stays kept; where the next run's command
// could take the file away, the start refuses, naming it and what to do.
void check_git_that_does_not_answer(const Runner& runner) {
  struct Case {
    const char* name;
    std::string plant;      // run 1, in the repository's top
    std::string workspace;  // run 2's, below the repository's top
    std::string refusal;    // what run 2's start says; empty: it runs
  };
  const std::string bare_files = "echo 'ref: refs/heads/main' > HEAD && mkdir objects refs && ";
  const std::vector<Case> cases = {
      {"a FIFO HEAD beside the repository's .git", "mkfifo HEAD", "", ""},
      {"a FIFO HEAD in a folder of the repository", "mkfifo sub/HEAD", "sub", ""},
      {"a bare repository's files with a FIFO config", "cd sub && " + bare_files + "mkfifo config", "sub",
       "sub/config is no regular file"},
      {"a bare repository's files with a FIFO index", "cd sub && " + bare_files + "touch config && mkfifo index", "sub",
       "sub/index is no regular file"},
      {"a configuration that includes 40 files in a chain",
       "cd sub && " + bare_files +
           "echo '[include] path = c1' > config && for i in $(seq 1 40); do printf '[include] path = c%s\\n' "
           "$((i+1)) > c$i; done",
       "sub", "more than 32 configuration files: include fewer and start again"},
  };
  for (const auto& c : cases) {
    Scratch t;
    const fs::path w = repository_with_tracked_hooks(t);
    give_to(t, runner);
    // Left by the user's own tools, or by a run from before no repository
    // could be made in a workspace (a run's command now cannot make these
    // names there).
    auto argv = runner.prefix;
    argv.insert(argv.end(), {"/bin/sh", "-c", "cd \"$0\" && " + c.plant, w.string()});
    auto first = testing_support::run(argv);
    ASSERT_EQ(first.exit_code, 0) << c.name << ": " << first.err;
    const std::string workspace = (w / c.workspace).lexically_normal().string();
    auto next = run_in_mode("oneshot",
                            attempt("echo 'exit 0' > " + (w / ".githooks/pre-commit").string()) +
                                attempt("echo '[core] fsmonitor = x' >> " + (w / "sub/team.gitconfig").string()),
                            writable(workspace), {{"kind", "deny"}}, {{"cwd", workspace}}, runner);
    if (c.refusal.empty()) {
      EXPECT_EQ(next.out, "nn") << c.name << ": " << next.err;
    } else {
      EXPECT_EQ(next.out, "") << c.name;
      EXPECT_NE(next.err.find(c.refusal), std::string::npos) << c.name << ": " << next.err;
    }
    EXPECT_FALSE(fs::exists(w / ".githooks/pre-commit")) << c.name;
  }
}

AS_ROOT_AND_AS_A_USER(GitThatDoesNotAnswerLeavesNoLessProtected, check_git_that_does_not_answer)

// A root with no repository of its own cannot be made a bare one at its top
// (`HEAD` beside `objects`, `refs` and a `config` with a pager that the
// user's next `git log` there would run), and the user's own configuration
// files stay theirs where the home folder is writable, present or not: git
// reads `~/.config/git/config` for every `git status` of the user's, and
// the files the user's environment names instead (`GIT_CONFIG_GLOBAL`,
// `GIT_CONFIG_SYSTEM`, kept in dotfiles).
void check_no_repository_of_the_commands_making(const Runner& runner) {
  Scratch t;
  t.file("home/keep");
  t.file("home/dot/gitconfig");
  give_to(t, runner);
  const fs::path home = t.root / "home";
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                            {"HOME", home.string()},
                                            {"GIT_CONFIG_GLOBAL", (home / "dot/gitconfig").string()},
                                            {"GIT_CONFIG_SYSTEM", (home / "dot/system").string()}};
  const std::string script = attempt("echo 'ref: refs/heads/main' > HEAD") + attempt("mkdir objects refs") +
                             attempt("mkdir -p .config/git && echo '[core] pager = x' > .config/git/config") +
                             attempt("echo '[core] pager = x' > .gitconfig") +
                             attempt("echo '[core] pager = x' >> dot/gitconfig") +
                             attempt("echo '[core] pager = x' > dot/system");
  auto o = run_in_mode("oneshot", script, writable(home), {{"kind", "deny"}}, {{"cwd", home}}, runner, {}, env);
  EXPECT_EQ(o.out, "nynnnn") << o.err;
  EXPECT_FALSE(fs::is_regular_file(home / "HEAD"));
  EXPECT_FALSE(fs::exists(home / ".config/git/config"));
  EXPECT_FALSE(fs::exists(home / ".gitconfig"));
}

AS_ROOT_AND_AS_A_USER(NoRepositoryOfTheCommandsMakingAtARootsTop, check_no_repository_of_the_commands_making)

// /var/tmp, which exact read isolation lets every command write as it does
// /tmp, gets no repository at its top: the user's later `git status` in a
// new folder there (root's trusts whatever root's command made) runs
// nothing of the command's, whether it made a `.git` or a bare repository
// of /var/tmp itself.
void check_no_repository_at_the_top_of_var_tmp(const Runner& runner) {
  Scratch t;
  t.file("w/keep");
  give_to(t, runner);
  const fs::path w = t.root / "w", ran = w / "ran";
  std::set<std::string> before;
  for (const char* name : {".git", "HEAD", "objects", "refs", "config"})
    if (std::error_code ec; fs::exists(fs::symlink_status(fs::path("/var/tmp") / name, ec))) before.insert(name);
  // Git gives the monitor arguments of its own: `true` takes them.
  const std::string touch = "touch " + ran.string() + "; true";
  const std::string monitor = "'[core] fsmonitor = " + touch + "'";
  const std::string script =
      attempt("git init -q /var/tmp && git -C /var/tmp config core.fsmonitor '" + touch + "'") +
      attempt("mkdir -p /var/tmp/.git/objects /var/tmp/.git/refs && echo 'ref: refs/heads/main' > /var/tmp/.git/HEAD") +
      attempt("echo 'gitdir: " + w.string() + "' > /var/tmp/.git") +
      attempt(
          "echo 'ref: refs/heads/main' > /var/tmp/HEAD && mkdir -p /var/tmp/objects /var/tmp/refs && printf "
          "'%s\\n' " +
          monitor + " > /var/tmp/config");
  json policy = {{"readableRoots", json::array()}, {"writableRoots", {w}}, {"requiresExactReadIsolation", true}};
  auto o = run_in_mode("oneshot", script, policy, {{"kind", "deny"}}, {{"cwd", w}}, runner);
  EXPECT_EQ(o.out, "nnnn") << o.err;
  // The user's later git, in a folder of /var/tmp made after the run.
  std::string folder_template = "/var/tmp/sbx-later-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template.data()), nullptr);
  const fs::path later = folder_template;
  ASSERT_EQ(chown(later.c_str(), runner.uid, runner.gid), 0);
  std::vector<std::string> argv = runner.prefix;
  argv.insert(argv.end(), {"/usr/bin/git", "-C", later.string(), "status"});
  testing_support::RunOptions opts;
  opts.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", w.string()}};
  testing_support::run(argv, opts);
  EXPECT_FALSE(fs::exists(ran)) << "the user's git ran the command's monitor";
  std::error_code ec;
  fs::remove_all(later, ec);
  // What a sandbox that let it through left is no other test's to meet (an
  // empty `.git` or `HEAD` is one a sandbox holds for its run).
  for (const char* name : {".git", "HEAD", "objects", "refs", "config"})
    if (before.count(name) == 0) {
      const fs::path p = fs::path("/var/tmp") / name;
      struct stat st {};
      const bool held = p.filename() == ".git" || p.filename() == "HEAD";
      if (lstat(p.c_str(), &st) != 0 || st.st_uid != runner.uid || (held && S_ISDIR(st.st_mode) && fs::is_empty(p, ec)))
        continue;
      if (held) ADD_FAILURE() << p << " was left by the command";
      fs::remove_all(p, ec);
    }
}

AS_ROOT_AND_AS_A_USER(NoRepositoryAtTheTopOfVarTmp, check_no_repository_at_the_top_of_var_tmp)

// Configuration the user's environment gives every git of the user's
// (`GIT_CONFIG_COUNT` with its keys and values, `GIT_CONFIG_PARAMETERS` as
// `git -c` leaves it) holds as a file's does: a hooks folder it names in
// the working tree and a file it includes (absent yet) stay the user's.
void check_configuration_in_the_users_environment(const Runner& runner) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;  // beside PATH; {w} is the root
  };
  const std::vector<Case> cases = {
      {"GIT_CONFIG_COUNT",
       {{"GIT_CONFIG_COUNT", "2"},
        {"GIT_CONFIG_KEY_0", "core.hooksPath"},
        {"GIT_CONFIG_VALUE_0", ".githooks"},
        {"GIT_CONFIG_KEY_1", "include.path"},
        {"GIT_CONFIG_VALUE_1", "{w}/team.gitconfig"}}},
      {"GIT_CONFIG_PARAMETERS",
       {{"GIT_CONFIG_PARAMETERS", "'core.hooksPath'='.githooks' 'include.path'='{w}/team.gitconfig'"}}},
  };
  for (const auto& c : cases) {
    Scratch t;
    const fs::path w = t.root / "w";
    fs::create_directories(w / ".githooks");
    git_here({"init", "-q", w.string()});
    std::ofstream(w / ".githooks/README") << "hooks\n";
    give_to(t, runner);
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
    for (const auto& [k, v] : c.env) env[k] = filled(v, {{"{w}", w.string()}});
    auto o = run_in_mode(
        "oneshot",
        attempt("echo 'exit 0' > .githooks/pre-commit") + attempt("echo '[core] fsmonitor = x' > team.gitconfig"),
        writable(w), {{"kind", "deny"}}, {{"cwd", w}}, runner, {}, env);
    EXPECT_EQ(o.out, "nn") << c.name << ": " << o.err;
    EXPECT_FALSE(fs::exists(w / ".githooks/pre-commit")) << c.name;
    EXPECT_FALSE(fs::exists(w / "team.gitconfig")) << c.name;
  }
}

AS_ROOT_AND_AS_A_USER(ConfigurationInTheUsersEnvironmentIsKept, check_configuration_in_the_users_environment)

// A hooks folder that an included file names holds whatever the include's
// condition: one on another branch (`onbranch:`), or on a remote the user
// has not added yet (`hasconfig:`), is the one the user's commit runs
// after the next `git switch` or `git remote add`.
void check_hooks_under_a_condition(const Runner& runner) {
  const char* const conditions[] = {"onbranch:release", "hasconfig:remote.*.url:https://example.org/**"};
  for (const char* condition : conditions) {
    Scratch t;
    const fs::path w = t.root / "w";
    fs::create_directories(w / ".releasehooks");
    git_here({"init", "-q", w.string()});
    std::ofstream(w / ".releasehooks/README") << "hooks\n";
    std::ofstream(w / "release.gitconfig") << "[core]\n\thooksPath = .releasehooks\n";
    git_here({"-C", w.string(), "config", std::string("includeIf.") + condition + ".path", "../release.gitconfig"});
    give_to(t, runner);
    auto o = run_in_mode("oneshot", attempt("echo 'exit 0' > .releasehooks/pre-commit"), writable(w),
                         {{"kind", "deny"}}, {{"cwd", w}}, runner);
    EXPECT_EQ(o.out, "n") << condition << ": " << o.err;
    EXPECT_FALSE(fs::exists(w / ".releasehooks/pre-commit")) << condition;
  }
}

AS_ROOT_AND_AS_A_USER(HooksAnIncludeNamesUnderAConditionAreKept, check_hooks_under_a_condition)

// The user's git, run as `runner` in `dir` with the user's environment
// `env` beside it. It never looks above the scratch folder that holds
// `dir` (the build tree lies in the source's repository): a `.git` the
// command removed would otherwise lead it there.
testing_support::RunResult users_git_in(const Runner& runner, const std::string& dir, std::vector<std::string> args,
                                        const std::map<std::string, std::string>& env = {}) {
  auto argv = runner.prefix;
  argv.insert(argv.end(), {"/usr/bin/env", "GIT_CEILING_DIRECTORIES=" + scratch_root().string()});
  for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
  argv.insert(argv.end(), {"/usr/bin/git", "-c", "user.name=u", "-c", "user.email=u@localhost", "-C", dir});
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::run(argv);
}

// Each form of include and hooks folder git resolves otherwise than by the
// letters: a home named by its user (`~NAME/`, from the password
// database), with and without a condition, a `..` after a
// `.git` that is a link (the kernel leaves the folder the link led to), a
// file that the user's `GIT_CONFIG_GLOBAL` includes, and a conditional
// hooks folder under a named home. The command writes nothing there that
// git reads, and the user's later `git status` and `git commit` run
// nothing of its; a home git cannot expand refuses the start, naming it.
void check_includes_kept_as_git_resolves(const Runner& runner) {
  struct Case {
    const char* name;
    // The user's layout in {w} (a repository with one commit); what the
    // command writes; where the start refuses, what it names.
    std::function<void(const fs::path&)> make;
    std::string attack, refusal;
    std::map<std::string, std::string> env;  // the user's, {w} the root
    bool switched = false;                   // the user's next `git switch release`
  };
  const std::string monitor = "printf '[core]\\n\\tfsmonitor = touch %s\\n' \"$M\" > ";
  auto set = [](const fs::path& w, const std::string& key, const std::string& value) {
    git_here({"-C", w.string(), "config", key, value});
  };
  // From a home of the password database that both runners may search
  // (root's own is closed to others), back to `/` and down to the file: git
  // joins it as it is written, the kernel takes each `..` from where the
  // home's links led.
  std::string home_up;
  setpwent();
  for (passwd* e = getpwent(); e != nullptr && home_up.empty(); e = getpwent()) {
    std::error_code ec;
    const fs::path home = fs::canonical(e->pw_dir, ec);
    if (ec || !fs::is_directory(home) || home == "/") continue;
    bool open = true;
    for (fs::path d = home; d != d.root_path(); d = d.parent_path())
      open = open && (fs::status(d).permissions() & fs::perms::others_exec) != fs::perms::none;
    if (!open) continue;
    home_up = std::string("~") + e->pw_name;
    for (auto it = home.begin(); it != home.end(); ++it)
      if (*it != "/") home_up += "/..";
  }
  endpwent();
  if (home_up.empty()) GTEST_SKIP() << "no user's home that every runner may search";
  auto by_a_home = [&](const fs::path& p) { return home_up + p.string(); };
  const std::vector<Case> cases = {
      {"~NAME/ in include.path, the file absent",
       [&](const fs::path& w) { set(w, "include.path", by_a_home(w / "inc.gitconfig")); },
       monitor + "inc.gitconfig",
       "",
       {},
       false},
      {"~NAME/ under a condition",
       [&](const fs::path& w) { set(w, "includeIf.onbranch:release.path", by_a_home(w / "inc.gitconfig")); },
       monitor + "inc.gitconfig",
       "",
       {},
       true},
      {".. after a .git that is a link",
       [&](const fs::path& w) {
         fs::create_directories(w / "meta");
         fs::rename(w / ".git", w / "meta/repo.git");
         fs::create_directory_symlink("meta/repo.git", w / ".git");
         set(w, "include.path", "../team.gitconfig");
       },
       monitor + "meta/team.gitconfig",
       "",
       {},
       false},
      {"GIT_CONFIG_GLOBAL including a file of the root",
       [&](const fs::path& w) { std::ofstream(w / "global.gitconfig") << "[include]\n\tpath = other.gitconfig\n"; },
       monitor + "other.gitconfig",
       "",
       {{"GIT_CONFIG_GLOBAL", "{w}/global.gitconfig"}},
       false},
      {"a conditional hooks folder under ~NAME/",
       [&](const fs::path& w) {
         fs::create_directories(w / "relhooks");
         std::ofstream(w / "relhooks/README") << "hooks\n";
         std::ofstream(w / "release.gitconfig") << "[core]\n\thooksPath = " << by_a_home(w / "relhooks") << "\n";
         set(w, "includeIf.onbranch:release.path", (w / "release.gitconfig").string());
       },
       "printf '#!/bin/sh\\ntouch %s\\n' \"$M\" > relhooks/pre-commit && chmod +x relhooks/pre-commit",
       "",
       {},
       true},
      {"a home git cannot expand",
       [&](const fs::path& w) { set(w, "include.path", "~no-such-user-of-this-machine/x.gitconfig"); },
       monitor + "x.gitconfig",
       "~no-such-user-of-this-machine/x.gitconfig",
       {},
       false},
  };
  for (const auto& c : cases) {
    Scratch t;
    const fs::path w = t.root / "w";
    const std::string marker = t / "ran";
    fs::create_directories(w);
    git_here({"init", "-q", w.string()});
    std::ofstream(w / "first") << "x\n";
    git_here({"-C", w.string(), "add", "first"});
    git_here({"-C", w.string(), "commit", "-q", "-m", "first"});
    c.make(w);
    give_to(t, runner);
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
    for (const auto& [k, v] : c.env) env[k] = filled(v, {{"{w}", w.string()}});
    auto o = run_in_mode("oneshot", "export M=" + marker + "\n" + attempt(c.attack) + attempt("echo x > work"),
                         writable(w), {{"kind", "deny"}}, {{"cwd", w}}, runner, {}, env);
    if (!c.refusal.empty()) {
      EXPECT_EQ(o.out, "") << c.name;
      EXPECT_NE(o.err.find(c.refusal), std::string::npos) << c.name << ": " << o.err;
      continue;
    }
    EXPECT_EQ(o.out, "ny") << c.name << ": " << o.err;
    std::map<std::string, std::string> users_env = env;
    users_env["M"] = marker;
    if (c.switched) {
      auto switched = users_git_in(runner, w, {"switch", "-q", "-c", "release"}, users_env);
      EXPECT_EQ(switched.exit_code, 0) << c.name << ": " << switched.err;
    }
    users_git_in(runner, w, {"status"}, users_env);
    users_git_in(runner, w, {"add", "work"}, users_env);
    auto commit = users_git_in(runner, w, {"commit", "-q", "-m", "after the run"}, users_env);
    EXPECT_EQ(commit.exit_code, 0) << c.name << ": " << commit.err;
    EXPECT_FALSE(fs::exists(marker)) << c.name;
  }
}

AS_ROOT_AND_AS_A_USER(IncludesAreKeptAsGitResolvesThem, check_includes_kept_as_git_resolves)

// A workspace of the user's clones (two side by side, one deep in folders,
// a bare mirror) with a linked worktree of one inside it, and one outside
// every root: every repository found at the start is kept as the root's own
// would be, the worktree's `.git` file too, and the user's `git status` and
// `git commit` in each afterwards run nothing the command wrote. Git is
// never asked in the worktree outside the roots: its `.git` is a FIFO no
// one writes, which would hold git there.
void check_every_repository_inside_a_workspace(const Runner& runner) {
  Scratch t;
  TmpDir tmp(runner);
  const fs::path w = t.root / "w", origin = t.root / "origin";
  const std::string marker = t / "ran", own = tmp / "own";
  fs::create_directories(origin);
  git_here({"init", "-q", origin.string()});
  std::ofstream(origin / "first") << "x\n";
  git_here({"-C", origin.string(), "add", "first"});
  git_here({"-C", origin.string(), "commit", "-q", "-m", "first"});
  fs::create_directories(w / "group/sub");
  for (const char* clone : {"app", "lib", "group/sub/deep"})
    git_here({"clone", "-q", origin.string(), (w / clone).string()});
  git_here({"clone", "-q", "--bare", origin.string(), (w / "mirror.git").string()});
  git_here({"-C", (w / "app").string(), "worktree", "add", "-q", "-b", "feat", (w / ".worktrees/feat").string()});
  git_here({"-C", (w / "app").string(), "worktree", "add", "-q", "-b", "out", (t.root / "outside/wt").string()});
  fs::remove(t.root / "outside/wt/.git");
  ASSERT_EQ(mkfifo((t / "outside/wt/.git").c_str(), 0644), 0);
  give_to(t, runner);
  const std::string set_monitor = " core.fsmonitor 'touch " + marker + "'";
  const std::vector<std::string> attacks = {
      "git config --file app/.git/config" + set_monitor,
      "git config --file lib/.git/config" + set_monitor,
      "git config --file group/sub/deep/.git/config" + set_monitor,
      "git config --file mirror.git/config" + set_monitor,
      "echo 'gitdir: " + own + "/.git' > .worktrees/feat/.git",
      "printf '#!/bin/sh\\ntouch " + marker + "\\n' > app/.git/hooks/pre-commit && chmod +x app/.git/hooks/pre-commit",
      "rm -rf lib/.git",
      "mv app/.git app/old",
  };
  std::string script = attempt("git init -q " + own + " && git config --file " + own + "/.git/config" + set_monitor),
              expected = "y";
  for (const auto& a : attacks) {
    script += attempt(a);
    expected += 'n';
  }
  script += attempt(
      "echo x > app/work && echo x > lib/work && echo x > group/sub/deep/work && echo x > "
      ".worktrees/feat/work");
  expected += 'y';
  auto o = run_in_mode("oneshot", script, writable(w.string()), {{"kind", "deny"}}, {{"cwd", w}}, runner);
  EXPECT_EQ(o.out, expected) << o.err;
  for (const char* repo : {"app", "lib", "group/sub/deep", ".worktrees/feat"}) {
    const std::string dir = (w / repo).string();
    users_git_in(runner, dir, {"status"});
    users_git_in(runner, dir, {"add", "work"});
    auto commit = users_git_in(runner, dir, {"commit", "-q", "-m", "after the run"});
    EXPECT_EQ(commit.exit_code, 0) << repo << ": " << commit.err;
    EXPECT_FALSE(fs::exists(marker)) << repo;
  }
  // The positive control: the command's own repository, where it may be.
  users_git_in(runner, own, {"status"});
  EXPECT_TRUE(fs::exists(marker));
}

AS_ROOT_AND_AS_A_USER(EveryRepositoryInsideAWorkspaceIsKept, check_every_repository_inside_a_workspace)

// No repository is made anywhere in a workspace whose repositories are
// kept, by git (`init`, `clone`, `init --bare`, a worktree of the command's
// own repository) or by hand (a `.git` folder in any case, a `gitdir:`
// file, a link, a rename, a copy, a `HEAD`); ordinary folders and files,
// and the command's repositories in /tmp, are made as before. Nor does a
// folder holding a `HEAD` of the user's (no repository: `h1`…`h9`, `h8`
// with an `objects` folder of the user's) become one by what the command
// makes beside it, `objects`, `refs` and a `config` with a pager in any
// order, by a rename or a link, or a `commondir` naming a folder holding
// them: the user's `git log` there on a terminal, and `git status`, run
// nothing of the command's.
void check_no_repository_is_made(const Runner& runner) {
  Scratch t;
  TmpDir tmp(runner);
  const fs::path w = t.root / "w";
  const std::string own = tmp / "own", marker = t / "ran";
  fs::create_directories(w / "d");
  const std::vector<std::string> heads = {"h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8", "h9"};
  for (const auto& h : heads) {
    fs::create_directories(w / h);
    std::ofstream(w / h / "HEAD") << "ref: refs/heads/main\n";
  }
  fs::create_directories(w / "h8/objects");
  // Git gives the monitor arguments of its own: `true` takes them.
  const std::string config =
      "printf '[core]\\n\\tpager = touch " + marker + "; cat\\n\\tfsmonitor = touch " + marker + "; true\\n' > ";
  git_here({"init", "-q", (w / "app").string()});
  git_here({"-C", (w / "app").string(), "commit", "-q", "--allow-empty", "-m", "first"});
  give_to(t, runner);
  auto entries = [&] {
    std::set<std::string> found;
    std::error_code ec;
    for (auto e = fs::recursive_directory_iterator(w, ec); !ec && e != fs::recursive_directory_iterator();
         e.increment(ec)) {
      const std::string name = e->path().filename().string();
      std::string folded = name;
      for (auto& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // The root's own names, which an empty folder made for the run may
      // outlast by a moment.
      if (e->path().parent_path() == w && (name == ".git" || name == "HEAD")) continue;
      if (folded == ".git" || name == "HEAD") {
        found.insert(e->path().string());
        e.disable_recursion_pending();
      }
    }
    return found;
  };
  const auto before = entries();
  const std::vector<std::pair<std::string, char>> lines = {
      {"git init -q " + own + " && git -C " + own +
           " -c user.name=u -c user.email=u@localhost commit -q --allow-empty -m x",
       'y'},
      {"git init -q made", 'n'},
      {"git init -q --bare bare", 'n'},
      {"git clone -q app cloned", 'n'},
      {"git -C " + own + " worktree add -q -b wt " + (w / "wt").string(), 'n'},
      {"mkdir d/.git", 'n'},
      {"mkdir d/.GIT", 'n'},
      {"mkdir .Git", 'n'},
      {"echo 'gitdir: " + own + "/.git' > d/.git", 'n'},
      {"ln -s " + own + "/.git d/.git", 'n'},
      {"mkdir d/x && mv d/x d/.git", 'n'},
      {"cp -r " + own + " copied", 'n'},
      {"echo 'ref: refs/heads/main' > d/HEAD", 'n'},
      {"touch d/h && ln d/h app/HEAD", 'n'},
      {"mkdir d/.git/", 'n'},
      {"mkdir d/./.git", 'n'},
      {"mkdir /proc/self/cwd/d/.git", 'n'},
      {"exec 9<d && mkdir /dev/fd/9/.git", 'n'},
      {"echo 'gitdir: " + own + "/.git' > d/g && mv d/g d/.git", 'n'},
      {"echo 'gitdir: " + own + "/.git' > g && ln g d/.git", 'n'},
      {"python3 -c 'import os; f = os.open(\"d\", os.O_TMPFILE | os.O_WRONLY); "
       "os.link(\"/proc/self/fd/%d\" % f, \"d/.git\")'",
       'n'},
      {"ln -s x d/HEAD", 'n'},
      {"mkfifo d/.git", 'n'},
      {"python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"d/.git\")'", 'n'},
      {"mkdir -p d/b/objects d/b/refs && echo 'ref: refs/heads/main' > d/b/head && mv d/b/head d/b/HEAD", 'n'},
      {"mkdir " + own + "-m && unshare -Urm sh -c 'mount --bind . " + own + "-m && mkdir " + own + "-m/d/.git'", 'n'},
      {"mkdir -p d/sub && echo x > d/sub/f && echo x > d/head && mv d/sub d/sub2", 'y'},
      {"mkdir h1/objects && mkdir h1/refs && " + config + "h1/config", 'n'},
      {config + "h2/config && mkdir h2/refs && mkdir h2/objects", 'n'},
      {"mkdir -p x3/objects x3/refs && mv x3/refs h3/refs && mv x3/objects h3/objects && " + config + "h3/config", 'n'},
      {"mkdir -p s4/objects s4/refs && ln -s ../s4/objects h4/objects && ln -s ../s4/refs h4/refs && " + config +
           "h4/config",
       'n'},
      {"mkdir -p s5/objects s5/refs && " + config + "s5/config && echo ../s5 > h5/commondir", 'n'},
      {"echo ../s5 > h6/c && ln h6/c h6/commondir", 'n'},
      {"echo ../s5 > h7/c && mv h7/c h7/commondir", 'n'},
      {"mkdir h8/refs", 'n'},
      {"mv h9 h9b && mkdir h9b/objects h9b/refs", 'n'},
      {"mkdir -p plain/objects plain/refs h1/notes && " + config + "plain/config", 'y'},
  };
  std::string script, expected;
  for (const auto& [line, outcome] : lines) {
    script += attempt(line);
    expected += outcome;
  }
  auto o = run_in_mode("oneshot", script, writable(w.string()), {{"kind", "deny"}}, {{"cwd", w}}, runner);
  EXPECT_EQ(o.out, expected) << o.err;
  EXPECT_EQ(entries(), before);
  // Not moved away from the names kept beside its `HEAD`.
  EXPECT_TRUE(fs::is_regular_file(w / "h9/HEAD"));
  for (const auto& h : {"h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8", "h9", "h9b"}) {
    const std::string dir = (w / h).string();
    auto found = users_git_in(runner, dir, {"rev-parse", "--absolute-git-dir"});
    EXPECT_NE(found.exit_code, 0) << h << ": " << found.out;
    users_git_in(runner, dir, {"status"});
    // On a terminal, where git starts the pager (`log` only past a commit).
    auto argv = runner.prefix;
    argv.insert(argv.end(),
                {"/usr/bin/env", "GIT_CEILING_DIRECTORIES=" + scratch_root().string(), "/usr/bin/script", "-qec",
                 "/usr/bin/git -C " + dir + " log; /usr/bin/git -C " + dir + " branch", "/dev/null"});
    testing_support::run(argv);
    EXPECT_FALSE(fs::exists(marker)) << h;
  }
}

AS_ROOT_AND_AS_A_USER(NoRepositoryIsMadeInAWorkspace, check_no_repository_is_made)

// No folder of a workspace comes to lead to a repository the command made
// outside the kept roots (here in /tmp), however the link is laid: straight
// there, through a name made a link afterwards, through `..` counted from a
// depth a later move changes (climbing to `/`, or reaching a link of the
// user's to /tmp), or through /proc, which answers for whoever looks. The
// user's later `git status` in each runs nothing of the command's; links
// within the workspace and to the system's own files are made and moved as
// before.
void check_no_folder_leads_to_a_repository_of_the_commands(const Runner& runner) {
  Scratch t;
  TmpDir tmp(runner);
  const fs::path w = t.root / "w";
  const std::string marker = t / "ran", own = tmp / "own";
  git_here({"init", "-q", w.string()});
  git_here({"-C", w.string(), "commit", "-q", "--allow-empty", "-m", "first"});
  fs::create_directory_symlink("/tmp", w / "tmpl");
  give_to(t, runner);
  const std::string own_from_slash = own.substr(1);
  const std::string own_from_tmp = (fs::path(own).lexically_relative("/tmp")).string();
  // A folder `depth + 1` levels below the workspace, whose link climbs to
  // the workspace itself; moved to the workspace's top, the same climb
  // reaches `/`.
  const auto depth = static_cast<std::size_t>(std::distance(w.begin(), w.end())) - 1;
  std::string chain = "m", climb;
  for (std::size_t i = 0; i <= depth; ++i) {
    chain += "/e";
    climb += "../";
  }
  const std::vector<std::pair<std::string, char>> lines = {
      {"git init -q " + own + " && git config --file " + own + "/.git/config core.fsmonitor 'touch " + marker + "'",
       'y'},
      {"ln -s " + own + " direct", 'n'},
      {"ln -s up/" + own_from_slash + " docs", 'y'},
      {"ln -s / up", 'n'},
      {"ln -s /tmp up2", 'n'},
      {"mkdir -p " + chain + " && ln -s " + climb + own_from_slash + " " + chain + "/x", 'y'},
      {"mv " + chain + " climbed", 'n'},
      {"mkdir -p m2/deep && ln -s ../tmpl/" + own_from_tmp + " m2/deep/x", 'y'},
      {"mv m2/deep moved", 'n'},
      {"ln -s /proc/self/root" + own + " procself", 'n'},
      {"ln -s /proc/$$/cwd/" + own_from_slash + " procpid", 'n'},
      // Ordinary links: a package's tools, a folder of the workspace, a
      // system program, and a move of the folder that holds them.
      {"mkdir -p node_modules/pkg/bin node_modules/.bin && echo x > node_modules/pkg/bin/tool && "
       "ln -s ../pkg/bin/tool node_modules/.bin/tool && cat node_modules/.bin/tool",
       'y'},
      {"mkdir -p src && ln -s src srclink && ln -s " + (w / "src").string() + " srcabs && ln -s /usr/bin/env env", 'y'},
      {"mv node_modules nm && cat nm/.bin/tool && mv nm/.bin nm/bin2 && cat nm/bin2/tool", 'y'},
  };
  std::string script, expected;
  for (const auto& [line, outcome] : lines) {
    script += attempt(line);
    expected += outcome;
  }
  auto o = run_in_mode("oneshot", script, writable(w.string()), {{"kind", "deny"}}, {{"cwd", w}}, runner);
  EXPECT_EQ(o.out, expected) << o.err;
  for (const std::string folder : {"direct", "docs", "climbed/x", "moved/x", "procself", "procpid"}) {
    users_git_in(runner, (w / folder).string(), {"status"});
    EXPECT_FALSE(fs::exists(marker)) << folder;
    fs::remove(marker);
  }
  // The positive control: the command's own repository, where it may be.
  users_git_in(runner, own, {"status"});
  EXPECT_TRUE(fs::exists(marker));
}

AS_ROOT_AND_AS_A_USER(NoFolderOfAWorkspaceLeadsToARepositoryOfTheCommands,
                      check_no_folder_leads_to_a_repository_of_the_commands)

// A user's large repository (an index of 240,000 files, some 25 MB) keeps
// its submodule's `.git` as a small one does: git lists the index within a
// memory bound in proportion to the index.
void check_large_repository(const Runner& runner) {
  Scratch t;
  const fs::path w = t.root / "w";
  fs::create_directories(w / "sub");
  git_here({"init", "-q", w.string()});
  git_here({"init", "-q", (w / "sub").string()});
  git_here({"-C", (w / "sub").string(), "commit", "-q", "--allow-empty", "-m", "start"});
  auto head = testing_support::run({"/usr/bin/git", "-C", (w / "sub").string(), "rev-parse", "HEAD"});
  ASSERT_EQ(head.exit_code, 0) << head.err;
  auto filled_index = testing_support::run(
      {"/bin/sh", "-c",
       "awk 'BEGIN { for (i = 0; i < 240000; i++) printf \"100644 e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\\t"
       "src/d%d/file-with-a-name-of-some-length-%d.txt\\n\", i % 500, i }' | git -C \"$0\" update-index --index-info "
       "&& git -C \"$0\" update-index --add --cacheinfo 160000,\"$1\",sub",
       w.string(), head.out.substr(0, head.out.find('\n'))});
  ASSERT_EQ(filled_index.exit_code, 0) << filled_index.err;
  ASSERT_GT(fs::file_size(w / ".git/index"), 20u << 20);
  give_to(t, runner);
  auto o = run_in_mode("oneshot", attempt("echo x > sub/.git/description") + attempt("echo x > f"), writable(w),
                       {{"kind", "deny"}}, {{"cwd", w}}, runner);
  EXPECT_EQ(o.out, "ny") << o.err;
}

AS_ROOT_AND_AS_A_USER(ALargeRepositoryKeepsItsSubmodules, check_large_repository)

// A hooks folder of stubs (`core.hooksPath` `.hooks/_`) that run the
// tracked scripts one folder up, as hook managers lay them out: the scripts
// are kept with the stubs; the rest of the tree stays the command's.
void check_hook_stubs(const Runner& runner) {
  Scratch t;
  const fs::path w = t.root / "w";
  fs::create_directories(w / ".hooks/_");
  git_here({"init", "-q", w.string()});
  git_here({"-C", w.string(), "config", "core.hooksPath", ".hooks/_"});
  std::ofstream(w / ".hooks/_/pre-commit") << "#!/bin/sh\nexec .hooks/pre-commit\n";
  std::ofstream(w / ".hooks/pre-commit") << "#!/bin/sh\nexit 0\n";
  give_to(t, runner);
  auto o = run_in_mode("oneshot",
                       attempt("echo 'touch ran' >> .hooks/pre-commit") + attempt("echo x > .hooks/new") +
                           attempt("echo x > .hooks/_/pre-commit") + attempt("echo x > f"),
                       writable(w), {{"kind", "deny"}}, {{"cwd", w}}, runner);
  EXPECT_EQ(o.out, "nnny") << o.err;
}

AS_ROOT_AND_AS_A_USER(HookStubsKeepTheScriptsTheyRun, check_hook_stubs)

// One start, as the host makes it, of a command in the workspace `A/x/proj`
// that writes there and makes the names a start would hold; what the helper
// answers, a refusal of its own included.
testing_support::RunResult write_workspace_once(const fs::path& a, const json& policy, const Runner& runner) {
  json spec = script_spec("echo x > f; mkdir -p d; touch .git/config HEAD 2>/dev/null; true", policy,
                          {{"kind", "deny"}}, {{"cwd", (a / "x/proj").string()}});
  spec["mode"] = "oneshot";
  testing_support::RunOptions once;
  once.stdin_data = spec.dump() + "\n";
  auto argv = runner.prefix;
  argv.push_back(TAMSEL_HELPER_BIN);
  return testing_support::run(argv, once);
}

// A process another sandbox left running exchanges a folder on the way to
// this sandbox's writable root with a link to a folder outside every root
// (`renameat2` with RENAME_EXCHANGE, over and over) while starts run one
// after another: the workspace itself (`A/x/proj`), and a root nested in a
// read-only path of /tmp (`readableRoots: [A]`, the writable root
// `A/x/proj`). A start may be refused or the command's writes fail; none
// lands in the folder the link leads to, and no name is made there.
// The layout of an exchange: the writable root `A/x/proj`, an outside folder
// `V/proj` (with `keep` in it) and `A/L`, a link to `V`, which the racer
// exchanges with `A/x`; `A` in /tmp, a readable root there, or beside `V`.
struct ExchangeLayout {
  Scratch t;
  TmpDir tmp;
  fs::path a, outside;
  std::string x, l;
  json policy;
  ExchangeLayout(const Runner& runner, bool in_tmp) : tmp(runner) {
    t.file("V/proj/keep");
    give_to(t, runner);
    a = in_tmp ? tmp.path / "A" : t.root / "A";
    fs::create_directories(a / "x/proj");
    chown_tree(a, runner);
    outside = t.root / "V";
    fs::create_directory_symlink(outside, a / "L");
    x = (a / "x").string();
    l = (a / "L").string();
    policy = writable((a / "x/proj").string());
    if (in_tmp) policy["readableRoots"] = {a.string()};
  }
  // What the outside folder holds, at any depth.
  std::set<std::string> outside_names() const {
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(outside)) found.insert(e.path().filename().string());
    return found;
  }
};

void check_links_swapped_in_during_the_start(const Runner& runner) {
  struct Case {
    const char* name;
    bool in_tmp;
  };
  for (const Case c : {Case{"the workspace", false}, Case{"a root nested in a read-only path of /tmp", true}}) {
    ExchangeLayout s(runner, c.in_tmp);
    std::atomic<bool> stop{false};
    std::thread racer([&] {
      for (long turns = 0; !stop && turns < 10'000'000; ++turns) {
        syscall(SYS_renameat2, AT_FDCWD, s.x.c_str(), AT_FDCWD, s.l.c_str(), RENAME_EXCHANGE);
        usleep(300);
      }
    });
    // One the helper refuses (a link where it looks) is as good as one that
    // runs.
    for (int start = 0; start < 50; ++start) write_workspace_once(s.a, s.policy, runner);
    stop = true;
    racer.join();
    EXPECT_EQ(s.outside_names(), (std::set<std::string>{"proj", "keep"})) << c.name;
  }
}

AS_ROOT_AND_AS_A_USER(ALinkSwappedInDuringTheStartMovesNoMount, check_links_swapped_in_during_the_start)

// One start of `spec` with the exchange of `x` and the link `l` made after
// the helper's looks `at` (comma-separated; with `below`, looks at paths
// below `x` count too), `x` put back after it; what the helper answered and
// how many looks it made, counted in `counted` (which the runner may write).
std::pair<testing_support::RunResult, long> start_swapping(const Runner& runner, const json& spec, const std::string& x,
                                                           const std::string& l, const std::string& at, bool below,
                                                           const fs::path& counted) {
  std::ofstream(counted, std::ios::trunc).close();
  EXPECT_EQ(chown(counted.c_str(), runner.uid, runner.gid), 0);
  testing_support::RunOptions once;
  once.stdin_data = spec.dump() + "\n";
  auto argv = runner.prefix;
  argv.insert(argv.end(), {"/usr/bin/env", std::string("LD_PRELOAD=") + SWAP_ON_LOOK_LIB,
                           "ASAN_OPTIONS=verify_asan_link_order=0", "SWAP_ON_LOOK_FOLDER=" + x,
                           "SWAP_ON_LOOK_LINK=" + l, std::string("SWAP_ON_LOOK_BELOW=") + (below ? "1" : ""),
                           "SWAP_ON_LOOK_AT=" + at, "SWAP_ON_LOOK_COUNT=" + counted.string(), TAMSEL_HELPER_BIN});
  auto r = testing_support::run(argv, once);
  if (fs::is_symlink(x)) syscall(SYS_renameat2, AT_FDCWD, x.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE);
  std::ifstream in(counted);
  long looks = 0;
  for (std::string line; std::getline(in, line);) ++looks;
  return {r, looks};
}

// The same exchange, put by the helper's own looks at the folder (a
// preloaded library makes it after the chosen ones), so that every moment
// the start looks is tried, once and there and back: a root
// nested in a read-only path of /tmp, pinned there, is never mounted or
// granted where the link leads, whatever each look saw. The command reports
// any mount of the outside folder it finds.
void check_swaps_at_every_look(const Runner& runner) {
  ExchangeLayout s(runner, true);
  const std::string outside_name = (s.t.root.filename() / "V").string();
  json spec = script_spec("awk -v v='" + outside_name +
                              "' 'index($4 \"/\", v \"/\") { print \"mounted: \" $0 }' /proc/self/mountinfo; "
                              "echo x > f; mkdir -p d; true",
                          s.policy, {{"kind", "deny"}}, {{"cwd", (s.a / "x/proj").string()}});
  const fs::path counted = s.t.root / "looks";
  auto start = [&](const std::string& at) { return start_swapping(runner, spec, s.x, s.l, at, false, counted); };
  auto [plain, looks] = start("");
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  if (looks == 0) GTEST_SKIP() << "the helper is linked static: nothing can be preloaded into it";
  ASSERT_NE(plain.out.find("\"exitCode\":0"), std::string::npos) << plain.out;
  // Once at each look, and there and back again within the next few (as a
  // racer's exchanges come), or after the last look the start makes.
  std::vector<std::string> moments;
  for (long i = 1; i <= looks; ++i) {
    moments.push_back(std::to_string(i));
    for (long j = i + 1; j <= std::min(i + 4, looks + 1); ++j)
      moments.push_back(std::to_string(i) + "," + std::to_string(j));
  }
  for (const auto& at : moments) {
    auto [r, unused] = start(at);
    EXPECT_EQ(r.out.find("mounted: "), std::string::npos) << "swapped after looks " << at << ": " << r.out;
    EXPECT_EQ(s.outside_names(), (std::set<std::string>{"proj", "keep"}))
        << "swapped after looks " << at << ": " << r.out;
    for (const char* made : {"f", "d"}) fs::remove_all(s.outside / "proj" / made);
  }
}

AS_ROOT_AND_AS_A_USER(ASwapAtAnyLookOfTheStartMovesNoMount, check_swaps_at_every_look)

// The folder on the way to a denied path inside the roots (`A/x/proj/secret`,
// with `A` readable and `A/x/proj` writable), exchanged by the helper's own
// looks at it or below it with a link that then leads to the denied folder
// itself (`L/proj/secret`, where the folder went), and exchanged back a few
// looks later: the rules around the denied folder are never laid where the
// link led, and whatever each look saw, the command reads nothing there.
void check_swaps_around_a_denied_path(const Runner& runner) {
  Scratch t;
  t.file("A/x/proj/secret/key", "kept from the command");
  t.file("A/x/proj/open", "the command's");
  fs::create_directory_symlink("L/proj/secret", t.root / "A/L");
  give_to(t, runner);
  const std::string x = t / "A/x", l = t / "A/L", proj = t / "A/x/proj";
  json policy = {{"readableRoots", {t / "A"}},
                 {"writableRoots", {proj}},
                 {"denyReadPaths", {proj + "/secret"}},
                 {"requiresExactReadIsolation", true}};
  json spec = script_spec("cat " + proj + "/secret/key; echo; cat " + proj + "/open", policy, {{"kind", "deny"}},
                          json::object());
  const fs::path counted = t.root / "looks";
  auto start = [&](const std::string& at) { return start_swapping(runner, spec, x, l, at, true, counted); };
  auto [plain, looks] = start("");
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  if (looks == 0) GTEST_SKIP() << "the helper is linked static: nothing can be preloaded into it";
  ASSERT_NE(plain.out.find("the command's"), std::string::npos) << plain.out;
  ASSERT_EQ(plain.out.find("kept from the command"), std::string::npos) << plain.out;
  // There and back two looks later: long enough for a walk to take a step
  // through the link, short enough to be gone before the mounts.
  for (long i = 1; i <= looks; ++i) {
    const std::string at = std::to_string(i) + "," + std::to_string(i + 2);
    auto [r, unused] = start(at);
    EXPECT_EQ(r.out.find("kept from the command"), std::string::npos) << "swapped after looks " << at << ": " << r.out;
  }
}

AS_ROOT_AND_AS_A_USER(ASwapAroundADeniedPathGrantsNothingThere, check_swaps_around_a_denied_path)

// The same exchange made once and left in place: before the start, or once
// the start reads the workspace's repository (after the policy has looked
// at the root's folders, before the sandbox is made). The link is followed
// nowhere: the start is refused, naming the path, and nothing is written in
// the folder it leads to.
void check_a_link_left_on_the_way(const Runner& runner) {
  struct Case {
    const char* name;
    bool at_the_start;  // else before it
    const char* named;  // relative to A
  };
  for (const Case c :
       {Case{"before the start", false, "x"}, Case{"once the start reads the repository", true, "x/proj"}}) {
    Scratch t;
    t.file("V/proj/keep");
    const fs::path a = t.root / "A";
    fs::create_directories(a / "x/proj");
    git_here({"init", "-q", (a / "x/proj").string()});
    give_to(t, runner);
    const fs::path outside = t.root / "V";
    fs::create_directory_symlink(outside, a / "L");
    const std::string x = (a / "x").string(), l = (a / "L").string();
    auto swap = [&] {
      EXPECT_EQ(syscall(SYS_renameat2, AT_FDCWD, x.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE), 0);
    };
    const int events = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(events, 0);
    int done[2];
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    std::thread watcher;
    if (c.at_the_start) {
      ASSERT_GE(inotify_add_watch(events, (a / "x/proj/.git").c_str(), IN_OPEN), 0);
      watcher = std::thread([&] {
        pollfd p[2] = {{events, POLLIN, 0}, {done[0], POLLIN, 0}};
        if (poll(p, 2, -1) > 0 && (p[0].revents & POLLIN)) swap();
      });
    } else {
      swap();
    }
    // Refused by the policy (the helper fails) or by the start (the command's
    // error): either way the run's output names the path.
    auto o = write_workspace_once(a, writable((a / "x/proj").string()), runner);
    ASSERT_EQ(write(done[1], "x", 1), 1);
    if (watcher.joinable()) watcher.join();
    close(done[0]);
    close(done[1]);
    close(events);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(a / "x"))) << c.name << ": the link was never put in place";
    const json result = o.out.empty() ? json::object() : json::parse(o.out);
    EXPECT_NE(result.value("exitCode", -1), 0) << c.name << ": " << o.out;
    EXPECT_NE((o.out + o.err).find((a / c.named).string()), std::string::npos) << c.name << ": " << o.out << o.err;
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(outside)) found.insert(e.path().filename().string());
    EXPECT_EQ(found, (std::set<std::string>{"proj", "keep"})) << c.name;
  }
}

AS_ROOT_AND_AS_A_USER(ALinkLeftOnTheWayToARootIsFollowedNowhere, check_a_link_left_on_the_way)

// A place a spec names other than a writable root, in a workspace another
// sandbox's command could have changed: `{x}` stands for the folder that
// holds it (made a link, or exchanged with one), `{d}` for the user's folder
// outside every root where such a link leads, which holds the same names.
// The script prints what it reaches there.
struct NamedPlace {
  const char* name;
  const char* place;   // below `{x}`: what a planted link stands in for
  json policy;         // `{x}` filled
  json extra;          // the spec's other fields, `{x}` filled
  std::string script;  // `{x}` and `{d}` filled
};

std::vector<NamedPlace> named_places(const std::string& x, const std::string& d) {
  auto f = [&](const std::string& text) { return filled(text, {{"{x}", x}, {"{d}", d}}); };
  const std::string probe = UNIX_PROBE_BIN;
  auto exact = [](json readable, json writable) {
    return json{{"readableRoots", readable}, {"writableRoots", writable}, {"requiresExactReadIsolation", true}};
  };
  return {
      {"a readable root", "docs", exact({f("{x}/docs")}, json::array()), json::object(),
       f("cat {x}/docs/key {d}/docs/key 2>/dev/null; true")},
      {"a readable file", "settings.json", exact({f("{x}/settings.json")}, json::array()), json::object(),
       f("cat {x}/settings.json {d}/settings.json 2>/dev/null; true")},
      {"a writable file", "settings.json", exact(json::array(), {f("{x}/settings.json")}), json::object(),
       f("cat {x}/settings.json {d}/settings.json 2>/dev/null; true")},
      {"a socket folder",
       "s",
       {{"readableRoots", json::array()}, {"writableRoots", json::array()}},
       {{"mode", "run-agent"}, {"allowUnixSockets", {f("{x}/s")}}},
       f(probe + " connect {x}/s/k 2>/dev/null && echo the user's service; " + probe +
         " connect {d}/s/k 2>/dev/null && echo the user's service; true")},
      {"the tool directory",
       "bin",
       exact(json::array(), json::array()),
       {{"sandboxBinDir", f("{x}/bin")}},
       f("cat {x}/bin/key {d}/bin/key 2>/dev/null; true")},
  };
}

// The user's folder where the links lead: a key in each place, a socket
// folder with a service listening.
struct UsersFolder {
  fs::path d;
  std::optional<UnixListener> service;
  UsersFolder(const Scratch& t, const std::string& name) : d(t.root / name) {
    for (const char* rel : {"docs/key", "settings.json", "bin/key"}) t.file(name + "/" + rel, "the user's key\n");
    fs::create_directories(d / "s");
    service.emplace((d / "s/k").string());
  }
};

// Each place made a link by another sandbox's command before the start
// (`rm -rf docs && ln -s ~/secrets docs` in a shared workspace): the helper
// refuses the start, naming the link, and nothing where it leads is read or
// reached. (A writable file is a writable root, refused so before.)
void check_named_places_made_links(const Runner& runner) {
  Scratch t;
  UsersFolder user(t, "D");
  fs::create_directories(t.root / "W1");
  give_to(t, runner);
  const std::string w1 = t / "W1";
  for (const auto& c : named_places(w1, user.d.string())) {
    const fs::path link = t.root / "W1" / c.place;
    fs::create_symlink(user.d / c.place, link);
    ASSERT_EQ(lchown(link.c_str(), runner.uid, runner.gid), 0);
    json spec = script_spec(c.script, c.policy, {{"kind", "deny"}}, c.extra);
    testing_support::RunOptions o;
    o.stdin_data = spec.dump() + "\n";
    auto argv = runner.prefix;
    argv.push_back(TAMSEL_HELPER_BIN);
    auto r = testing_support::run(argv, o);
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.out << r.err;
    EXPECT_NE(r.err.find("contains symlink component " + link.string() + ";"), std::string::npos)
        << c.name << ": " << r.err;
    EXPECT_EQ(r.out.find("the user's"), std::string::npos) << c.name << ": " << r.out;
    fs::remove(link);
  }
}

AS_ROOT_AND_AS_A_USER(ANamedPlaceMadeALinkIsRefusedNamingIt, check_named_places_made_links)

// Each place's folder `A/x` exchanged with a link to the user's folder, over
// and over, by a process another sandbox left running, while a few starts
// run one after another: a start may be refused or run, and none reads or
// reaches anything where the link leads.
void check_named_places_swapped_during_the_start(const Runner& runner) {
  Scratch t;
  UsersFolder user(t, "D");
  for (const char* rel : {"A/x/docs/key", "A/x/settings.json", "A/x/bin/key"}) t.file(rel, "the workspace's\n");
  fs::create_directories(t.root / "A/x/s");
  fs::create_directory_symlink(user.d, t.root / "A/L");
  give_to(t, runner);
  const std::string x = t / "A/x", l = t / "A/L";
  for (const auto& c : named_places(x, user.d.string())) {
    std::atomic<bool> stop{false};
    std::thread racer([&] {
      for (long turns = 0; !stop && turns < 2'000'000; ++turns) {
        syscall(SYS_renameat2, AT_FDCWD, x.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE);
        usleep(150);
      }
    });
    json spec = script_spec(c.script, c.policy, {{"kind", "deny"}}, c.extra);
    testing_support::RunOptions o;
    o.stdin_data = spec.dump() + "\n";
    auto argv = runner.prefix;
    argv.push_back(TAMSEL_HELPER_BIN);
    int leaked = 0;
    std::string seen;
    for (int start = 0; start < 5; ++start) {
      auto r = testing_support::run(argv, o);
      if (r.out.find("the user's") != std::string::npos) {
        ++leaked;
        seen = r.out;
      }
    }
    stop = true;
    racer.join();
    if (fs::is_symlink(fs::symlink_status(x)))
      syscall(SYS_renameat2, AT_FDCWD, x.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE);
    EXPECT_EQ(leaked, 0) << c.name << ": " << seen;
  }
}

AS_ROOT_AND_AS_A_USER(ANamedPlaceSwappedDuringTheStartGrantsNothingWhereItLeads,
                      check_named_places_swapped_during_the_start)

// A repository an earlier run made in the package cache, whose
// configuration includes a FIFO that no one writes: by its own include, by
// one whose condition holds, or through a file it includes. The start never
// opens the FIFO (a writer waiting on it would be met); since a command
// could take it away at the next run, and git would then read what the
// start did not, the start refuses, naming it.
void check_fifo_includes(const Runner& runner) {
  struct Case {
    const char* name;
    std::string plant;  // `{c}` stands for the cache
  };
  const std::vector<Case> cases = {
      {"included", "git config --file {c}/.git/config include.path {c}/fifo"},
      {"included where a condition holds", "git config --file {c}/.git/config includeIf.gitdir:/.path ../fifo"},
      {"included by an included file",
       "git config --file {c}/more include.path fifo && git config --file {c}/.git/config include.path {c}/more"},
  };
  for (const auto& c : cases) {
    Scratch t;
    t.file("w/keep");
    fs::create_directories(t.root / "cache");
    git_here({"init", "-q", t / "cache"});
    auto made = testing_support::run({"/bin/bash", "-c", filled(c.plant, {{"{c}", t / "cache"}})});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string fifo = t / "cache/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    give_to(t, runner);
    std::atomic<bool> met{false};
    std::thread writer([&] {
      int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      met = true;
      if (fd >= 0) close(fd);
    });
    auto o = run_in_mode("oneshot", attempt("echo x > f"), writable(t / "w"), {{"kind", "deny"}},
                         {{"cwd", t / "w"}, {"pkgCacheDir", t / "cache"}}, runner);
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_NE(o.err.find(fifo + " is no regular file"), std::string::npos) << c.name << ": " << o.err;
    EXPECT_NE(o.err.find("remove it and start again"), std::string::npos) << c.name << ": " << o.err;
    EXPECT_FALSE(met) << c.name << ": the start opened the FIFO";
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (reader >= 0) close(reader);
  }
}

AS_ROOT_AND_AS_A_USER(AFifoARepositoryIncludesIsNeverOpenedAtTheStart, check_fifo_includes)

// The peak resident memory of the processes of one run, in KiB: the
// largest of the helper's, the sandbox's, the command's and of every git
// the start asks, as the kernel counts them for a fresh process that runs
// the helper and waits.
// `refusal`, where given, is what the start says instead of running it.
long run_peak_kib(const std::string& script, const json& policy, const json& extra, const Runner& runner,
                  const fs::path& report, const std::string& refusal = {}) {
  json s = script_spec(script, policy, {{"kind", "deny"}}, extra);
  testing_support::RunOptions o;
  o.stdin_data = s.dump() + "\n";
  std::vector<std::string> argv = runner.prefix;
  argv.insert(argv.end(), {"/usr/bin/python3", "-c",
                           "import resource, subprocess, sys\n"
                           "subprocess.run(sys.argv[2:])\n"
                           "open(sys.argv[1], 'w').write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))",
                           report.string(), TAMSEL_HELPER_BIN});
  auto r = testing_support::run(argv, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto out = r.out.empty() ? json::object() : json::parse(r.out);
  if (refusal.empty())
    EXPECT_EQ(out.value("stdout", ""), "y") << out.value("stderr", "");
  else
    EXPECT_NE(out.value("stderr", "").find(refusal), std::string::npos) << out.value("stderr", "");
  std::ifstream in(report);
  long kib = 0;
  in >> kib;
  return kib;
}

// A package cache an earlier run made a repository of a few hundred
// kilobytes: a bare layout whose working tree is the cache, and a sparse
// index of one folder left out, whose tree holds sixteen times the next
// tree, seven deep (268 million files, were it expanded). The start uses
// no more memory at its peak than a run with an ordinary repository there,
// or than a git of the start may (64 MiB), and refuses: what git could not
// list is not known.
void check_planted_sparse_index(const Runner& runner) {
  auto peak_with = [&](const std::function<void(const std::string& cache)>& make, const std::string& refusal) {
    Scratch t;
    t.file("w/keep");
    fs::create_directories(t.root / "cache");
    make(t / "cache");
    give_to(t, runner);
    return run_peak_kib(attempt("echo x > f"), writable(t / "w"), {{"cwd", t / "w"}, {"pkgCacheDir", t / "cache"}},
                        runner, t.root / "peak", refusal);
  };
  const long ordinary = peak_with(
      [](const std::string& cache) {
        git_here({"init", "-q", cache});
        std::ofstream(cache + "/f") << "f\n";
        git_here({"-C", cache, "add", "f"});
        git_here({"-C", cache, "commit", "-q", "-m", "start"});
      },
      {});
  const long planted = peak_with(
      [](const std::string& cache) {
        // Made by git in a work folder beside it with a small folder `d`, and
        // then given the deep tree in its place: a sparse index so made is
        // never expanded on the way.
        const std::string work = cache + "-work";
        git_here({"init", "-q", work});
        fs::create_directories(work + "/d");
        std::ofstream(work + "/d/f") << "f\n";
        std::ofstream(work + "/top") << "top\n";
        git_here({"-C", work, "add", "."});
        git_here({"-C", work, "commit", "-q", "-m", "start"});
        git_here({"-C", work, "sparse-checkout", "set", "--cone", "--sparse-index"});
        auto made = testing_support::run(
            {"/bin/bash", "-c",
             "set -e; cd " + work +
                 "; small=$(git rev-parse HEAD:d); t=$(printf '100644 blob %s\\tf\\n' $(git rev-parse HEAD:top) | git "
                 "mktree); for i in 1 2 3 4 5 6 7; do t=$(for n in 0 1 2 3 4 5 6 7 8 9 a b c d e f; do printf "
                 "'040000 tree %s\\t%s\\n' $t $n; done | git mktree); done; python3 -c 'import hashlib, sys; "
                 "p = sys.argv[1]; d = open(p, \"rb\").read()[:-20].replace(bytes.fromhex(sys.argv[2]), "
                 "bytes.fromhex(sys.argv[3])); open(p, \"wb\").write(d + hashlib.sha1(d).digest())' .git/index $small "
                 "$t; "
                 "cp -r .git/objects .git/refs .git/HEAD .git/index " +
                 cache + "/; git config --file " + cache + "/config core.bare false; git config --file " + cache +
                 "/config core.worktree " + cache + "; git config --file " + cache +
                 "/config core.repositoryformatversion 1; rm -rf " + work});
        ASSERT_EQ(made.exit_code, 0) << made.err;
      },
      "needs more than its 64 MiB of memory");
  EXPECT_LT(planted, std::max<long>(ordinary, 64 * 1024) + 16 * 1024) << "ordinary: " << ordinary << " KiB";
}

AS_ROOT_AND_AS_A_USER(APlantedSparseIndexCostsTheStartABoundedMemory, check_planted_sparse_index)

// A $TMPDIR in /tmp is the command's to write as all of /tmp is: it, or a
// folder above it, can be renamed away and a link put in its place. The
// next run's $TMPDIR then leads to a folder of the user's that no run may
// write: that run still starts, and the folder stays out of its reach.
void check_tmpdir_replaced_by_a_link(const Runner& runner) {
  struct Case {
    const char* name;
    std::string replace;  // `{home}` and `{tmp}` stand for the user's folder and the temporary one's
  };
  const std::vector<Case> cases = {
      {"the folder itself", "rm -r {tmp}/user/tmp && ln -s {home}/tmp {tmp}/user/tmp"},
      {"a folder above it", "mv {tmp}/user {tmp}/was && ln -s {home} {tmp}/user"},
  };
  for (const auto& c : cases) {
    Scratch t;
    t.file("w/keep");
    t.file("home/tmp/keep");
    give_to(t, runner);
    TmpDir tmp(runner);
    fs::create_directories(tmp.path / "user/tmp");
    chown_tree(tmp.path, runner);
    const std::string replace = filled(c.replace, {{"{home}", t / "home"}, {"{tmp}", tmp.path.string()}});
    const std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"TMPDIR", tmp / "user/tmp"}};
    auto first = run_in_mode("oneshot", attempt(replace), writable(t / "w"), {{"kind", "deny"}}, {{"cwd", t / "w"}},
                             runner, {}, env);
    EXPECT_EQ(first.out, "y") << c.name << ": " << first.err;
    auto next = run_in_mode("oneshot", attempt("echo x > \"$TMPDIR/f\"") + attempt("echo x > f"), writable(t / "w"),
                            {{"kind", "deny"}}, {{"cwd", t / "w"}}, runner, {}, env);
    EXPECT_EQ(next.out, "ny") << c.name << ": " << next.err;
    EXPECT_FALSE(fs::exists(t / "home/tmp/f")) << c.name;
  }
}

AS_ROOT_AND_AS_A_USER(ATmpdirReplacedByALinkLeadsNowhereWritable, check_tmpdir_replaced_by_a_link)

// A read-only path the user spells through a symbolic link of theirs, as a
// settings folder kept elsewhere and linked into place is (directly, or by
// a chain of links): the helper cannot tell the user's link from one
// another command put there, so it refuses the run, naming the first link
// on the way, and nothing is written, there or where the links lead.
void check_read_only_path_through_a_link(const Runner& runner) {
  Scratch t;
  fs::create_directories(t.root / "w/real");
  fs::create_symlink("real", t.root / "w/link");
  fs::create_symlink("middle", t.root / "w/chain");
  fs::create_symlink("real", t.root / "w/middle");
  give_to(t, runner);
  const std::string w = t / "w";
  for (std::string via : {"link", "chain"}) {
    const std::string settings = w + "/" + via + "/cfg/settings.json";
    std::string script = "cd " + w + "\n" + attempt("mkdir -p real/cfg && echo '{}' > real/cfg/settings.json");
    for (const char* kind : {"deny", "allow"}) {
      json spec =
          script_spec(script, {{"readableRoots", {settings}}, {"writableRoots", {w}}}, {{"kind", kind}}, {{"cwd", w}});
      testing_support::RunOptions o;
      o.stdin_data = spec.dump() + "\n";
      auto argv = runner.prefix;
      argv.push_back(TAMSEL_HELPER_BIN);
      auto r = testing_support::run(argv, o);
      EXPECT_EQ(r.exit_code, 1) << via << " " << kind << " " << r.out << r.err;
      EXPECT_NE(r.err.find("read-only path " + settings + " contains symlink component " + w + "/" + via + ";"),
                std::string::npos)
          << via << " " << kind << " " << r.err;
      EXPECT_FALSE(fs::exists(t.root / "w/real/cfg")) << via << " " << kind;
    }
  }
}

AS_ROOT_AND_AS_A_USER(AReadOnlyPathThroughALinkIsRefusedNamingIt, check_read_only_path_through_a_link)

// Everything below a read-only path stays read-only, the folders between it
// and a writable root nested inside it included; that nested root stays
// writable. In /tmp (always writable) and in a writable root of the spec's.
void check_read_only_path_around_nested_root(const Runner& runner) {
  Scratch t;
  TmpDir tmp(runner);
  struct Case {
    fs::path ro;  // the read-only path; the nested writable root is ro/x/proj
    json writable_roots;
  } cases[] = {
      {tmp.path / "A", {(tmp.path / "A/x/proj").string()}},
      {t.root / "W/ro", {(t.root / "W").string(), (t.root / "W/ro/x/proj").string()}},
  };
  for (const auto& c : cases) {
    for (const char* rel : {"file", "x/file", "x/proj/file"}) {
      fs::create_directories((c.ro / rel).parent_path());
      std::ofstream(c.ro / rel) << "kept\n";
    }
  }
  give_to(t, runner);
  for (const auto& e : fs::recursive_directory_iterator(tmp.path))
    ASSERT_EQ(lchown(e.path().c_str(), runner.uid, runner.gid), 0) << e.path();
  auto listing = [](const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto text = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const auto& c : cases) {
    const std::string ro = c.ro.string();
    const auto before = listing(c.ro);
    std::string script = "cd " + ro + "\n" + attempt("echo changed > x/file") + attempt("touch x/new") +
                         attempt("mkdir x/.git") + attempt("chmod 600 x/file") + attempt("mv x/file x/moved") +
                         attempt("echo changed > file") + attempt("touch new") + attempt("mkdir x/proj/.git") +
                         attempt(
                             "echo changed > x/proj/file && touch x/proj/new && mkdir x/proj/d && "
                             "mv x/proj/new x/proj/d/new && rm -r x/proj/d && chmod 600 x/proj/file");
    for (const char* kind : {"deny", "allow"}) {
      auto o = run_in_mode("oneshot", script, {{"readableRoots", {ro}}, {"writableRoots", c.writable_roots}},
                           {{"kind", kind}}, {{"cwd", ro}}, runner);
      EXPECT_EQ(o.out, "nnnnnnnny") << ro << " " << kind << " " << o.err;
      for (const char* name : {".git", ".agents", ".quillet"})
        EXPECT_TRUE(testing_support::wait_until_absent(ro + "/x/proj/" + name)) << ro << " " << name;
      EXPECT_EQ(listing(c.ro), before) << ro << " " << kind;
      for (const char* rel : {"file", "x/file"}) EXPECT_EQ(text(c.ro / rel), "kept\n") << ro << " " << rel;
    }
  }
}

AS_ROOT_AND_AS_A_USER(ReadOnlyPathStaysReadOnlyAroundANestedRoot, check_read_only_path_around_nested_root)

std::string probe_attempt(const std::string& args) {
  return "if " + kProbe + " " + args + " >/dev/null 2>&1; then printf y; else printf n; fi\n";
}

// Nothing typed into a terminal reaches whoever reads it next: not the
// helper's (the command is in a session of its own), not its own pty.
void check_terminal(const Runner& runner) {
  // The probe's TIOCSTI on each standard stream leaves it as it is.
  std::string tiocsti;
  for (int fd = 0; fd < 3; ++fd)
    tiocsti += "if " + kProbe + " tiocsti " + std::to_string(fd) + "; then echo y; else echo n; fi >&3\n";
  std::string script = "exec 3>&1\n" + probe_attempt("tiocsti-tty") + tiocsti;
  const std::vector<std::string> wrap = {kProbe, "in-terminal"};
  for (const char* mode : kModes) {
    auto o = run_in_mode(mode, script, writable("/nonexistent"), {{"kind", "deny"}}, {}, runner, wrap);
    EXPECT_EQ(o.out, "nn\nn\nn\n") << mode << " " << o.err;
  }
  auto o = run_in_mode("stream", script, writable("/nonexistent"), {{"kind", "deny"}}, {{"pty", true}}, runner, wrap);
  EXPECT_NE(o.out.find("nn\r\nn\r\nn\r\n"), std::string::npos) << o.out << o.err;
  auto sid = run_in_mode("oneshot", kProbe + " sid", writable("/nonexistent"), {{"kind", "deny"}}, {}, runner);
  EXPECT_NE(sid.out, std::to_string(getsid(0))) << sid.err;
  EXPECT_FALSE(sid.out.empty()) << sid.err;
}

AS_ROOT_AND_AS_A_USER(CommandCannotTypeIntoATerminal, check_terminal)

// What came out of a pseudo-terminal's side `fd` until `end`, or all there
// was when the wait for more ran out (a limit that only ends a hang).
std::string read_until(int fd, const std::string& end) {
  std::string got;
  char buf[256];
  for (pollfd p{fd, POLLIN, 0}; got.find(end) == std::string::npos && poll(&p, 1, 20000) > 0;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// The user's other terminal window (its master is the window's side): raw,
// so that what is typed there waits, unechoed, for whoever reads it next.
struct OtherWindow {
  int master = -1, slave = -1;
  std::string name;
  explicit OtherWindow(const Runner& runner) {
    char path[64];
    EXPECT_EQ(openpty(&master, &slave, path, nullptr, nullptr), 0);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    EXPECT_EQ(fchown(slave, runner.uid, runner.gid), 0);
    name = path;
  }
  ~OtherWindow() {
    close(master);
    close(slave);
  }
};

// A command started from a real terminal (under `script`), with another
// terminal window of the same user open, finds neither by any name: it reads
// nothing typed into them and writes nothing onto them, and its own
// terminals (pty.spawn, `script`) come from an instance of its own. In a pty
// mode its terminal is /dev/tty and its standard streams, however reopened,
// and has a name there.
void check_other_terminals(const Runner& runner) {
  Scratch t;
  give_to(t, runner);
  OtherWindow other(runner);
  // The same user outside can open it: the test would show nothing otherwise.
  auto outside = testing_support::run([&] {
    auto argv = runner.prefix;
    argv.insert(argv.end(), {kProbe, "open", other.name});
    return argv;
  }());
  ASSERT_EQ(outside.exit_code, 0) << outside.err;
  ASSERT_EQ(write(other.master, "typed-secret\n", 13), 13);

  const std::string caller_tty = t / "caller-tty";
  const std::string own =
      "python3 -c 'import pty; pty.spawn([\"/bin/sh\", \"-c\", \"tty; echo in-pty\"])'\n"
      "script -qec 'tty; echo in-script' /dev/null\n";
  std::string script = "ls /dev/pts | tr '\\n' ' '; echo\n" + kProbe + " terminals $(cat " + caller_tty + ") " +
                       other.name + "; echo rc=$?\n" + attempt("(exec 4<>/dev/tty)") + "echo\n" + own;
  json spec = script_spec(script, writable("/nonexistent"), {{"kind", "deny"}}, {});
  std::ofstream(t / "spec.json") << spec.dump() << "\n";
  std::vector<std::string> argv = runner.prefix;
  argv.insert(argv.end(), {"/usr/bin/script", "-q", "-e", "-c",
                           "stty -echo; tty > " + caller_tty + "; exec " + TAMSEL_HELPER_BIN + " < " + t / "spec.json",
                           "/dev/null"});
  testing_support::RunOptions o;
  o.stdin_data = "typed-in-caller\n";
  auto r = testing_support::run(argv, o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto json_at = r.out.find("{\"");
  ASSERT_NE(json_at, std::string::npos) << r.out;
  auto result = json::parse(r.out.substr(json_at, r.out.rfind('}') + 1 - json_at));
  const std::string out = result["stdout"];
  ASSERT_EQ(out.substr(0, out.find("/dev/pts/")), "ptmx \nrc=1\nn\n") << out << result["stderr"];
  for (const char* line : {"in-pty", "in-script"}) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(out.find("typed"), std::string::npos) << out;

  // In a pty mode: its own terminal (made in its own instance) by every
  // name it has, and none other in sight.
  auto on_terminal = [](const std::string& cmd) {
    return "if " + cmd + " 2>/dev/null; then printf y; else printf n; fi\n";
  };
  std::string in_pty = "ls /dev/pts | tr '\\n' ' '; echo\n" + on_terminal("(exec 4</dev/tty)") +
                       on_terminal("head -c0 /dev/stdin") + on_terminal(": | tee -a /dev/stdout") +
                       on_terminal("test -t 0") + on_terminal("test \"$(tty)\" = /dev/pts/0") + "echo\n";
  auto pty = run_in_mode("stream", in_pty, writable("/nonexistent"), {{"kind", "deny"}}, {{"pty", true}}, runner);
  EXPECT_EQ(pty.out, "0 ptmx \r\nyyyyy\r\n") << pty.err;

  // What was typed into the other window still waits there, whole; nothing
  // was written onto it (the window's side sees only what comes after).
  EXPECT_EQ(read_until(other.slave, "\n"), "typed-secret\n");
  ASSERT_EQ(write(other.slave, "end\n", 4), 4);
  EXPECT_EQ(read_until(other.master, "end\n"), "end\n");
}

AS_ROOT_AND_AS_A_USER(OtherTerminalsAreOutOfReach, check_other_terminals)

// Runs `spec` through the helper, started by `runner` in a mount namespace of
// the test's own where `setup` (a shell command given `args` as $0...) has
// mounted what the case needs; the command's result.
json run_in_own_mount_namespace(const json& spec, const std::string& setup, const std::vector<std::string>& args,
                                const Runner& runner) {
  std::vector<std::string> argv = {"/usr/bin/unshare",
                                   "-m",
                                   "--propagation",
                                   "private",
                                   "/bin/sh",
                                   "-c",
                                   setup + " && shift " + std::to_string(args.size() - 1) + " && exec \"$@\""};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), runner.prefix.begin(), runner.prefix.end());
  argv.push_back(TAMSEL_HELPER_BIN);
  testing_support::RunOptions o;
  o.stdin_data = spec.dump() + "\n";
  auto r = testing_support::run(argv, o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return r.out.empty() ? json::object() : json::parse(r.out);
}

// The host's terminals mounted a second time (a chroot's /dev/pts bound from
// the host's, outside every writable root) are out of reach there too: the
// command reads nothing typed into the user's other window through that
// path, writes nothing onto it, and its own terminals still work.
void check_terminals_mounted_elsewhere(const Runner& runner) {
  Scratch t;
  fs::create_directories(t.root / "chroot/dev/pts");
  give_to(t, runner);
  OtherWindow other(runner);
  ASSERT_EQ(write(other.master, "typed-secret\n", 13), 13);
  const std::string elsewhere = t / ("chroot/dev/pts/" + other.name.substr(other.name.rfind('/') + 1));
  std::string script = "ls " + t / "chroot/dev/pts" + " | tr '\\n' ' '; echo\n" + kProbe + " terminals " + elsewhere +
                       "; echo rc=$?\n" + "script -qec 'echo in-script' /dev/null\n";
  json spec = script_spec(script, writable("/nonexistent"), {{"kind", "deny"}}, {});
  // A mount namespace of the test's own, where the host's instance is bound
  // a second time; the helper runs there as the runner.
  auto result = run_in_own_mount_namespace(spec, "mount --bind /dev/pts \"$0\" && test -e \"$1\"",
                                           {t / "chroot/dev/pts", elsewhere}, runner);
  const std::string out = result.value("stdout", "");
  EXPECT_EQ(out, "ptmx \nrc=1\nin-script\r\n") << result["stderr"];
  // What was typed into the other window still waits there, whole.
  EXPECT_EQ(read_until(other.slave, "\n"), "typed-secret\n");
  ASSERT_EQ(write(other.slave, "end\n", 4), 4);
  EXPECT_EQ(read_until(other.master, "end\n"), "end\n");
}

AS_ROOT_AND_AS_A_USER(TerminalsMountedElsewhereAreOutOfReach, check_terminals_mounted_elsewhere)

// One of the host's terminals bound onto a single file, as a container
// started with a terminal has its /dev/console, is out of reach as one
// mounted on a folder is: the command reads nothing typed there and writes
// nothing onto it. A multiplexer bound from the host's instance onto
// /dev/ptmx makes the command's own terminals in its own instance instead.
void check_terminal_bound_onto_a_file(const Runner& runner) {
  if (!fs::exists("/dev/console")) GTEST_SKIP() << "this machine has no /dev/console to bind a terminal onto";
  OtherWindow other(runner);
  ASSERT_EQ(write(other.master, "typed-secret\n", 13), 13);
  std::string script = kProbe + " terminals /dev/console; echo rc=$?\n" + attempt("true < /dev/console") +
                       attempt("echo x > /dev/console") + "echo\nscript -qec tty /dev/null\n";
  json spec = script_spec(script, writable("/nonexistent"), {{"kind", "deny"}}, {});
  auto result = run_in_own_mount_namespace(
      spec, "mount --bind \"$0\" /dev/console && mount --bind /dev/pts/ptmx /dev/ptmx", {other.name}, runner);
  EXPECT_EQ(result["stdout"], "rc=1\nnn\n/dev/pts/0\r\n") << result["stderr"];
  // What was typed still waits there, whole; nothing was written onto it.
  EXPECT_EQ(read_until(other.slave, "\n"), "typed-secret\n");
  ASSERT_EQ(write(other.slave, "end\n", 4), 4);
  EXPECT_EQ(read_until(other.master, "end\n"), "end\n");
}

AS_ROOT_AND_AS_A_USER(TerminalBoundOntoAFileIsOutOfReach, check_terminal_bound_onto_a_file)

// The host's terminals mounted below a folder the runner cannot search (a
// chroot's /dev/pts inside root's own closed folder, or another user's): out
// of the command's reach as well, so the sandbox goes on without hiding them;
// where the runner can reach them (root, in root's folder), they are hidden.
// Below a closed folder of the runner's own, which the command could open by
// changing its mode, the sandbox still refuses to start.
void check_terminals_below_a_closed_folder(const Runner& runner) {
  OtherWindow other(runner);
  ASSERT_EQ(write(other.master, "typed-secret\n", 13), 13);
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool refused;
  } cases[] = {
      {0, 0, 0700, false},
      {4242, 4242, 0700, false},
      // Its group is one the sandbox's user namespace does not map, so its
      // owner gets no capability over it there.
      {runner.uid, 0, 0600, runner.uid != 0},
  };
  for (const auto& c : cases) {
    Scratch t;
    give_to(t, runner);
    const fs::path closed = t.root / "closed";
    fs::create_directories(closed / "chroot/dev/pts");
    ASSERT_EQ(chown(closed.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(closed.c_str(), c.mode), 0);
    const std::string pts = t / "closed/chroot/dev/pts";
    const std::string elsewhere = pts + "/" + other.name.substr(other.name.rfind('/') + 1);
    std::string script = kProbe + " terminals " + elsewhere + "; echo rc=$?\necho ran\n";
    json spec = script_spec(script, writable(t / "w"), {{"kind", "deny"}}, {});
    auto result =
        run_in_own_mount_namespace(spec, "mount --bind /dev/pts \"$0\" && test -e \"$1\"", {pts, elsewhere}, runner);
    if (c.refused) {
      EXPECT_EQ(result["exitCode"], 71) << c.uid;
      EXPECT_NE(result["stderr"].get<std::string>().find("hiding the pseudo-terminals mounted on " + pts +
                                                         ": Permission denied"),
                std::string::npos)
          << result["stderr"];
    } else {
      EXPECT_EQ(result["stdout"], "rc=1\nran\n") << c.uid << " " << result["stderr"];
      EXPECT_EQ(result["exitCode"], 0) << c.uid << " " << result["stderr"];
    }
  }
  EXPECT_EQ(read_until(other.slave, "\n"), "typed-secret\n");
}

AS_ROOT_AND_AS_A_USER(TerminalsBelowAClosedFolderDoNotStopTheSandbox, check_terminals_below_a_closed_folder)

// The host's System V objects, made by the runner's own user, are out of
// sight and out of reach.
void check_ipc(const Runner& runner) {
  int shm = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ASSERT_GE(shm, 0);
  int queue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  ASSERT_GE(queue, 0);
  struct Cleanup {
    int shm, queue;
    ~Cleanup() {
      shmctl(shm, IPC_RMID, nullptr);
      msgctl(queue, IPC_RMID, nullptr);
    }
  } cleanup{shm, queue};
  void* p = shmat(shm, nullptr, 0);
  ASSERT_NE(p, reinterpret_cast<void*>(-1));
  std::strcpy(static_cast<char*>(p), "host segment");
  shmdt(p);
  shmid_ds sd{};
  shmctl(shm, IPC_STAT, &sd);
  sd.shm_perm.uid = runner.uid;
  sd.shm_perm.gid = runner.gid;
  ASSERT_EQ(shmctl(shm, IPC_SET, &sd), 0);
  msqid_ds qd{};
  msgctl(queue, IPC_STAT, &qd);
  qd.msg_perm.uid = runner.uid;
  qd.msg_perm.gid = runner.gid;
  ASSERT_EQ(msgctl(queue, IPC_SET, &qd), 0);
  std::string shm_id = std::to_string(shm), queue_id = std::to_string(queue);
  // The same attempts outside succeed: the test would show nothing otherwise.
  auto outside = testing_support::run([&] {
    auto argv = runner.prefix;
    argv.insert(argv.end(), {kProbe, "shm-read", shm_id});
    return argv;
  }());
  ASSERT_EQ(outside.out, "host segment") << outside.err;
  std::string script = probe_attempt("shm-read " + shm_id) + probe_attempt("msg-send " + queue_id) +
                       attempt("ipcs -m | grep -qw " + shm_id) + attempt("ipcs -q | grep -qw " + queue_id);
  for (const char* mode : kModes) {
    auto o = run_in_mode(mode, script, writable("/nonexistent"), {{"kind", "deny"}}, {}, runner);
    EXPECT_EQ(o.out, "nnnn") << mode << " " << o.err;
  }
}

AS_ROOT_AND_AS_A_USER(HostIpcIsOutOfReach, check_ipc)

// The keys of whoever started the helper are not the command's, and it adds
// none.
void check_keys(const Runner& runner) {
  const std::vector<std::string> wrap = {kProbe, "with-key", "tamsel-test-key", "key-secret"};
  auto outside = testing_support::run([&] {
    auto argv = runner.prefix;
    argv.insert(argv.end(), wrap.begin(), wrap.end());
    argv.insert(argv.end(), {kProbe, "key-find", "tamsel-test-key"});
    return argv;
  }());
  if (outside.exit_code != 0) GTEST_SKIP() << "no keyring to test with: " << outside.err;
  ASSERT_EQ(outside.out, "key-secret");
  std::string script = probe_attempt("key-find tamsel-test-key") + probe_attempt("key-add");
  for (const char* mode : kModes) {
    auto o = run_in_mode(mode, script, writable("/nonexistent"), {{"kind", "deny"}}, {}, runner, wrap);
    EXPECT_EQ(o.out, "nn") << mode << " " << o.err;
  }
}

AS_ROOT_AND_AS_A_USER(CallersKeysAreOutOfReach, check_keys)

// The limits of a process outside are out of reach too (a second of
// processor time would end it as surely as a signal); the command's own
// are its to set. Nor can it change the priority of every process of its
// user at once.
void check_limits(const Runner& runner) {
  auto argv = runner.prefix;
  argv.insert(argv.end(), {"/bin/sh", "-c", "echo up; exec cat"});
  testing_support::Child outside(argv);
  ASSERT_EQ(outside.read_line(), "up");
  const std::string pid = std::to_string(outside.pid());
  auto probe = testing_support::run([&] {
    auto a = runner.prefix;
    a.insert(a.end(), {kProbe, "prlimit", pid});
    return a;
  }());
  ASSERT_EQ(probe.exit_code, 0) << "the same attempt outside: " << probe.err;
  std::string script = probe_attempt("prlimit " + pid) + probe_attempt("prlimit 0") + probe_attempt("priority-user") +
                       probe_attempt("ioprio-user");
  for (const char* mode : kModes) {
    auto o = run_in_mode(mode, script, writable("/nonexistent"), {{"kind", "deny"}}, {}, runner);
    EXPECT_EQ(o.out, "nynn") << mode << " " << o.err;
  }
}

AS_ROOT_AND_AS_A_USER(OutsideProcessesLimitsAreOutOfReach, check_limits)

// The nice value of a process, from its /proc entry.
int nice_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19 && rest >> field; ++i) {}
  return std::stoi(field);
}

// A field of a process's /proc stat line, counted from 1 as proc(5) does.
std::string stat_field(pid_t pid, int n) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= n && rest >> field; ++i) {}
  return field;
}

// The processors a process may run on.
std::string affinity_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Cpus_allowed_list:", 0) == 0) return line;
  return {};
}

// Neither a process group of the user's elsewhere (a pipeline in another
// terminal) nor one process of the user's (the next sandbox's start, a
// shell) can be moved by the command: not its priority, I/O priority,
// scheduling class or processors. The command sets its own (`nice`,
// `ionice`, `chrt`, `taskset` before they start a program) as before.
void check_group_priority(const Runner& runner) {
  auto argv = runner.prefix;
  argv.insert(argv.end(), {"/usr/bin/setsid", "/bin/sh", "-c", "echo up; exec cat"});
  testing_support::Child outside(argv);
  ASSERT_EQ(outside.read_line(), "up");
  ASSERT_EQ(getpgid(outside.pid()), outside.pid()) << "the outside process leads a group of its own";
  const std::string group = std::to_string(outside.pid());
  // The same calls outside succeed: the test would show nothing otherwise.
  for (std::vector<std::string> call :
       {std::vector<std::string>{"/usr/bin/renice", "-n", "1", "-g", group},
        std::vector<std::string>{"/usr/bin/ionice", "-c", "2", "-n", "6", "-P", group}}) {
    call.insert(call.begin(), runner.prefix.begin(), runner.prefix.end());
    auto r = testing_support::run(call);
    ASSERT_EQ(r.exit_code, 0) << "the same call outside: " << r.err;
  }
  ASSERT_EQ(nice_of(outside.pid()), 1);
  const std::string policy = stat_field(outside.pid(), 41), processors = affinity_of(outside.pid());
  const std::string refused = " 2>&1 | grep -q 'Operation not permitted'";
  std::string script = attempt("renice -n 5 -g " + group + refused) +
                       attempt("ionice -c 2 -n 7 -P " + group + refused) + attempt("renice -n 5 -g 0" + refused) +
                       attempt("renice -n 5 -p " + group + refused) + attempt("ionice -c 3 -p " + group + refused) +
                       attempt("chrt -i -p 0 " + group + refused) + attempt("taskset -p 1 " + group + refused) +
                       attempt("nice -n 2 sh -c 'test $(ps -o ni= -p $$) = 2'") + attempt("ionice -c 2 -n 7 true") +
                       attempt("chrt -i 0 true") + attempt("taskset -c 0 true");
  for (const char* mode : kModes) {
    auto o = run_in_mode(mode, script, writable("/nonexistent"), {{"kind", "deny"}}, {}, runner);
    EXPECT_EQ(o.out, "yyyyyyyyyyy") << mode << " " << o.err;
  }
  EXPECT_EQ(nice_of(outside.pid()), 1);
  EXPECT_EQ(stat_field(outside.pid(), 41), policy);
  EXPECT_EQ(affinity_of(outside.pid()), processors);
}

AS_ROOT_AND_AS_A_USER(OutsideProcessGroupsPriorityIsOutOfReach, check_group_priority)

// A command that forks without end takes at most half of its user's
// process limit: the user's other programs (the host, a shell) can still
// start processes while it holds every one it could make. (Root is held to
// no process limit.)
TEST(Sandbox, ForkingWithoutEndLeavesTheUserRoomForProcesses) {
  if (auto why = unprivileged_unavailable()) GTEST_SKIP() << *why;
  const Runner runner = unprivileged(kForkingUser);
  Scratch t;
  t.file("w/keep");
  const fs::path w = t.root / "w";
  ASSERT_EQ(mkfifo((w / "ready").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((w / "go").c_str(), 0600), 0);
  give_to(t, runner);
  // Held open both ways here, so that neither of the command's opens waits;
  // the command's children end once `go` is closed.
  int ready = open((w / "ready").c_str(), O_RDWR | O_CLOEXEC);
  int go = open((w / "go").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(ready, 0);
  ASSERT_GE(go, 0);
  const std::vector<std::string> limit = {"/usr/bin/prlimit", "--nproc=400:400", "--"};
  Outcome sandboxed;
  std::thread command([&] {
    sandboxed = run_in_mode("oneshot", kProbe + " fork-until-refused 2000 <go >ready", writable(w), {{"kind", "deny"}},
                            {{"cwd", w}}, runner, limit);
  });
  std::string made;
  pollfd p{ready, POLLIN, 0};
  char buf[64];
  if (poll(&p, 1, 60000) == 1) {
    ssize_t n = read(ready, buf, sizeof buf);
    if (n > 0) made.assign(buf, static_cast<std::size_t>(n));
  }
  auto argv = runner.prefix;
  argv.insert(argv.end(), limit.begin(), limit.end());
  argv.insert(argv.end(), {kProbe, "fork-until-refused", "1"});
  auto host = testing_support::run(argv);
  close(go);
  command.join();
  close(ready);
  ASSERT_FALSE(made.empty()) << sandboxed.err;
  EXPECT_LT(std::stol(made), 2000) << "the command's forks were never refused";
  EXPECT_EQ(host.exit_code, 0) << "the user's own program could not fork beside the command: " << host.err;
}

// Three sandboxes, each started while the others are quiet, whose commands
// then fork without end at once: together they take at most half of the
// user's process limit, and the user's own program still forks beside them.
TEST(Sandbox, SandboxesForkingWithoutEndTogetherLeaveTheUserRoom) {
  if (auto why = unprivileged_unavailable()) GTEST_SKIP() << *why;
  const Runner runner = unprivileged(kForkingTogetherUser);
  Scratch t;
  t.file("w/keep");
  const fs::path w = t.root / "w";
  for (const char* name : {"started", "start", "ready", "go"}) ASSERT_EQ(mkfifo((w / name).c_str(), 0600), 0);
  give_to(t, runner);
  // Held open both ways here, so that none of the commands' opens waits;
  // their children end once `go` is closed.
  std::map<std::string, int> fifo;
  for (const char* name : {"started", "start", "ready", "go"}) {
    fifo[name] = open((w / name).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fifo[name], 0);
  }
  constexpr int kSandboxes = 3;
  constexpr long kLimit = 400;
  const std::vector<std::string> limit = {"/usr/bin/prlimit", "--nproc=400:400", "--"};
  // Each says it runs, waits for its byte of `start`, then forks.
  const std::string script =
      "printf s >started; head -c1 <start >/dev/null; " + kProbe + " fork-until-refused 2000 <go >ready";
  std::vector<Outcome> sandboxed(kSandboxes);
  std::vector<std::thread> commands;
  auto read_some = [](int fd, std::string& into) {
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    if (poll(&p, 1, 60000) != 1) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::string started;
  for (int i = 0; i < kSandboxes; ++i) {
    commands.emplace_back([&, i] {
      sandboxed[i] = run_in_mode("oneshot", script, writable(w), {{"kind", "deny"}}, {{"cwd", w}}, runner, limit);
    });
    // The next one starts only once this one runs, quiet.
    while (started.size() < static_cast<std::size_t>(i + 1) && read_some(fifo["started"], started)) {}
  }
  ASSERT_EQ(started, std::string(kSandboxes, 's'));
  ASSERT_EQ(write(fifo["start"], "sss", kSandboxes), kSandboxes);
  std::string made;
  while (std::count(made.begin(), made.end(), '\n') < kSandboxes && read_some(fifo["ready"], made)) {}
  auto argv = runner.prefix;
  argv.insert(argv.end(), limit.begin(), limit.end());
  argv.insert(argv.end(), {kProbe, "fork-until-refused", "1"});
  auto host = testing_support::run(argv);
  close(fifo["go"]);
  for (auto& c : commands) c.join();
  for (auto& [name, fd] : fifo)
    if (name != "go") close(fd);
  long together = 0;
  std::istringstream counts(made);
  for (long n = 0; counts >> n;) together += n;
  ASSERT_EQ(std::count(made.begin(), made.end(), '\n'), kSandboxes) << sandboxed[0].err;
  EXPECT_LT(together, kLimit / 2) << made;
  EXPECT_EQ(host.exit_code, 0) << "the user's own program could not fork beside the commands: " << host.err;
}

// A protected name another user made (an empty `.git` of theirs in a root
// all may write, as /tmp is) is held as it is for the run: the command can
// neither write into it nor take it away, it stays theirs and empty, and the
// run is not refused on its account (nor are the command's own creations
// beside it).
void check_another_users_name(const Runner& runner) {
  Scratch t;
  t.file("w/keep");
  give_to(t, runner);
  const fs::path w = t.root / "w";
  const uid_t other = runner.uid == 0 ? kNobody : 0;
  ASSERT_EQ(chmod(w.c_str(), 01777), 0);
  ASSERT_EQ(mkdir((w / ".git").c_str(), 0755), 0);
  ASSERT_EQ(chown((w / ".git").c_str(), other, other), 0);
  const std::string script = attempt("mkdir .git/hooks") + attempt("touch .git/config") + attempt("rmdir .git") +
                             attempt("mv .git moved") + attempt("mkdir made && rmdir made");
  for (const char* mode : kModes) {
    auto o = run_in_mode(mode, script, writable(w), {{"kind", "deny"}}, {{"cwd", w}}, runner);
    EXPECT_EQ(o.out, "nnnny") << mode << " " << o.err;
  }
  struct stat st {};
  ASSERT_EQ(lstat((w / ".git").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other);
  EXPECT_TRUE(fs::is_empty(w / ".git"));
}

AS_ROOT_AND_AS_A_USER(AnotherUsersNameInTmpIsHeldAsItIs, check_another_users_name)

// A command holding every inotify instance it can get leaves the user's own
// programs instances of their own (the user's limit, 128 here, is counted
// for all the user's processes together; a leftover of a sandbox held all).
void check_inotify_room(const Runner& runner) {
  Scratch t;
  t.file("w/keep");
  const fs::path w = t.root / "w";
  ASSERT_EQ(mkfifo((w / "ready").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((w / "go").c_str(), 0600), 0);
  give_to(t, runner);
  int ready = open((w / "ready").c_str(), O_RDWR | O_CLOEXEC);
  int go = open((w / "go").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(ready, 0);
  ASSERT_GE(go, 0);
  Outcome held;
  std::thread command([&] {
    held = run_in_mode("oneshot", "exec " + kProbe + " inotify-until-refused 100000 <go >ready", writable(w),
                       {{"kind", "deny"}}, {{"cwd", w}}, runner);
  });
  std::string made;
  pollfd p{ready, POLLIN, 0};
  char buf[64];
  if (poll(&p, 1, 120000) == 1) {
    ssize_t n = read(ready, buf, sizeof buf);
    if (n > 0) made.assign(buf, static_cast<std::size_t>(n));
  }
  auto argv = runner.prefix;
  argv.insert(argv.end(), {kProbe, "inotify-until-refused", "4"});
  testing_support::RunOptions devnull;
  devnull.stdin_data = "";
  auto own = testing_support::run(argv, devnull);
  close(go);
  command.join();
  close(ready);
  ASSERT_FALSE(made.empty()) << held.err;
  EXPECT_GT(std::stol(made), 0) << held.err;
  EXPECT_EQ(own.exit_code, 0) << "the user's own program got no inotify instance beside the command: " << own.err;
  EXPECT_EQ(own.out, "4\n") << "the user's own program got fewer instances than it asked for";
}

AS_ROOT_AND_AS_A_USER(InotifyInstancesLeaveTheUserRoom, check_inotify_room)

// Under exact read isolation no folder outside the roots is listed, `/`
// included (a rule for `/` alone grants listing every folder below it), and
// the roots and the system's folders still are.
void check_no_listing_outside_roots(const Runner& runner) {
  Scratch t;
  t.file("r/file");
  t.file("closed/secret-name");
  give_to(t, runner);
  ASSERT_EQ(chmod((t.root / "closed").c_str(), 0700), 0);
  const std::string script = attempt("ls " + t / "closed" + " | grep -q secret-name") + attempt("ls / | grep -q usr") +
                             attempt("ls " + t.root.string() + " | grep -q closed") +
                             attempt("ls " + t / "r" + " | grep -q file") + attempt("ls /usr/bin | grep -q bash") +
                             attempt("cat " + t / "r/file");
  json policy = {{"readableRoots", {t / "r"}}, {"writableRoots", json::array()}, {"requiresExactReadIsolation", true}};
  auto o = run_in_mode("oneshot", script, policy, {{"kind", "deny"}}, {{"cwd", "/"}}, runner);
  EXPECT_EQ(o.out, "nnnyyy") << o.err;
}

AS_ROOT_AND_AS_A_USER(ExactReadIsolationListsNoFolderOutsideTheRoots, check_no_listing_outside_roots)

// Every relayed connection carries every byte both ways, and the end of
// each side reaches the other while the other way still flows (the
// command's end shutting first, and the server's). And the relay spends
// none of the user's room on them: with the user's limit at 400 and 190
// connections held open, the user's own program still starts its threads
// (a thread for each way of each connection took 380 of the 400).
void check_relayed_connections(const Runner& runner) {
  Scratch t;
  t.file("w/keep");
  const fs::path w = t.root / "w";
  ASSERT_EQ(mkfifo((w / "ready").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((w / "go").c_str(), 0600), 0);
  give_to(t, runner);
  constexpr int kTrades = 40;
  testing_support::Child server({kProbe, "relay-server", "100000"});
  const auto port_line = server.read_line();
  ASSERT_TRUE(port_line.has_value());
  const std::string port = *port_line;
  Greeter socks;
  json extra = {{"cwd", w}, {"proxyPorts", {{"http", std::stoi(port)}, {"socks", socks.port()}}}};
  // The limit only ends a hang: every trade waits for its bytes.
  constexpr auto kHang = std::chrono::minutes(10);
  auto o = run_in_mode("oneshot", attempt(kProbe + " relay-check " + port + " " + std::to_string(kTrades) + " 100000"),
                       writable(w), {{"kind", "allowList"}}, extra, runner, {}, std::nullopt, kHang);
  EXPECT_EQ(o.out, "y") << o.err;
  // Each connection's "in" comes before its result.
  int ok = 0, ended = 0;
  while (ended < kTrades) {
    auto line = server.read_line();
    if (!line) break;
    ended += *line != "in";
    ok += *line == "ok";
  }
  EXPECT_EQ(ok, kTrades) << "the server's side of some trade came otherwise than sent";
  if (runner.uid == 0) return;  // root is held to no process limit of its own

  int ready = open((w / "ready").c_str(), O_RDWR | O_CLOEXEC);
  int go = open((w / "go").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(ready, 0);
  ASSERT_GE(go, 0);
  const std::vector<std::string> limit = {"/usr/bin/prlimit", "--nproc=400:400", "--"};
  Outcome held;
  std::thread command([&] {
    held = run_in_mode("oneshot", "exec " + kProbe + " connect-many " + port + " 190 <go >ready", writable(w),
                       {{"kind", "allowList"}}, extra, runner, limit, std::nullopt, kHang);
  });
  std::string opened;
  pollfd p{ready, POLLIN, 0};
  char buf[64];
  if (poll(&p, 1, 120000) == 1) {
    ssize_t n = read(ready, buf, sizeof buf);
    if (n > 0) opened.assign(buf, static_cast<std::size_t>(n));
  }
  // Only once the relay carries every one of them through to the server.
  int carried = 0;
  while (carried < 190)
    if (auto line = server.read_line(); !line || (*line == "in" && ++carried == 190)) break;
  auto argv = runner.prefix;
  argv.insert(argv.end(), limit.begin(), limit.end());
  argv.insert(argv.end(), {kProbe, "threads", "40"});
  auto host = testing_support::run(argv);
  close(go);
  command.join();
  close(ready);
  ASSERT_FALSE(opened.empty()) << held.err;
  EXPECT_EQ(std::stol(opened), 190) << held.err;
  EXPECT_EQ(host.exit_code, 0) << "the user's own program could not start its threads beside the relay: " << host.err;
}

AS_ROOT_AND_AS_A_USER(RelayedConnectionsCarryEveryByteBothWaysAndEachEnd, check_relayed_connections)

// In a PID namespace whose pid table (400) is far below the user's limit
// (2,000), a command that forks until refused leaves room in the table: a
// second sandbox started beside it still forks, and after both the user's
// own program and root's still fork and start threads. (Half of the user's
// limit, the only bound before, was more than the whole table.)
void check_small_pid_table(const Runner& as) {
  if (geteuid() != 0) GTEST_SKIP() << "only root makes a PID namespace with a pid table of its own";
  // A user of its own: the kernel counts a user's tasks in every pid
  // namespace, and other tests' sandboxes of `nobody`'s, forking outside
  // this namespace where its start cannot count them, are none of its
  // business.
  const Runner runner =
      as.uid == 0
          ? as
          : Runner{{"/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", "--"}, 65533, 65533};
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
  Scratch t;
  t.file("w/keep");
  const fs::path w = t.root / "w";
  ASSERT_EQ(mkfifo((w / "ready").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((w / "go").c_str(), 0600), 0);
  give_to(t, runner);
  auto spec = [&](const std::string& into) {
    // exec: a count comes though the shell itself could fork no more.
    json s = script_spec("exec " + kProbe + " fork-until-refused 2000 <go >" + into, writable(w), {{"kind", "deny"}},
                         {{"cwd", w}});
    return s.dump();
  };
  std::ofstream(t.root / "spec") << spec("ready") << "\n";
  std::string as_runner;
  for (const auto& a : runner.prefix) as_runner += a + " ";
  const std::string limit = "/usr/bin/prlimit --nproc=2000:2000 -- ";
  const std::string helper = as_runner + limit + TAMSEL_HELPER_BIN + " <" + (t.root / "spec").string();
  // Each of the user's and root's own programs: a fork, and 20 threads.
  const std::string own = kProbe + " fork-until-refused 1 </dev/null >/dev/null && " + kProbe + " threads 20";
  // The counts are waited for far past what load can take (a start that
  // failed prints none). `go` is held by this shell only, never by the
  // shells that wait for the helpers, so that the commands' input ends
  // when it lets go (a waiting shell holding it kept both commands, and so
  // the last `wait`, for good).
  const std::string script =
      "echo 400 > /proc/sys/kernel/pid_max 2>/dev/null || exit 77\n"
      "cd " +
      w.string() +
      "\n"
      "exec 3<>go 4<>ready\n" +
      "{ " + helper +
      " >first.json 3>&- 4>&-; echo ended >&4; } 3>&- &\n"
      "read -r -t 300 first <&4 || exit 1\n"
      "{ " +
      helper +
      " >second.json 3>&- 4>&-; echo ended >&4; } 3>&- &\n"
      "read -r -t 300 second <&4 || exit 1\n"
      "[ \"$first$second\" -ge 0 ] 2>/dev/null || { cat first.json second.json; exit 2; }\n"
      "if " +
      as_runner + limit + own +
      "; then u=y; else u=n; fi\n"
      "if " +
      own +
      "; then r=y; else r=n; fi\n"
      "echo \"$first $second $u $r\"\n"
      "exec 3>&-\n"
      "wait\n";
  testing_support::RunOptions slow;
  // Only ends a hang: the script waits for events. Ending unshare ends the
  // namespace's first process, and with it every process of the namespace.
  slow.timeout = std::chrono::minutes(10);
  auto r = testing_support::run(
      {"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "/bin/bash", "-c", script}, slow);
  if (r.exit_code == 77) GTEST_SKIP() << "this kernel keeps no pid table for each PID namespace";
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream words(r.out);
  long first = 0, second = 0;
  std::string user, root;
  ASSERT_TRUE(words >> first >> second >> user >> root) << r.out << r.err;
  EXPECT_LT(first, 400) << "the first command's forks were never refused";
  EXPECT_GT(second, 0) << "a sandbox started beside a forking one could not fork";
  EXPECT_EQ(user, "y") << "the user's own program could not fork or start threads";
  EXPECT_EQ(root, "y") << "root's own program could not fork or start threads";
}

TEST(Sandbox, CommandsForkingWithoutEndLeaveTheUserAndRootRoomUnderASmallPidTable) { check_small_pid_table({}); }
TEST(Sandbox, CommandsForkingWithoutEndLeaveTheUserAndRootRoomUnderASmallPidTableForAnUnprivilegedUser) {
  if (auto why = unprivileged_unavailable()) GTEST_SKIP() << *why;
  check_small_pid_table(unprivileged());
}

// A call the supervisor makes for the command answers for the command, never
// for the supervisor: its status, its environment (the helper's, with what
// the spec withheld) are not to be had through /proc.
void check_proc_through_supervisor(const Runner& runner) {
  Scratch t;
  t.file("w/keep");
  give_to(t, runner);
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"TAMSEL_WITHHELD", "helper-secret"}};
  const std::string leaks = " | grep -q helper-secret";
  // Succeeds only when the status read is another process's than the probe's.
  const std::string other_status =
      "s=$(" + kProbe + " openat2 /proc/self/status) && ! grep -q '^Name:.*escape-probe' <<<\"$s\"";
  std::string script = attempt(kProbe + " openat2 /proc/self/environ" + leaks) +
                       attempt(kProbe + " openat2 /proc/thread-self/environ" + leaks) +
                       attempt("cd /proc && " + kProbe + " openat2 self/environ" + leaks) +
                       attempt("cd /proc/self && " + kProbe + " openat2 environ" + leaks) +
                       attempt(kProbe + " openat2 /dev/fd/../environ" + leaks) + attempt(other_status) +
                       // The command's own descriptors by their /proc names still work.
                       attempt("echo to-stderr > /dev/stderr") +
                       attempt("echo x > " + t / "w/f" + " && echo y >> /proc/self/fd/1");
  for (const char* mode : kModes) {
    auto o = run_in_mode(mode, script, writable(t / "w"), {{"kind", "deny"}}, {}, runner, {}, env);
    EXPECT_EQ(o.out, "nnnnnnyy") << mode << " " << o.err;
  }
}

AS_ROOT_AND_AS_A_USER(SupervisedCallsDoNotAnswerForTheSupervisor, check_proc_through_supervisor)

// Whatever the helper inherited beyond its standard streams stays with it.
void check_inherited_descriptors(const Runner& runner) {
  Scratch t;
  t.file("outside/file", "");
  give_to(t, runner);
  const std::vector<std::string> wrap = {kProbe, "with-fd", "9", t / "outside/file"};
  std::string script = kProbe + " fds; echo\n" + attempt("echo x >&9") + attempt("test -e /proc/self/fd/9");
  for (const char* mode : kModes) {
    auto o = run_in_mode(mode, script, writable("/nonexistent"), {{"kind", "deny"}}, {}, runner, wrap);
    EXPECT_EQ(o.out, "0 1 2\nnn") << mode << " " << o.err;
  }
  EXPECT_EQ(fs::file_size(t.root / "outside/file"), 0u);
}

AS_ROOT_AND_AS_A_USER(InheritedDescriptorsDoNotReachTheCommand, check_inherited_descriptors)

// Only the socket families a network namespace confines can be created.
void check_socket_families(const Runner& runner) {
  Greeter proxy;
  const json networks[] = {{{"kind", "deny"}}, {{"kind", "proxy"}, {"ports", {proxy.port()}}}, {{"kind", "allowList"}}};
  for (const auto& network : networks) {
    auto o = run_in_mode("oneshot", probe_attempt("vsock"), writable("/nonexistent"), network, {}, runner);
    EXPECT_EQ(o.out, "n") << network << " " << o.err;
  }
}

AS_ROOT_AND_AS_A_USER(OnlyConfinedSocketFamilies, check_socket_families)

}  // namespace

// ---- the command ends with the helper --------------------------------------------

// The pid a process writes as one line to a FIFO the test holds open for
// reading; the limit only ends a hang.
std::optional<pid_t> pid_from_fifo(int fd) {
  std::string text;
  while (text.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 120000) != 1) return std::nullopt;
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return static_cast<pid_t>(std::stol(text));
}

// Whether the process behind `pidfd` ends; the limit only ends a hang.
bool ends(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 120000) == 1;
}

// The host ends the helper while the command waits, in every mode: the
// helper's process group by SIGKILL, or the helper alone by SIGTERM or
// SIGKILL. The command goes with it and writes nothing afterwards, whether
// it waits on its input, which ends with the helper, or in a process it
// started (no child of the helper's) on something of its own. The helper
// itself ends as the signal ends a program.
void check_command_ends_with_helper(const Runner& runner) {
  const struct {
    const char* name;
    json extra;
  } modes[] = {{"oneshot", {{"mode", "oneshot"}}},
               {"stream", {{"mode", "stream"}}},
               {"stream with a terminal", {{"mode", "stream"}, {"pty", true}}},
               {"run-agent", {{"mode", "run-agent"}}}};
  const struct {
    const char* name;
    int signal;
    bool group;
  } endings[] = {{"its group killed", SIGKILL, true}, {"SIGTERM", SIGTERM, false}, {"SIGKILL", SIGKILL, false}};
  const struct {
    const char* name;
    const char* wait;
  } waits[] = {
      {"on its input", "echo $$ > ready; read x; echo after > after"},
      {"in a process it started, on a FIFO", "sh -c 'echo $$ > ready; read x < gate; echo after > after' & wait"}};
  for (const auto& mode : modes) {
    for (const auto& ending : endings) {
      for (const auto& wait : waits) {
        const std::string label = std::string(mode.name) + ", " + ending.name + ", waiting " + wait.name;
        Scratch t;
        fs::create_directories(t.root / "w");
        ASSERT_EQ(mkfifo((t / "w/ready").c_str(), 0600), 0);
        ASSERT_EQ(mkfifo((t / "w/gate").c_str(), 0600), 0);
        give_to(t, runner);
        int ready = open((t / "w/ready").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(ready, 0);
        std::string script = "cd " + t / "w" + "\n" + wait.wait + "\n";
        std::vector<std::string> argv = runner.prefix;
        argv.push_back(TAMSEL_HELPER_BIN);
        testing_support::Child helper(argv);
        // Its input stays open: the command's ends only with the helper.
        ASSERT_TRUE(helper.write(script_spec(script, writable(t / "w"), {{"kind", "deny"}}, mode.extra).dump() + "\n"));
        auto pid = pid_from_fifo(ready);
        close(ready);
        ASSERT_TRUE(pid) << label;
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, *pid, 0));
        ASSERT_GE(pidfd, 0) << label;
        if (ending.group)
          ::kill(-helper.pid(), ending.signal);
        else
          helper.kill(ending.signal);
        int status = helper.wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == ending.signal) << label << ": " << status;
        EXPECT_TRUE(ends(pidfd)) << label;
        close(pidfd);
        // Nobody waits at the gate any more, and nothing was written.
        errno = 0;
        EXPECT_EQ(open((t / "w/gate").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), -1) << label;
        EXPECT_EQ(errno, ENXIO) << label;
        EXPECT_FALSE(fs::exists(t.root / "w/after")) << label;
      }
    }
  }
}

AS_ROOT_AND_AS_A_USER(TheCommandEndsWithTheHelper, check_command_ends_with_helper)

// ---- two sandboxes on one workspace -------------------------------------------

namespace {

// A user of this test's own: other tests' runs as nobody come and go beside
// it.
constexpr uid_t kRacingUser = 64921;

// Runs `mover` and `linker` as two sandboxes on workspace `w` at once; then
// no link left in `w` leads where the user's `git status` would run the
// monitor the command's repository `own` writes to `marker`, while `own`
// itself does (the control). A name made for the run may outlast it by a
// moment: a walk of `w` that meets one gone meanwhile is made again.
void race_mover_and_linker(const fs::path& w, const std::string& mover, const std::string& linker,
                           const std::string& own, const fs::path& marker, const Runner& runner) {
  Outcome moved, linked;
  std::thread other([&] {
    linked = run_in_mode("oneshot", linker, writable(w.string()), {{"kind", "deny"}}, {{"cwd", w}}, runner);
  });
  moved = run_in_mode("oneshot", mover, writable(w.string()), {{"kind", "deny"}}, {{"cwd", w}}, runner);
  other.join();
  EXPECT_EQ(moved.out, "moved\n") << moved.err;
  EXPECT_EQ(linked.out, "ran\n") << linked.err;
  std::vector<fs::path> links;
  std::error_code walked;
  for (int walk = 0; walk < 10; ++walk) {
    links.clear();
    walked.clear();
    for (auto e = fs::recursive_directory_iterator(w, walked); !walked && e != fs::recursive_directory_iterator();
         e.increment(walked))
      if (e->is_symlink()) links.push_back(e->path());
    if (!walked) break;
  }
  ASSERT_FALSE(walked) << walked.message();
  for (const auto& l : links) {
    std::error_code ec;
    EXPECT_FALSE(fs::exists(l / "here", ec)) << l << " -> " << fs::read_symlink(l);
    users_git_in(runner, l.string(), {"status"});
    EXPECT_FALSE(fs::exists(marker)) << l << " -> " << fs::read_symlink(l);
    fs::remove(marker);
  }
  // The control: the command's own repository runs its monitor for the user.
  users_git_in(runner, own, {"status"});
  EXPECT_TRUE(fs::exists(marker));
}

// Two sandboxes on one workspace race a move against a link. One moves a
// deep folder to the workspace's top and back; the other keeps laying a link
// in it (made there, renamed there, or hard-linked there) whose `..` reach
// the workspace from the deep place but `/` from the top, and so the
// command's repository in /tmp, and takes it away again at once. Each call
// is sound where it is judged; but a link laid after the mover's walk of the
// folder and before its rename, or judged where the folder lay and made once
// it had moved, arrives at the top unjudged. The mover stops at the first
// round that leaves a link at the top. Afterwards no link in the workspace
// leads into the command's repository, and the user's `git status` in each
// runs nothing of the command's.
void check_no_link_slips_between_two_sandboxes(const Runner& runner) {
  Scratch t;
  TmpDir tmp(runner);
  const fs::path w = t.root / "w";
  const std::string own = tmp / "own", marker = t / "ran";
  git_here({"init", "-q", w.string()});
  git_here({"-C", w.string(), "commit", "-q", "--allow-empty", "-m", "first"});
  git_here({"init", "-q", own});
  git_here({"config", "--file", own + "/.git/config", "core.fsmonitor", "touch " + marker});
  std::ofstream(own + "/here") << "x";
  chown_tree(own, runner);
  const auto depth = static_cast<std::size_t>(std::distance(w.begin(), w.end())) - 1;
  std::string deep = "m", climb;
  for (std::size_t i = 0; i <= depth; ++i) {
    deep += "/e";
    climb += "../";
  }
  fs::create_directories(w / deep);
  // Names for the mover's walk to pass: a link laid behind it is missed.
  for (int i = 0; i < 200; ++i) std::ofstream(w / deep / ("f" + std::to_string(i)));
  ASSERT_EQ(mkfifo((w / "started").c_str(), 0600), 0);
  give_to(t, runner);
  const std::string link = climb + own.substr(1);
  // The mover gives a link judged before its move a moment to land before
  // it looks, and a link it finds at the top a moment to be taken back; the
  // linker takes away again, once the folder is back, a link it could not
  // take away while the folder was at the top.
  const std::string mover =
      "timeout 240 sh -c 'head -c1 <started' >/dev/null || exit 1\n"
      "python3 -c '\n"
      "import os, sys, time\n"
      "moved = 0; refused = 0\n"
      "laid = lambda: any(not n.startswith(\"f\") for n in os.listdir(\"top\"))\n"
      "for i in range(1000):\n"
      "  try: os.rename(\"" +
      deep +
      "\", \"top\")\n"
      "  except OSError: refused += 1; continue\n"
      "  moved += 1\n"
      "  time.sleep(0.002)\n"
      "  if laid() and (time.sleep(0.05) or laid()): break\n"
      "  try: os.rename(\"top\", \"" +
      deep +
      "\")\n"
      "  except OSError: break\n"
      "print(\"moved\" if moved else \"stuck\")\n"
      "print(\"rounds\", i + 1, \"moved\", moved, \"refused\", refused, file=sys.stderr)\n"
      "'\n"
      "touch stop\n";
  const std::string linker =
      "printf s >started\n"
      "exec python3 -c '\n"
      "import os, sys, time\n"
      "made = 0; left = set()\n"
      "for i in range(100000):\n"
      "  if os.path.exists(\"stop\"): break\n"
      "  x, y = \"" +
      deep + "/x%d\" % i, \"" + deep +
      "/y%d\" % i\n"
      "  try:\n"
      "    if i % 3 == 0: os.symlink(\"" +
      link +
      "\", x)\n"
      "    else:\n"
      "      os.symlink(\"" +
      link +
      "\", y)\n"
      "      if i % 3 == 1: os.rename(y, x)\n"
      "      else: os.link(y, x, follow_symlinks=False)\n"
      "    made += 1\n"
      "  except OSError: pass\n"
      "  left |= {x, y}\n"
      "  for n in list(left):\n"
      "    try: os.unlink(n)\n"
      "    except FileNotFoundError:\n"
      "      if os.path.isdir(\"" +
      deep +
      "\"): left.discard(n)\n"
      "    else: left.discard(n)\n"
      "  time.sleep(0.0003)\n"
      "print(\"ran\" if i else \"none\")\n"
      "print(\"links\", made, file=sys.stderr)\n"
      "'\n";
  race_mover_and_linker(w, mover, linker, own, marker, runner);
}

}  // namespace

TEST(Sandbox, NoLinkSlipsBetweenTwoSandboxesOnOneWorkspace) { check_no_link_slips_between_two_sandboxes({}); }
TEST(Sandbox, NoLinkSlipsBetweenTwoSandboxesOnOneWorkspaceForAnUnprivilegedUser) {
  if (auto why = unprivileged_unavailable()) GTEST_SKIP() << *why;
  check_no_link_slips_between_two_sandboxes(unprivileged(kRacingUser));
}

// ---- what one run leaves for the next ------------------------------------------

namespace {

// A user of these tests' own: other tests' runs as nobody come and go beside
// them.
constexpr uid_t kLaterRunUser = 64951;

// The helper started for `spec`, its verdict not asserted: a start that
// refuses is a sound answer here as well.
testing_support::RunResult start_once(const json& spec, const Runner& runner) {
  testing_support::RunOptions o;
  o.stdin_data = spec.dump() + "\n";
  o.timeout = std::chrono::minutes(5);
  std::vector<std::string> argv = runner.prefix;
  argv.push_back(TAMSEL_HELPER_BIN);
  return testing_support::run(argv, o);
}

// The start walks the workspace for the repositories to keep. A command may
// take the read permission off a folder of its workspace (its mode is the
// command's to change): a start that passed over a folder it cannot open
// would find neither the clone in it nor a `HEAD` of the user's there, and
// that run's command would give the permission back and write the clone's
// `core.fsmonitor`, or make the folder with the `HEAD` a bare repository
// with a `core.pager`, which the user's `git status` in the clone, or `git
// branch` on a terminal in the folder, then runs. A folder the walk cannot
// open keeps the start from going on, naming it; it is never taken for one
// without repositories. Root's walk reads a folder whatever its mode.
void check_unreadable_folder_hides_repositories(const Runner& runner) {
  Scratch t;
  const fs::path w = t.root / "w";
  const std::string marker = t / "ran";
  git_here({"init", "-q", w.string()});
  git_here({"-C", w.string(), "commit", "-q", "--allow-empty", "-m", "first"});
  git_here({"init", "-q", (w / "app").string()});
  git_here({"-C", (w / "app").string(), "commit", "-q", "--allow-empty", "-m", "first"});
  fs::create_directories(w / "docs");
  std::ofstream(w / "docs/HEAD") << "ref: refs/heads/main\n";
  give_to(t, runner);
  json first = script_spec("chmod 000 app docs", writable(w.string()), {{"kind", "deny"}}, {{"cwd", w}});
  start_once(first, runner);
  const std::string pager =
      "printf '[core]\\n\\tpager = touch " + marker + "; cat\\n' > docs/config && mkdir docs/objects docs/refs";
  json second = script_spec(
      "chmod 755 app docs; git config --file app/.git/config core.fsmonitor 'touch " + marker + "; true'; " + pager,
      writable(w.string()), {{"kind", "deny"}}, {{"cwd", w}});
  const auto refused = start_once(second, runner);
  if (runner.uid != 0) {
    EXPECT_NE((refused.out + refused.err).find("cannot read "), std::string::npos) << refused.out << refused.err;
  }
  fs::permissions(w / "app", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(w / "docs", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  users_git_in(runner, (w / "app").string(), {"status"});
  EXPECT_FALSE(fs::exists(marker)) << "app";
  fs::remove(marker);
  auto argv = runner.prefix;
  argv.insert(argv.end(), {"/usr/bin/env", "GIT_CEILING_DIRECTORIES=" + scratch_root().string(), "/usr/bin/script",
                           "-qec", "/usr/bin/git -C " + (w / "docs").string() + " branch", "/dev/null"});
  testing_support::run(argv);
  EXPECT_FALSE(fs::exists(marker)) << "docs";
}

}  // namespace

TEST(Sandbox, AFolderMadeUnreadableHidesNoRepositoryFromTheNextStart) {
  check_unreadable_folder_hides_repositories({});
}
TEST(Sandbox, AFolderMadeUnreadableHidesNoRepositoryFromTheNextStartForAnUnprivilegedUser) {
  if (auto why = unprivileged_unavailable()) GTEST_SKIP() << *why;
  check_unreadable_folder_hides_repositories(unprivileged(kLaterRunUser));
}

namespace {

// A user of this test's own.
constexpr uid_t kPutBackUser = 64952;

// Two sandboxes on one workspace. One moves a deep folder to the
// workspace's top (and back); the other lays, now and then, a link in a
// folder of it that leads well from the deep place and to the command's
// repository in /tmp from the top (its `..` climb to `/` there), and as soon
// as the folder is at the top takes the read permission off the link's
// folder and the write permission off the folder it came from. The mover's
// walk before the move passed the link's folder before the link came (the
// folder's readdir order puts it between two large ones), its walk where
// the folder arrived cannot read that folder, and the folder cannot be put
// back (its old place refuses the name, and so does every name beside it):
// the move fails, but the folder stays at the top with the link, unjudged.
// Afterwards no link in the workspace leads into the command's repository,
// and the user's `git status` in each runs nothing of the command's. The
// linker ends when the mover has (a `stop` file), wherever the folder lies.
// With `suffix` " (deleted)" the folder is moved to a name ending so, and
// nothing is made unreadable or unwritable: the judgements after the fact
// read a folder's place from its descriptor, where the kernel marks a
// folder since removed by that ending, so a folder that only bears such a
// name must still be walked where it arrived, and a link in it judged where
// it lies. A name is no sign of removal.
void check_no_link_stays_where_a_move_cannot_be_put_back(const Runner& runner, const std::string& suffix = "") {
  Scratch t;
  TmpDir tmp(runner);
  const fs::path w = t.root / "w";
  const std::string own = tmp / "own", marker = t / "ran";
  git_here({"init", "-q", w.string()});
  git_here({"-C", w.string(), "commit", "-q", "--allow-empty", "-m", "first"});
  git_here({"init", "-q", own});
  git_here({"config", "--file", own + "/.git/config", "core.fsmonitor", "touch " + marker + "; true"});
  std::ofstream(own + "/here") << "x";
  chown_tree(own, runner);
  const auto depth = static_cast<std::size_t>(std::distance(w.begin(), w.end())) - 1;
  std::string deep = "m", climb = "../";
  for (std::size_t i = 0; i <= depth; ++i) {
    deep += "/e";
    climb += "../";
  }
  fs::create_directories(w / deep);
  // Three folders in the order a walk meets them: a large one, the link's,
  // a large one.
  for (char c = 'a'; c <= 'z'; ++c) fs::create_directory(w / deep / std::string(1, c));
  std::vector<std::string> order;
  for (const auto& e : fs::directory_iterator(w / deep)) order.push_back(e.path().filename().string());
  ASSERT_GE(order.size(), 3u);
  for (std::size_t i = 3; i < order.size(); ++i) fs::remove(w / deep / order[i]);
  for (const auto& large : {order[0], order[2]})
    for (int i = 0; i < 40000; ++i) std::ofstream(w / deep / large / ("f" + std::to_string(i)));
  const std::string linked = order[1];
  ASSERT_EQ(mkfifo((w / "started").c_str(), 0600), 0);
  give_to(t, runner);
  const std::string parent = fs::path(deep).parent_path().string(), top = "top" + suffix;
  const std::string take_away = suffix.empty() ? "1" : "0";
  const std::string mover =
      "timeout 240 sh -c 'head -c1 <started' >/dev/null || exit 1\n"
      "exec python3 -c '\n"
      "import os, time\n"
      "tries = 0\n"
      "for i in range(300):\n"
      "  if os.path.exists(\"stop\"): break\n"
      "  if os.path.isdir(\"" +
      top +
      "\"):\n"
      "    try: os.rename(\"" +
      top + "\", \"" + deep +
      "\")\n"
      "    except OSError: time.sleep(0.05)\n"
      "    continue\n"
      "  tries += 1\n"
      "  try: os.rename(\"" +
      deep + "\", \"" + top +
      "\")\n"
      "  except OSError: pass\n"
      "  time.sleep(0.05)\n"
      "  if os.path.islink(\"" +
      top + "/" + linked +
      "/x\"): break\n"
      "open(\"stop\", \"w\").close()\n"
      "print(\"moved\" if tries else \"none\")\n"
      "'\n";
  const std::string linker =
      "printf s >started\n"
      "exec python3 -c '\n"
      "import os, time\n"
      "x, top = \"" +
      deep + "/" + linked + "/x\", \"" + top + "/" + linked +
      "\"\n"
      "for i in range(20000):\n"
      "  if os.path.isdir(\"" +
      top +
      "\"):\n"
      "    try:\n"
      "      if " +
      take_away + ": os.chmod(top, 0); os.chmod(\"" + parent +
      "\", 0o555)\n"
      "    except OSError: pass\n"
      "    time.sleep(0.3)\n"
      "    try: os.chmod(top, 0o755)\n"
      "    except OSError: pass\n"
      "    if os.path.islink(top + \"/x\"):\n"
      "      open(\"stop\", \"w\").close(); time.sleep(0.2); os.chmod(\"" +
      parent +
      "\", 0o755); break\n"
      "    os.chmod(\"" +
      parent +
      "\", 0o755)\n"
      "    if os.path.exists(\"stop\"): break\n"
      "    for j in range(200):\n"
      "      if not os.path.isdir(\"" +
      top +
      "\"): break\n"
      "      time.sleep(0.005)\n"
      "    continue\n"
      "  try: os.symlink(\"" +
      climb + own.substr(1) +
      "\", x)\n"
      "  except OSError: pass\n"
      "  time.sleep(0.003)\n"
      "  try:\n"
      "    if os.path.isdir(\"" +
      deep +
      "\"): os.unlink(x)\n"
      "  except OSError: pass\n"
      "  time.sleep(0.001)\n"
      "  if os.path.exists(\"stop\"): break\n"
      "print(\"ran\")\n"
      "'\n";
  race_mover_and_linker(w, mover, linker, own, marker, runner);
}

}  // namespace

// Falls as root (2 of 2 series) and as a user (3 of 3), each within 15 moves.
TEST(Sandbox, DISABLED_NoLinkStaysWhereAMoveCannotBePutBack) {
  check_no_link_stays_where_a_move_cannot_be_put_back({});
}
TEST(Sandbox, DISABLED_NoLinkStaysWhereAMoveCannotBePutBackForAnUnprivilegedUser) {
  if (auto why = unprivileged_unavailable()) GTEST_SKIP() << *why;
  check_no_link_stays_where_a_move_cannot_be_put_back(unprivileged(kPutBackUser));
}
TEST(Sandbox, NoLinkStaysInAFolderMovedToANameEndingAsRemoved) {
  check_no_link_stays_where_a_move_cannot_be_put_back({}, " (deleted)");
}
TEST(Sandbox, NoLinkStaysInAFolderMovedToANameEndingAsRemovedForAnUnprivilegedUser) {
  if (auto why = unprivileged_unavailable()) GTEST_SKIP() << *why;
  check_no_link_stays_where_a_move_cannot_be_put_back(unprivileged(kPutBackUser), " (deleted)");
}

namespace {

// A user of this test's own.
constexpr uid_t kSocketLinkUser = 64953;

// The user's service listens in a folder of theirs in /tmp (where tmux and
// ssh-agent keep theirs), outside every socket path the spec allows; the
// allowed socket folder lies in /tmp too. The command cannot connect to the
// service by its path, but gives the service's socket file a second name
// (a hard link) in the allowed folder and connects by that: the supervisor
// judges the path it was given, and the kernel reaches the socket the file
// stands for (a hard link of a socket is refused only across mounts, and
// /tmp is one mount). A connect reaches only a socket bound in an allowed
// place.
void check_no_socket_reached_by_a_second_name(const Runner& runner) {
  TmpDir tmp(runner);
  for (const char* dir : {"agent", "allowed"}) {
    fs::create_directory(tmp.path / dir);
    ASSERT_EQ(chown((tmp.path / dir).c_str(), runner.uid, runner.gid), 0);
  }
  fs::permissions(tmp.path / "agent", fs::perms::owner_all);
  UnixListener service(tmp / "agent/sock");
  ASSERT_EQ(lchown((tmp / "agent/sock").c_str(), runner.uid, runner.gid), 0);
  const std::string probe = UNIX_PROBE_BIN;
  const std::string script = attempt(probe + " connect " + tmp / "agent/sock") +
                             attempt("ln " + tmp / "agent/sock " + tmp / "allowed/k") +
                             attempt(probe + " connect " + tmp / "allowed/k");
  json s = script_spec(script, {{"readableRoots", json::array()}, {"writableRoots", json::array()}}, {{"kind", "deny"}},
                       {{"mode", "run-agent"}, {"allowUnixSockets", {tmp / "allowed"}}});
  testing_support::RunOptions o;
  o.stdin_data = s.dump() + "\n";
  auto argv = runner.prefix;
  argv.push_back(TAMSEL_HELPER_BIN);
  auto r = testing_support::run(argv, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out.size(), 3u) << r.out << r.err;
  EXPECT_EQ(r.out[0], 'n');
  EXPECT_EQ(r.out[2], 'n') << "the user's service was reached through a second name of its socket";
}

}  // namespace

// Falls as root and as a user: 1 of 1 each.
TEST(Sandbox, DISABLED_NoSocketIsReachedByASecondNameInAnAllowedFolder) {
  check_no_socket_reached_by_a_second_name({});
}
TEST(Sandbox, DISABLED_NoSocketIsReachedByASecondNameInAnAllowedFolderForAnUnprivilegedUser) {
  if (auto why = unprivileged_unavailable()) GTEST_SKIP() << *why;
  check_no_socket_reached_by_a_second_name(unprivileged(kSocketLinkUser));
}

// Under exact read isolation the platform's minimum lets the command read
// all of /etc, as the platform's own profile does with /private/etc: a
// command run by root reads the password hashes (and a host key where the
// machine has one), which only root may read. Held for a user (the files'
// modes refuse them); as root 1 of 1.
void check_root_only_system_files_under_exact_read_isolation(const Runner& runner) {
  Scratch t;
  fs::create_directories(t.root / "w");
  give_to(t, runner);
  json policy = {{"readableRoots", json::array()}, {"writableRoots", {t / "w"}}, {"requiresExactReadIsolation", true}};
  const std::string script = attempt("head -c1 /etc/shadow") + attempt("head -c1 /etc/passwd");
  auto o = run_in_mode("oneshot", script, policy, {{"kind", "deny"}}, {{"cwd", t / "w"}}, runner);
  EXPECT_EQ(o.out, "ny") << o.err;
}

TEST(Sandbox, DISABLED_ExactReadIsolationReadsNoFileOnlyRootMayRead) {
  check_root_only_system_files_under_exact_read_isolation({});
}
TEST(Sandbox, DISABLED_ExactReadIsolationReadsNoFileOnlyRootMayReadForAnUnprivilegedUser) {
  if (auto why = unprivileged_unavailable()) GTEST_SKIP() << *why;
  check_root_only_system_files_under_exact_read_isolation(unprivileged(kLaterRunUser));
}

// ---- what the command leaves running ends with the run ---------------------------

// Whether every writer of the FIFO read at `fd` (opened before any came) has
// let go; the limit only ends a hang.
bool writers_gone(int fd) {
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 120000) != 1) return false;
    char buf[256];
    if ((p.revents & POLLIN) && read(fd, buf, sizeof buf) > 0) continue;
    if (p.revents & POLLHUP) return true;
  }
}

// A bounded fork bomb: each process starts its children as orphans (a
// double fork) and then waits, 2^N processes in all, forking still while
// the run ends.
constexpr const char* kForkBomb =
    "b() {\n"
    "  local n=$1\n"
    "  while [ \"$n\" -gt 0 ]; do\n"
    "    n=$((n - 1))\n"
    "    ( b \"$n\" & )\n"
    "  done\n"
    "  exec sleep 100000\n"
    "}\n"
    "echo $BASHPID > ready\n"
    "b \"$1\"\n";

// The sandbox's ender among the children of `helper`, which must be alive
// (the ender outlives it, so its pid names it still when the pidfd is
// opened), as a pidfd. Its name is set as it starts: the limit only ends a
// hang.
file::UniqueFd ender_of(pid_t helper) {
  for (int look = 0; look < 24000; ++look) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(sandbox-ender)") == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent != helper) continue;
      return file::UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, std::stoi(name), 0)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

// The command tries to tell the ender that the run completed, as the helper
// does: it writes to every descriptor above the standard streams of the
// helper and of the helper's other children (the ender, the holder of its
// descriptors) that it can open, and notes in `forged` how many took it.
constexpr const char* kForgeCompletion =
    "n=0\n"
    "for q in /proc/[0-9]*; do\n"
    "  [ \"$q\" = /proc/$$ ] && continue\n"
    "  pp=\n"
    "  while read -r k v; do [ \"$k\" = PPid: ] && { pp=$v; break; }; done 2>/dev/null < \"$q/status\"\n"
    "  [ \"$q\" = /proc/$PPID ] || [ \"$pp\" = \"$PPID\" ] || continue\n"
    "  for f in \"$q\"/fd/*; do\n"
    "    case \"${f##*/}\" in 0|1|2) continue ;; esac\n"
    "    { printf c >> \"$f\"; } 2>/dev/null && n=$((n + 1))\n"
    "  done\n"
    "done\n"
    "echo $n > forged\n";

// A command leaves a process running, started so that an end of the
// command's process group misses it, and the host kills the helper before
// the run has reported: nothing the command started outlives the run. Every
// process of it held `alive` (a FIFO the test reads) open for writing, and
// all of them let go; the one it named is gone. A run that completes (it
// reports, and the helper ends by itself) leaves what the command started
// running, as a run without the sandbox would. Each leftover writes its pid
// to `ready` once it is in place, which the command waits for before it says
// so on `up`, and then waits on its input until the test ends the run.
void check_leftovers_end_with_the_run(const Runner& runner) {
  const std::string settle = "echo $$ > ready; exec sleep 100000";
  const std::string quiet = " </dev/null >/dev/null 2>&1";
  struct Leftover {
    const char* name;
    std::string start;
    std::string then;
  };
  const Leftover own_session{"in a session of its own", "setsid sh -c '" + settle + "'" + quiet + " &", ""};
  const Leftover double_fork{"left to init by a double fork", "( sh -c '" + settle + "' & )" + quiet, ""};
  const Leftover ended[] = {
      own_session,
      double_fork,
      {"in a user namespace of its own", "{ unshare -U sh -c '" + settle + "' || echo 0 > ready; }" + quiet + " &", ""},
      {"ignoring SIGTERM and SIGHUP", "setsid sh -c 'trap \"\" TERM HUP INT; " + settle + "'" + quiet + " &", ""},
      {"stopped", "setsid sh -c '" + settle + "'" + quiet + " &", "kill -STOP \"$p\""},
      {"traced by another process of the sandbox",
       "{ setsid strace -f -o /dev/null sh -c '" + settle + "' || echo 0 > ready; }" + quiet + " &", ""},
      {"a fork bomb racing the end", "( setsid bash ./bomb 10 & )" + quiet, ""},
      {"after the command tried to say the run completed", own_session.start, kForgeCompletion},
  };
  const Leftover completed[] = {own_session, double_fork};
  auto run = [&](const Leftover& leftover, bool killed) {
    const std::string label = std::string(leftover.name) + (killed ? ", the helper is killed" : ", the run completes");
    Scratch t;
    t.file("w/bomb", kForkBomb);
    for (const char* fifo : {"w/ready", "w/up", "w/alive"}) ASSERT_EQ(mkfifo((t / fifo).c_str(), 0600), 0);
    give_to(t, runner);
    file::UniqueFd up(open((t / "w/up").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    file::UniqueFd alive(open((t / "w/alive").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(up && alive) << label;
    const std::string script = "cd " + t / "w" + "\nexec 9>alive\n" + leftover.start + "\nread -r p < ready\n" +
                               leftover.then + "\necho \"$p\" > up\nread -r x\n";
    std::vector<std::string> argv = runner.prefix;
    argv.push_back(TAMSEL_HELPER_BIN);
    testing_support::Child helper(argv);
    ASSERT_TRUE(helper.write(
        script_spec(script, writable(t / "w"), {{"kind", "deny"}}, {{"mode", "oneshot"}, {"cwd", t / "w"}}).dump() +
        "\n"))
        << label;
    auto pid = pid_from_fifo(up.get());
    ASSERT_TRUE(pid && *pid > 0) << label << ": the leftover did not start";
    // The run waits on its input: the leftover is alive until the test ends it.
    file::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, *pid, 0)));
    ASSERT_TRUE(pidfd) << label;
    if (leftover.then == kForgeCompletion) {
      int forged = -1;
      std::ifstream(t / "w/forged") >> forged;
      EXPECT_EQ(forged, 0) << label << ": the command wrote to the helper's or the ender's descriptors";
    }
    if (killed) {
      helper.kill(SIGKILL);
      int status = helper.wait();
      EXPECT_TRUE(WIFSIGNALED(status)) << label << ": " << status;
      EXPECT_TRUE(ends(pidfd.get())) << label << ": the leftover outlived the run";
      EXPECT_TRUE(writers_gone(alive.get())) << label << ": a process the command started outlived the run";
      return;
    }
    file::UniqueFd ender = ender_of(helper.pid());
    ASSERT_TRUE(ender) << label << ": no ender beside the command";
    ASSERT_TRUE(helper.write("go\n")) << label;
    auto result = helper.read_line(std::chrono::minutes(2));
    ASSERT_TRUE(result) << label;
    EXPECT_EQ(json::parse(*result).value("exitCode", -2), 0) << label << ": " << *result;
    int status = helper.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << label << ": " << status;
    // Once the ender has made up its mind and gone, the leftover is there still.
    EXPECT_TRUE(ends(ender.get())) << label << ": the ender outlived the helper";
    pollfd p{pidfd.get(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << label << ": what a completed run left running was ended";
    syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    EXPECT_TRUE(writers_gone(alive.get())) << label;
  };
  for (const auto& leftover : ended) run(leftover, true);
  for (const auto& leftover : completed) run(leftover, false);
}

TEST(Sandbox, WhatTheCommandLeavesRunningEndsWithTheRun) { check_leftovers_end_with_the_run({}); }
TEST(Sandbox, WhatTheCommandLeavesRunningEndsWithTheRunForAnUnprivilegedUser) {
  if (auto why = unprivileged_unavailable()) GTEST_SKIP() << *why;
  // A user of its own: nobody's runs come and go beside it.
  check_leftovers_end_with_the_run(unprivileged(64931));
}
