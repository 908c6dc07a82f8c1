// Commands run through the built helper under the enforced sandbox try to
// get out: every line of a script prints y or n for one attempt.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    if (inside_tmp(c) || !fs::create_directories(c, ec) && ec) continue;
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

json run_script(const std::string& script, json policy, json network, json extra = json::object()) {
  json s = {{"mode", "oneshot"},
            {"argv", {"/bin/bash", "-c", script}},
            {"cwd", "/"},
            {"env", {{"PATH", "/usr/bin:/bin"}}},
            {"policy", policy},
            {"network", network},
            {"permissionProfile", ""}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  testing_support::RunOptions o;
  o.stdin_data = s.dump() + "\n";
  auto r = testing_support::run({TAMSEL_HELPER_BIN}, o);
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
