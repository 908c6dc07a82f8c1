// Each case confines a forked child and has it try what the plan allows and
// forbids; the parent checks the outcomes.

#include "platform/seatbelt/confine.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/greeter.hpp"

namespace fs = std::filesystem;
using seatbelt::ConfinementPlan;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/confine-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& rel) const { return (path / rel).string(); }
};

void write(const std::string& p, const std::string& text) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p) << text;
}

bool can_read(const std::string& p) {
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char c;
  bool ok = read(fd, &c, 1) >= 0;
  close(fd);
  return ok;
}

bool can_create(const std::string& p) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool can_connect(std::uint16_t port, int type = SOCK_STREAM) {
  int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok && type == SOCK_STREAM) {
    char c = 0;
    ok = recv(s, &c, 1, 0) == 1 && c == 'k';  // the test listener greets with "k"
  }
  close(s);
  return ok;
}

// Runs `checks` in a confined child; each returns one letter of the verdict.
std::string confined(const ConfinementPlan& plan, const std::function<std::string()>& checks) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    auto st = seatbelt::apply(plan);
    std::string out = st ? checks() : "apply failed: " + common::report(st.error());
    (void)!::write(p[1], out.data(), out.size());
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  int status;
  waitpid(pid, &status, 0);
  return out;
}

std::string yn(bool b) { return b ? "y" : "n"; }

TEST(Confine, WritableTreeWithProtectedSubdirectoryAndPins) {
  TempDir t;
  write(t / "w/.git/config", "x");
  write(t / "w/a", "a");
  write(t / "r/file", "r");
  write(t / "outside", "o");
  ConfinementPlan plan;
  plan.full_read = true;
  plan.write_trees = {{t / "w", {}}};
  plan.read_only_overlays = {t / "w/.git"};
  plan.pinned_dirs = {t / "w"};
  plan.network = ConfinementPlan::Network::Full;
  auto verdict = confined(plan, [&] {
    return yn(can_create(t / "w/new")) + yn(can_create(t / "w/a")) + yn(can_create(t / "w/.git/config")) +
           yn(can_create(t / "w/.git/new")) + yn(can_read(t / "w/.git/config")) + yn(can_create(t / "outside")) +
           yn(can_create(t / "r/x")) + yn(can_read(t / "r/file")) +
           yn(rename((t / "w/.git").c_str(), (t / "w/git2").c_str()) == 0) + yn(rmdir((t / "w").c_str()) == 0);
  });
  EXPECT_EQ(verdict, "yynnynnynn");
}

TEST(Confine, UnreadableHolesInsideReadableTrees) {
  TempDir t;
  write(t / "r/keep/file", "k");
  write(t / "r/secret/file", "s");
  write(t / "r/deny.pem", "p");
  write(t / "r/plain", "p");
  write(t / "elsewhere", "e");
  ConfinementPlan plan;
  plan.read_trees = {{t / "r", {t / "r/secret", t / "r/deny.pem"}}};
  plan.read_files = {"/usr", "/lib", "/lib64", "/bin"};
  plan.network = ConfinementPlan::Network::Full;
  auto verdict = confined(plan, [&] {
    return yn(can_read(t / "r/keep/file")) + yn(can_read(t / "r/plain")) + yn(can_read(t / "r/secret/file")) +
           yn(can_read(t / "r/deny.pem")) + yn(can_read(t / "elsewhere")) + yn(can_create(t / "r/new"));
  });
  EXPECT_EQ(verdict, "yynnnn");
}

using testing_support::Greeter;

TEST(Confine, NetworkNoneFullAndLoopbackPorts) {
  Greeter allowed, other;
  ConfinementPlan plan;
  plan.full_read = plan.full_write = true;
  plan.network = ConfinementPlan::Network::Full;
  EXPECT_EQ(confined(plan, [&] { return yn(can_connect(allowed.port())) + yn(can_connect(other.port())); }), "yy");
  plan.network = ConfinementPlan::Network::None;
  EXPECT_EQ(confined(plan,
                     [&] {
                       return yn(can_connect(allowed.port())) + yn(can_connect(other.port())) +
                              yn(can_connect(53, SOCK_DGRAM));
                     }),
            "nnn");
  plan.network = ConfinementPlan::Network::LoopbackPorts;
  plan.loopback_tcp_ports = {allowed.port()};
  EXPECT_EQ(confined(plan, [&] { return yn(can_connect(allowed.port())) + yn(can_connect(other.port())); }), "yn");
}

}  // namespace
