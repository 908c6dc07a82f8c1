// Commands run through the built helper under the enforced sandbox try to
// get out: every line of a script prints y or n for one attempt.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "common/testing/greeter.hpp"

#include "common/testing/subprocess.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A scratch tree outside every temporary directory, which the sandbox always
// lets commands write (and, with exact read isolation, read): the build
// tree, unless that lies in one, else the home directory's cache.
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
  std::vector<fs::path> candidates = {TAMSEL_SCRATCH_DIR};
  if (const char* home = std::getenv("HOME"); home && *home)
    candidates.push_back(fs::path(home) / ".cache/tamsel-sandbox-tests");
  candidates.push_back("/var/lib/tamsel-sandbox-tests");
  for (const auto& c : candidates) {
    std::error_code ec;
    if (inside_tmp(c) || (!fs::create_directories(c, ec) && ec)) continue;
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
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string operator/(const std::string& rel) const { return (root / rel).string(); }
  void file(const std::string& rel, const std::string& text = "x") const {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
};

std::string attempt(const std::string& cmd) {
  return "if " + cmd + " >/dev/null 2>&1; then printf y; else printf n; fi\n";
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

Runner unprivileged() {
  return {{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}, kNobody, kNobody};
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

TEST(Sandbox, MetadataChangesStayInsideWritableRoots) { check_metadata_changes({}); }

TEST(Sandbox, MetadataChangesStayInsideWritableRootsForAnUnprivilegedUser) {
  if (auto why = unprivileged_unavailable()) GTEST_SKIP() << *why;
  check_metadata_changes(unprivileged());
}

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
  for (int i = 0; i < 200 && !runs_sleep(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

TEST(Sandbox, CommandHasNoSpecialPowers) { check_no_special_powers({}); }

TEST(Sandbox, CommandHasNoSpecialPowersForAnUnprivilegedUser) {
  if (auto why = unprivileged_unavailable()) GTEST_SKIP() << *why;
  check_no_special_powers(unprivileged());
}

// A writable root without .git, as a new project folder is: the protected
// names cannot be made in it by any road, other names can.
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
                       attempt("mv made moved");
  auto result = run_script(script, {{"readableRoots", json::array()}, {"writableRoots", {t / "w"}}}, {{"kind", "deny"}},
                           {}, runner);
  EXPECT_EQ(result["stdout"], "nnnnnnnnnyy") << result["stderr"];
  for (const char* name : {".git", ".agents", ".quillet"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.root / "w" / name))) << name;
}

TEST(Sandbox, ProtectedNamesCannotBeCreated) { check_protected_names({}); }

TEST(Sandbox, ProtectedNamesCannotBeCreatedByAnUnprivilegedUser) {
  if (auto why = unprivileged_unavailable()) GTEST_SKIP() << *why;
  check_protected_names(unprivileged());
}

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
    o.timeout = std::chrono::milliseconds(10000);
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

}  // namespace
