// Each case confines a forked child and has it try what the plan allows and
// forbids; the parent checks the outcomes.

#include "platform/seatbelt/confine.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/greeter.hpp"
#include "platform/seatbelt/profile.hpp"
#include "platform/seatbelt/translate.hpp"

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

// Runs `body` in a forked child: what it returns.
std::string in_child(const std::function<std::string()>& body) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string out = body();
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

// Runs `checks` in a confined child; each returns one letter of the verdict.
std::string confined(const ConfinementPlan& plan, const std::function<std::string()>& checks,
                     const seatbelt::CallPolicy* policy = nullptr) {
  return in_child([&] {
    auto st = seatbelt::apply(plan, policy);
    return st ? checks() : "apply failed: " + common::report(st.error());
  });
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

// A file granted on its own, with a folder on its way made a link to the
// user's (another process's doing): nothing is granted where the link
// leads, and the start is refused naming the file. Only where the plan
// counts the file among the system's own is the link followed.
TEST(Confine, AFileGrantedOnItsOwnFollowsOnlyTheSystemsLinks) {
  TempDir t;
  write(t / "d/settings.json", "the user's");
  std::filesystem::create_directories(t / "a");
  std::filesystem::create_directory_symlink(t / "d", t / "a/x");
  const std::string file = t / "a/x/settings.json";
  for (const bool system : {false, true}) {
    // (The system's own writable files are devices, which need no mount.)
    for (const bool writable : system ? std::vector<bool>{false} : std::vector<bool>{false, true}) {
      ConfinementPlan plan;
      (writable ? plan.read_write_files : plan.read_files) = {file};
      if (system) plan.followed_files = {file};
      plan.network = ConfinementPlan::Network::Full;
      auto verdict = confined(plan, [&] { return yn(can_read(t / "d/settings.json")) + yn(can_read(file)); });
      if (system) {
        EXPECT_EQ(verdict, "yy") << writable;
      } else {
        EXPECT_NE(verdict.find(file + " has a symbolic link on its way"), std::string::npos)
            << writable << ": " << verdict;
      }
    }
  }
}

using testing_support::Greeter;

// Each step that fails says which, with the system's error; a process with
// a second thread is refused before anything changes.
TEST(Confine, FailuresNameTheirStepWithTheSystemsError) {
  ConfinementPlan open_plan;
  open_plan.full_read = open_plan.full_write = true;
  open_plan.network = ConfinementPlan::Network::Full;
  // Root, once confined, has no capability left to map its id into a
  // namespace of its own (another user maps its own id without one).
  if (geteuid() == 0) {
    auto again = confined(open_plan, [&] {
      auto st = seatbelt::apply(open_plan);
      return st ? std::string("applied twice") : common::chain_text(st.error());
    });
    EXPECT_EQ(again, "setting up uid map: Operation not permitted (os error 1)");
  }

  // A second thread, waiting until the test ends, beside the one applying.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  auto out = in_child([&] {
    std::thread second([&] {
      char c;
      (void)!read(gate[0], &c, 1);
    });
    second.detach();
    auto st = seatbelt::apply(open_plan);
    return st ? std::string("applied") : common::chain_text(st.error());
  });
  close(gate[0]);
  close(gate[1]);
  EXPECT_EQ(out, "the process runs 2 threads: the sandbox can only be applied to a single-threaded process");
}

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

// A profile as sandbox-exec gets it, compiled and translated, with the
// decisions its supervisor asks for.
struct Sandbox {
  sbpl::Profile profile;
  ConfinementPlan plan;
  std::unique_ptr<seatbelt::ProfileCallPolicy> policy;

  explicit Sandbox(const std::string& text) {
    auto compiled = sbpl::Profile::compile(text, {});
    EXPECT_TRUE(compiled) << common::report(compiled.error());
    profile = std::move(*compiled);
    auto t = seatbelt::translate(profile);
    EXPECT_TRUE(t);
    plan = t->plan;
    policy = std::make_unique<seatbelt::ProfileCallPolicy>(profile, plan);
  }
  std::string run(const std::function<std::string()>& checks) const { return confined(plan, checks, policy.get()); }
};

const std::string kBase = "(version 1)(deny default)(allow process-exec)(allow process-fork)(allow file-read*)\n";

std::string protected_root(const std::string& w) {
  return "(allow file-write* (require-all (subpath \"" + w + "\") (require-not (regex #\"^" + w +
         "/\\.git(/.*)?$\"))))\n";
}

// The name is read from memory that another thread rewrites all the time:
// what the supervisor decides on must be what it creates.
TEST(Supervisor, APathSwappedByAnotherThreadNeverCreatesAProtectedName) {
  TempDir t;
  fs::create_directories(t / "w");
  // A rule naming a path that is not there keeps the name with the
  // supervisor: nothing can hold it for the kernel.
  Sandbox box(kBase + protected_root(t / "w") + "(deny file-write* (literal \"" + (t / "w/not-there") + "\"))\n");
  ASSERT_TRUE(box.plan.supervision.files);
  auto verdict = box.run([&] {
    int dir = open((t / "w").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    alignas(4) static char name[8] = "okay";
    std::uint32_t okay, git;
    std::memcpy(&okay, "okay", 4);
    std::memcpy(&git, ".git", 4);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        __atomic_store_n(reinterpret_cast<std::uint32_t*>(name), git, __ATOMIC_RELAXED);
        __atomic_store_n(reinterpret_cast<std::uint32_t*>(name), okay, __ATOMIC_RELAXED);
      }
    });
    int made = 0, refused = 0;
    for (int i = 0; i < 600; ++i) {
      int rc = i % 3 == 0   ? mkdirat(dir, name, 0755)
               : i % 3 == 1 ? symlinkat("elsewhere", dir, name)
                            : openat(dir, name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      if (rc >= 0) {
        ++made;
        if (i % 3 == 2) close(rc);
        unlinkat(dir, "okay", i % 3 == 0 ? AT_REMOVEDIR : 0);
      } else if (errno == EPERM) {
        ++refused;
      }
    }
    stop = true;
    swapper.join();
    struct stat st {};
    bool git_exists = fstatat(dir, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0;
    close(dir);
    return yn(git_exists) + yn(made > 0) + yn(refused > 0);
  });
  EXPECT_EQ(verdict, "nyy");
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "w/.git")));
}

struct UnixListener {
  int fd = -1;
  std::string path;
  UnixListener(const std::string& p, int type) : path(p) {
    fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    if (p[0] == '@') a.sun_path[0] = '\0';
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << p << ": " << std::strerror(errno);
    if (type == SOCK_STREAM) listen(fd, 16);
  }
  ~UnixListener() {
    close(fd);
    if (path[0] != '@') unlink(path.c_str());
  }
};

// One call by path from a fresh socket; "@name" is an abstract address.
bool unix_call(const std::string& op, const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (path[0] == '@') a.sun_path[0] = '\0';
  const auto* addr = reinterpret_cast<const sockaddr*>(&a);
  int s = socket(AF_UNIX, (op == "send" ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int rc = op == "connect" ? connect(s, addr, sizeof a)
           : op == "bind"  ? bind(s, addr, sizeof a)
                           : static_cast<int>(sendto(s, "x", 1, 0, addr, sizeof a));
  close(s);
  return rc >= 0;
}

// For each network form the helper's profiles take, what decide answers for
// a socket path is what a sandboxed connect, send or bind gets.
TEST(Supervisor, UnixSocketsFollowTheProfile) {
  TempDir t;
  fs::create_directories(t / "binds");
  UnixListener allowed(t / "allowed.sock", SOCK_STREAM), other(t / "other.sock", SOCK_STREAM),
      datagrams(t / "datagrams.sock", SOCK_DGRAM);
  std::string abstract = "@tamsel-confine-test-" + std::to_string(getpid());
  UnixListener abstract_listener(abstract, SOCK_STREAM);
  // Binding makes a file: where the profile lets it be written.
  const std::string listed =
      "(allow system-socket (socket-domain AF_UNIX))\n"
      "(allow file-write* (subpath \"" +
      t / "binds" +
      "\"))\n"
      "(allow network-bind (local unix-socket (subpath \"" +
      t / "binds" +
      "\")))\n"
      "(allow network-outbound (remote unix-socket (subpath \"" +
      t / "allowed.sock" +
      "\")))\n"
      "(allow network-outbound (remote unix-socket (subpath \"" +
      t / "datagrams.sock" + "\")))\n";
  struct Case {
    std::string name, network;
    bool refused;
  } cases[] = {
      {"deny", "", true},
      {"listed sockets", listed, false},
      {"full network", "(allow network-outbound)\n(allow network-inbound)\n", false},
  };
  for (const auto& c : cases) {
    Sandbox box(kBase + c.network);
    EXPECT_EQ(box.plan.supervision.unix_refused, c.refused) << c.name;
    std::string expected;
    for (const auto& p : {allowed.path, other.path, datagrams.path})
      expected += yn(box.profile.decide("network-outbound", p) == sbpl::Decision::Allow);
    for (const auto& p : {t / "binds/new.sock", t / "new.sock"})
      expected += yn(box.profile.decide("network-bind", p) == sbpl::Decision::Allow);
    // Relative to the working directory, and the abstract one only with the host's network.
    expected += expected.substr(0, 2) + yn(c.network.find("(allow network-outbound)") != std::string::npos);
    auto verdict = box.run([&] {
      std::string out = yn(unix_call("connect", allowed.path)) + yn(unix_call("connect", other.path)) +
                        yn(unix_call("send", datagrams.path)) + yn(unix_call("bind", t / "binds/new.sock")) +
                        yn(unix_call("bind", t / "new.sock"));
      if (chdir(t.path.c_str()) != 0) return std::string("chdir failed");
      return out + yn(unix_call("connect", "allowed.sock")) + yn(unix_call("connect", "other.sock")) +
             yn(unix_call("connect", abstract));
    });
    EXPECT_EQ(verdict, expected) << c.name;
    fs::remove(t / "binds/new.sock");
    fs::remove(t / "new.sock");
  }
}

// Where no path may be reached, no socket that could address one is made:
// a datagram pair could send to any path it names.
TEST(Supervisor, DeniedUnixSocketsAreNotCreated) {
  Sandbox box(kBase);
  auto verdict = box.run([] {
    int sv[2];
    auto pair = [&](int type) {
      bool ok = socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv) == 0;
      if (ok) close(sv[0]), close(sv[1]);
      return yn(ok);
    };
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    return yn(s >= 0) + std::string(s < 0 && errno == EPERM ? "p" : "-") + pair(SOCK_STREAM) + pair(SOCK_SEQPACKET) +
           pair(SOCK_DGRAM) + pair(SOCK_RAW) + yn(socket(AF_INET, SOCK_STREAM, 0) >= 0);
  });
  EXPECT_EQ(verdict, "npyynny");
}

}  // namespace
