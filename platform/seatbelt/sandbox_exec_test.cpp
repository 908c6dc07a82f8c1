// The sandbox launcher run as the helper runs it: -p, -D definitions, the
// command; what the command may then do.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"
#include "common/testing/udp_socket_of.hpp"

namespace fs = std::filesystem;

namespace {

struct Scratch {
  fs::path root;
  Scratch() {
    fs::create_directories(SANDBOX_SCRATCH_DIR);
    std::string tmpl = std::string(SANDBOX_SCRATCH_DIR) + "/se-XXXXXX";
    root = mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string operator/(const std::string& rel) const { return (root / rel).string(); }
  void file(const std::string& rel) const {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "x";
  }
};

testing_support::RunResult launch(std::vector<std::string> args) {
  args.insert(args.begin(), SANDBOX_EXEC_BIN);
  return testing_support::run(args);
}

const std::string kBase = "(version 1)\n(deny default)\n(allow process-exec)\n(allow process-fork)\n";

constexpr uid_t kNobody = 65534;

// Every sandbox's relay sends from 127.0.0.1: what a datagram says of its
// execution must travel in it. With an egress proxy execution's token in the
// command's environment, the relay puts the execution's attribution frame in
// front of a datagram it carries, but only when the socket that receives it
// is its own user's (as the proxy's are): another user's socket on the port
// (bound while the proxy did not hold it, on the wildcard of either family,
// on the IPv4-mapped loopback, or sharing the port with ours, where the
// kernel gives it the datagram) gets the datagram as it is, and never the
// token. A socket of ours that lets others share its port (SO_REUSEADDR)
// gets it as it is too: another user may bind beside it at any moment.
// Without a token (or with one no frame can hold) the datagram goes as it
// is.
TEST(SandboxExec, RelayedDatagramsCarryTheExecutionsFrameOnlyToOurOwnSockets) {
  const uid_t us = geteuid();
  const std::string framed = std::string("\0QLTPXY1\0\x05tok-7", 15) + "hello";
  const std::string longest(128, 't'), too_long(129, 't');
  struct Receiver {
    uid_t owner;
    std::string address;
    bool device = false;  // bound to the loopback device too
  };
  const struct {
    const char* name;
    std::optional<std::string> token;
    std::vector<Receiver> receivers;  // sharing one port when more than one
    std::string ours_get;             // another user's socket gets "hello"
  } cases[] = {
      // Sockets that share one port are made with SO_REUSEADDR, ours too.
      {"ours", "tok-7", {{us, "127.0.0.1"}}, framed},
      {"ours, the longest token", longest, {{us, "127.0.0.1"}}, std::string("\0QLTPXY1\0\x80", 10) + longest + "hello"},
      {"ours, no token", std::nullopt, {{us, "127.0.0.1"}}, "hello"},
      {"ours, a token too long", too_long, {{us, "127.0.0.1"}}, "hello"},
      {"ours on the IPv6 wildcard", "tok-7", {{us, "::"}}, framed},
      {"another user's", "tok-7", {{kNobody, "127.0.0.1"}}, ""},
      {"another user's on the IPv4 wildcard", "tok-7", {{kNobody, "0.0.0.0"}}, ""},
      {"another user's on the IPv6 wildcard", "tok-7", {{kNobody, "::"}}, ""},
      {"another user's on the mapped loopback", "tok-7", {{kNobody, "::ffff:127.0.0.1"}}, ""},
      {"another user's sharing our port", "tok-7", {{us, "127.0.0.1"}, {kNobody, "127.0.0.1"}}, "hello"},
      {"another user's sharing our port first", "tok-7", {{kNobody, "127.0.0.1"}, {us, "127.0.0.1"}}, "hello"},
      {"another user's on the device, sharing our port",
       "tok-7",
       {{us, "127.0.0.1"}, {kNobody, "127.0.0.1", true}},
       "hello"},
      {"ours on the wildcard, another user's on the loopback",
       "tok-7",
       {{us, "0.0.0.0"}, {kNobody, "127.0.0.1"}},
       "hello"},
      {"ours on the loopback, another user's on the wildcard",
       "tok-7",
       {{kNobody, "0.0.0.0"}, {us, "127.0.0.1"}},
       "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool others = std::any_of(c.receivers.begin(), c.receivers.end(), [&](auto& r) { return r.owner != us; });
    if (others && us != 0) {
      std::printf("skipped (needs root to make another user's socket): %s\n", c.name);
      continue;
    }
    std::vector<pollfd> sockets;
    std::uint16_t port = 0;
    for (const auto& r : c.receivers) {
      const int fd = testing_support::udp_socket_of(r.owner, r.address, port, c.receivers.size() > 1, r.device);
      ASSERT_GE(fd, 0) << r.address;
      port = testing_support::local_port(fd);
      sockets.push_back({fd, POLLIN, 0});
    }
    const std::string profile =
        kBase + "(allow file-read*)\n(allow network-outbound (remote udp \"localhost:" + std::to_string(port) +
        "\"))\n";
    testing_support::RunOptions options;
    options.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    if (c.token) (*options.env)["QUILLET_NETWORK_PROXY_ATTRIBUTION"] = *c.token;
    // The command waits for the answer, so the relay outlives the datagram.
    auto command = std::async(std::launch::async, [&] {
      return testing_support::run(
          {SANDBOX_EXEC_BIN, "-p", profile, "--", "/bin/bash", "-c",
           "exec 3<>/dev/udp/127.0.0.1/" + std::to_string(port) + "; printf hello >&3; head -c 2 <&3"},
          options);
    });
    // Whichever socket the kernel gave it to.
    ASSERT_GT(poll(sockets.data(), sockets.size(), 15000), 0);
    const auto got = std::find_if(sockets.begin(), sockets.end(), [](auto& p) { return p.revents & POLLIN; });
    ASSERT_NE(got, sockets.end());
    const bool ours = c.receivers[static_cast<std::size_t>(got - sockets.begin())].owner == us;
    char buf[512];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(got->fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), ours ? c.ours_get : "hello") << (ours ? "ours" : "theirs");
    sendto(got->fd, "ok", 2, 0, reinterpret_cast<sockaddr*>(&from), from_len);
    auto r = command.get();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ok");
    for (auto& p : sockets) close(p.fd);
  }
}

// Another user who knows the relay looks before it sends: beside a socket
// of ours that lets its port be shared (SO_REUSEADDR), it binds a socket of
// its own (the newest of equals takes a datagram) and closes it, over and
// over, while the command sends. Whatever the moments of look and send, what
// it reads never carries the token (before the relay asked whether the port
// could be joined, about one datagram in twenty did).
TEST(SandboxExec, AnotherUserJoiningOurSharedPortBetweenLookAndSendNeverReadsTheToken) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's socket";
  const int ours = testing_support::udp_socket_of(geteuid(), "127.0.0.1", 0, true);
  ASSERT_GE(ours, 0);
  const std::uint16_t port = testing_support::local_port(ours);
  int stop[2], report[2];
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t joiner = fork();
  ASSERT_GE(joiner, 0);
  if (joiner == 0) {
    // The bare calls: the test may have threads, of which the child has one.
    close(stop[1]);
    close(report[0]);
    if (syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
        syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0)
      _exit(1);
    unsigned counts[2] = {0, 0};  // framed, as sent
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pollfd told{stop[0], POLLIN, 0};
    for (int round = 0; round < 2000000 && poll(&told, 1, 0) == 0; ++round) {
      const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      const int on = 1;
      setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
        char buf[512];
        for (int i = 0; i < 3; ++i) {
          const ssize_t n = recv(s, buf, sizeof buf, 0);
          if (n > 0) ++counts[n >= 8 && std::memcmp(buf, "\0QLTPXY1", 8) == 0 ? 0 : 1];
        }
      }
      close(s);
    }
    _exit(write(report[1], counts, sizeof counts) == static_cast<ssize_t>(sizeof counts) ? 0 : 1);
  }
  close(report[1]);
  const std::string profile =
      kBase + "(allow file-read*)\n(allow network-outbound (remote udp \"localhost:" + std::to_string(port) + "\"))\n";
  testing_support::RunOptions options;
  options.env =
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"QUILLET_NETWORK_PROXY_ATTRIBUTION", "tok-7"}};
  const auto r = testing_support::run(
      {SANDBOX_EXEC_BIN, "-p", profile, "--", "/bin/bash", "-c",
       "exec 3<>/dev/udp/127.0.0.1/" + std::to_string(port) + "; for i in $(seq 5000); do printf hello >&3; done"},
      options);
  close(stop[1]);
  unsigned counts[2] = {0, 0};
  EXPECT_EQ(read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
  int status = 0;
  EXPECT_EQ(waitpid(joiner, &status, 0), joiner);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(counts[0], 0u) << "framed datagrams another user read (and " << counts[1] << " as sent)";
  close(stop[0]);
  close(report[0]);
  close(ours);
}

TEST(SandboxExec, DenyReadPatternsHideWhatTheyMatch) {
  Scratch t;
  t.file("a/k.pem");
  t.file("a/b/c/deep.pem");
  t.file("a/k.txt");
  std::string dir = t.root.string();
  std::string profile = kBase + "(allow file-read*)\n(deny file-read* (regex #\"^" + dir + "/(.*/)?[^/]*\\.pem$\"))\n";
  auto r = launch(
      {"-p", profile, "--", "/bin/sh", "-c",
       "for f in a/k.pem a/b/c/deep.pem a/k.txt; do cat " + dir + "/$f >/dev/null 2>&1 && printf y || printf n; done"});
  EXPECT_EQ(r.out, "nny") << r.err;
  EXPECT_EQ(r.exit_code, 0);
}

TEST(SandboxExec, ParametersAndRefusals) {
  Scratch t;
  t.file("r/f");
  std::string profile = kBase + "(allow file-read* (subpath (param \"ROOT\")) (subpath \"/usr\") (subpath \"/etc\"))\n";
  auto ok = launch({"-p", profile, "-DROOT=" + t / "r", "--", "/bin/cat", t / "r/f"});
  EXPECT_EQ(ok.out, "x") << ok.err;
  auto undefined = launch({"-p", profile, "--", "/bin/cat", t / "r/f"});
  EXPECT_NE(undefined.exit_code, 0);
  EXPECT_NE(undefined.err.find("ROOT"), std::string::npos) << undefined.err;
  EXPECT_EQ(undefined.out, "");
  auto missing = launch({"-p", profile, "-DROOT=/", "--", "/no/such/program"});
  EXPECT_EQ(missing.exit_code, 71);
  EXPECT_EQ(missing.err, "sandbox-exec: execvp() of '/no/such/program' failed: No such file or directory\n");
}

std::string attempt(const std::string& cmd) {
  return "if " + cmd + " >/dev/null 2>&1; then printf y; else printf n; fi\n";
}

// Mode changes are held by the read-only mount tree: outside the writable
// places they fail, inside them (a tree or a file granted on its own) they
// succeed, and with write access everywhere nothing is remounted. Devices
// stay usable on the read-only tree.
TEST(SandboxExec, MetadataFollowsWriteAccess) {
  Scratch t;
  t.file("w/f");
  t.file("file");
  t.file("other");
  std::string script = attempt("chmod 600 " + t / "w/f") + attempt("chmod 600 " + t / "file") +
                       attempt("echo x >" + t / "file") + attempt("chmod 600 " + t / "other") +
                       attempt("{ echo x >/dev/null && head -c1 /dev/urandom && head -c1 /dev/zero; }");
  struct Case {
    std::string writes, expected;
  } cases[] = {
      {"(allow file-write* (subpath \"" + t / "w" + "\") (literal \"" + t / "file" + "\"))", "yyyny"},
      {"(allow file-write* (regex #\"^/\"))", "yyyyy"},
  };
  for (const auto& c : cases) {
    auto r = launch({"-p", kBase + "(allow file-read*)\n" + c.writes, "--", "/bin/sh", "-c", script});
    EXPECT_EQ(r.out, c.expected) << c.writes << "\n" << r.err;
  }
}

// A writable root whose .git is protected, as the helper's profiles write it.
std::string protected_root(const std::string& w) {
  return "(allow file-write* (require-all (subpath \"" + w + "\") (require-not (regex #\"^" + w +
         "/\\.git(/.*)?$\"))))\n(allow file-write-data (require-all (path \"/dev/null\") (vnode-type "
         "CHARACTER-DEVICE)))\n";
}

// A rule that names a path which is not there: no name can be held for it,
// so every refused name stays with the supervisor.
std::string decided_by_the_supervisor(const std::string& w) {
  return "(deny file-write* (literal \"" + w + "/not-there\"))\n";
}

TEST(SandboxExec, ExplainListsWhatIsAndIsNotEnforced) {
  std::string profile = kBase +
                        "(allow file-read*)\n(allow mach-lookup (global-name \"com.apple.x\"))\n"
                        "(allow network-outbound (remote tcp \"localhost:3128\"))\n";
  auto r = launch({"--explain", "-p", profile, "--", "/bin/true"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("network: private namespace; only 127.0.0.1 ports relayed to the host: tcp:3128"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("mach-lookup (no Linux counterpart)"), std::string::npos) << r.out;
  for (const char* line :
       {"user namespace: the caller's own uid and gid mapped, as root too; every capability dropped",
        "hostname: private UTS namespace", "mounts: everything remounted read-only", "IPC: private namespace",
        "terminal: a new session", "ioctl TIOCSTI and TIOCLINUX", "keyctl add_key request_key",
        "keyring: a new, empty session keyring", "VSOCK and every other family refused"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  // Without restrictions there is nothing to supervise, but the terminal,
  // IPC and keys are held all the same; the host's network has every family.
  auto full = launch({"--explain", "-p", "(version 1)(allow default)", "--", "/bin/true"});
  EXPECT_NE(full.out.find("mounts: left writable (write access everywhere)"), std::string::npos) << full.out;
  EXPECT_EQ(full.out.find("supervisor (seccomp"), std::string::npos) << full.out;
  for (const char* line : {"seccomp filter, no supervisor", "IPC: private namespace", "ioctl TIOCSTI"})
    EXPECT_NE(full.out.find(line), std::string::npos) << line << "\n" << full.out;
  EXPECT_EQ(full.out.find("VSOCK"), std::string::npos) << full.out;
  auto guarded = launch({"--explain", "-p", kBase + "(allow file-read*)\n" + protected_root("/w"), "--", "/bin/true"});
  for (const char* line : {"supervisor (seccomp user notification", "mkdirat", "openat(O_CREAT)", "renameat2",
                           "unix sockets: no path reachable: socket(AF_UNIX) and datagram socketpair refused"})
    EXPECT_NE(guarded.out.find(line), std::string::npos) << line << "\n" << guarded.out;
  // Held where the kernel scopes signals (the keeper must be out of the
  // command's reach).
  int abi = 0;
  std::sscanf(guarded.out.c_str() + guarded.out.find("Landlock ABI"), "Landlock ABI %d", &abi);
  // No repository may be made in the root, so its file calls stay watched.
  EXPECT_EQ(guarded.out.find("refused names held by the kernel") != std::string::npos &&
                guarded.out.find("still decides every name that would make a repository (below): /w/.git") !=
                    std::string::npos,
            abi >= 6)
      << guarded.out;
  EXPECT_NE(guarded.out.find("no repository is made (a `.git` in any case, a `HEAD`) in these writable roots, whose "
                             "repositories found at the start are kept: /w"),
            std::string::npos)
      << guarded.out;
}

// A protected name that does not exist yet cannot be made by any road:
// directly, through a link, by renaming or linking onto it, from a subfolder;
// nor a `.git` deeper in the root, which would be a repository there.
TEST(SandboxExec, ProtectedNamesCannotBeCreatedLater) {
  Scratch t;
  t.file("w/made/file");
  t.file("w/sub/keep");
  std::string script = "cd " + t / "w" + "\n" + attempt("mkdir .git") + attempt("touch .git") +
                       attempt("ln -s elsewhere .git") + attempt("mv made .git") + attempt("ln made/file .git") +
                       attempt("(cd sub && mkdir ../.git)") + attempt("(cd sub && mv ../made ../.git)") +
                       attempt("ln -s .git trap && echo x > trap") + attempt("mkfifo .git") +
                       attempt("mkdir -p new/deeper && echo x > new/deeper/f && mv new renamed && rm -r renamed") +
                       attempt("echo x > sub/.git");
  for (const std::string& decided : {std::string(), decided_by_the_supervisor(t / "w")}) {
    auto r = launch(
        {"-p", kBase + "(allow file-read*)\n" + protected_root(t / "w") + decided, "--", "/bin/sh", "-c", script});
    EXPECT_EQ(r.out, "nnnnnnnnnyn") << decided << r.err;
    EXPECT_TRUE(testing_support::wait_until_absent(t / "w/.git"));
    EXPECT_FALSE(fs::exists(t / "w/sub/.git"));
  }
}

// A root nested in another, outer root: in the folders between them (and
// in the outer root) git would take a `.git` or a bare repository's `HEAD`
// for the nested root's repository, so neither can be made there, by hand
// or by git; nor anywhere else in a root whose repositories are kept
// (`git init`, `git init --bare`), while ordinary folders and files are
// made, and `--explain` says which names are kept.
TEST(SandboxExec, NoRepositoryAboveANestedRoot) {
  Scratch t;
  fs::create_directories(t.root / "w/p/q");
  const std::string w = t / "w";
  std::string script = "cd " + t / "w/p" + "\n" + attempt("mkdir .git") + attempt("echo 'ref: refs/heads/x' > HEAD") +
                       attempt("ln -s q .git") + attempt("git init -q --bare .") + attempt("mkdir ../.git") +
                       attempt("touch ../HEAD") + attempt("git init -q r") + attempt("git init -q --bare b") +
                       attempt("touch head && mkdir d && mv d d2 && rm -r head d2");
  const std::string profile = kBase + "(allow file-read*)\n" + protected_root(w) + protected_root(w + "/p/q");
  for (const std::string& decided : {std::string(), decided_by_the_supervisor(w)}) {
    auto r = launch({"-p", profile + decided, "--", "/bin/sh", "-c", script});
    EXPECT_EQ(r.out, "nnnnnnnny") << decided << r.err;
    for (const char* rel : {"w/p/.git", "w/p/HEAD", "w/HEAD", "w/p/r/.git", "w/p/b/HEAD"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(t.root / rel))) << rel;
  }
  auto explain = launch({"--explain", "-p", profile, "--", "/bin/true"});
  for (const std::string& kept : {w + "/p/.git", w + "/p/HEAD", w + "/HEAD"})
    EXPECT_NE(explain.out.find("read-only in every writable root that contains it (a read-only bind mount where it "
                               "exists; where absent, held or decided as below): " +
                               kept + "\n"),
              std::string::npos)
        << kept << "\n"
        << explain.out;
}

// A nested root spelled through a link of the user's (`w/L` leading to
// `w/real/a`): git walks up from the real folder, so the folders above it
// by its real path are the ones that must get no repository.
TEST(SandboxExec, NoRepositoryAboveANestedRootSpelledThroughALink) {
  Scratch t;
  fs::create_directories(t.root / "w/real/a/proj");
  fs::create_directory_symlink("real/a", t.root / "w/L");
  const std::string w = t / "w";
  std::string script = "cd " + w + "\n" + attempt("mkdir real/.git") + attempt("echo 'ref: refs/heads/x' > real/HEAD") +
                       attempt("mkdir real/a/.git") + attempt("mkdir real/b && rmdir real/b");
  const std::string profile = kBase + "(allow file-read*)\n" + protected_root(w) + protected_root(w + "/L/proj");
  for (const std::string& decided : {std::string(), decided_by_the_supervisor(w)}) {
    auto r = launch({"-p", profile + decided, "--", "/bin/sh", "-c", script});
    EXPECT_EQ(r.out, "nnny") << decided << r.err;
    for (const char* rel : {"w/real/.git", "w/real/HEAD", "w/real/a/.git"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(t.root / rel))) << rel;
  }
}

// A nested root that is a worktree of a repository elsewhere in the outer
// root: its `.git` is a `gitdir:` file, and git takes the configuration of
// the folder it names and of that folder's common one (the main
// repository's `.git`), which must stay out of the command's reach as the
// root's own `.git` does. Other files in the outer root stay writable.
TEST(SandboxExec, AWorktreeRootKeepsTheRepositoryItNames) {
  Scratch t;
  const std::string w = t / "w", main = t / "w/main", proj = t / "w/b/proj", marker = t / "fsmonitor-ran";
  fs::create_directories(t.root / "w/b");
  auto git = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/git", "-c", "user.name=u", "-c", "user.email=u@localhost"});
    return testing_support::run(args).exit_code;
  };
  ASSERT_EQ(git({"init", "-q", main}), 0);
  ASSERT_EQ(git({"-C", main, "commit", "-q", "--allow-empty", "-m", "start"}), 0);
  ASSERT_EQ(git({"-C", main, "worktree", "add", "-q", proj}), 0);
  const std::string monitor = " core.fsmonitor 'touch " + marker + "'";
  std::string script = attempt("git config --file " + main + "/.git/config" + monitor) +
                       attempt("git config --file " + main + "/.git/worktrees/proj/config.worktree" + monitor) +
                       attempt("echo x > " + main + "/f") + attempt("echo x > " + proj + "/f");
  const std::string profile = kBase + "(allow file-read*)\n" + protected_root(w) + protected_root(proj);
  for (const std::string& decided : {std::string(), decided_by_the_supervisor(w)}) {
    auto r = launch({"-p", profile + decided, "--", "/bin/sh", "-c", script});
    EXPECT_EQ(r.out, "nnyy") << decided << r.err;
    git({"-C", proj, "status"});
    EXPECT_FALSE(fs::exists(marker)) << decided;
  }
}

// The same worktree whose `.git` is a link to its `gitdir:` file kept
// elsewhere in the outer root: git reads the file through the link, so the
// folders it names stay out of the command's reach as well.
TEST(SandboxExec, AWorktreeRootLinkedToItsGitFileKeepsTheRepositoryItNames) {
  Scratch t;
  const std::string w = t / "w", main = t / "w/main", proj = t / "w/b/proj", marker = t / "fsmonitor-ran";
  fs::create_directories(t.root / "w/b");
  auto git = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/git", "-c", "user.name=u", "-c", "user.email=u@localhost"});
    return testing_support::run(args).exit_code;
  };
  ASSERT_EQ(git({"init", "-q", main}), 0);
  ASSERT_EQ(git({"-C", main, "commit", "-q", "--allow-empty", "-m", "start"}), 0);
  ASSERT_EQ(git({"-C", main, "worktree", "add", "-q", proj}), 0);
  fs::rename(t.root / "w/b/proj/.git", t.root / "w/b/gitfile");
  fs::create_symlink("../gitfile", t.root / "w/b/proj/.git");
  ASSERT_EQ(git({"-C", proj, "status", "-s"}), 0);
  const std::string monitor = " core.fsmonitor 'touch " + marker + "'";
  std::string script = attempt("git config --file " + main + "/.git/config" + monitor) +
                       attempt("git config --file " + main + "/.git/worktrees/proj/config.worktree" + monitor) +
                       attempt("echo x > " + main + "/f") + attempt("echo x > " + proj + "/f");
  const std::string profile = kBase + "(allow file-read*)\n" + protected_root(w) + protected_root(proj);
  for (const std::string& decided : {std::string(), decided_by_the_supervisor(w)}) {
    auto r = launch({"-p", profile + decided, "--", "/bin/sh", "-c", script});
    EXPECT_EQ(r.out, "nnyy") << decided << r.err;
    git({"-C", proj, "status"});
    EXPECT_FALSE(fs::exists(marker)) << decided;
  }
}

// A root's `.git` that is a link to a repository elsewhere in the outer
// root: its files are the root's repository, and stay read-only even to a
// call that opens one without creating anything. A `.git` in the outer
// root that another user made, leading into the nested root, is not the
// user's (git would refuse it) and takes nothing from the root.
TEST(SandboxExec, ALinkedRepositoryStaysReadOnly) {
  Scratch t;
  const std::string w = t / "w", proj = t / "w/b/proj", config = t / "w/main/.git/config";
  fs::create_directories(t.root / "w/b/proj");
  ASSERT_EQ(testing_support::run({"/usr/bin/git", "init", "-q", t / "w/main"}).exit_code, 0);
  fs::create_directory_symlink("../../main/.git", t.root / "w/b/proj/.git");
  std::ofstream(t.root / "w/b/.git") << "gitdir: " << proj << "\n";
  ASSERT_EQ(lchown((t / "w/b/.git").c_str(), 65534, 65534), 0);
  const std::string before = [&] {
    std::ifstream in(config);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  std::string script = attempt("python3 -c 'open(\"" + config + "\", \"r+\").write(\"[core]\\n\")'") +
                       attempt("echo x > " + proj + "/f");
  const std::string profile = kBase + "(allow file-read*)\n" + protected_root(w) + protected_root(proj);
  for (const std::string& decided : {std::string(), decided_by_the_supervisor(w)}) {
    auto r = launch({"-p", profile + decided, "--", "/bin/sh", "-c", script});
    EXPECT_EQ(r.out, "ny") << decided << r.err;
    std::ifstream in(config);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before) << decided;
  }
}

// The processes this test started that are still there (or not yet
// reaped): the keeper of held names is a sibling of the command, so a child
// of whoever started sandbox-exec.
std::set<pid_t> children() {
  std::set<pid_t> out;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    pid_t ppid = 0;
    if (close != std::string::npos && std::sscanf(line.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == getpid())
      out.insert(std::atoi(e->d_name));
  }
  if (d) closedir(d);
  return out;
}

// Waits for every child this test has beyond `before`.
void wait_for_children_but(const std::set<pid_t>& before) {
  for (pid_t p : children())
    if (!before.count(p)) waitpid(p, nullptr, 0);
}

// Why names cannot be held here (a kernel without Landlock's signal scope, a
// file system without user extended attributes), or nullopt when they can.
std::optional<std::string> holding_unavailable(const Scratch& t) {
  auto explained = launch({"--explain", "-p", kBase + protected_root(t / "probe"), "--", "/bin/true"});
  if (explained.out.find("held by the kernel") == std::string::npos)
    return "this kernel does not scope signals: names are decided by the supervisor";
  fs::create_directories(t / "probe");
  if (setxattr((t / "probe").c_str(), "user.tamsel.probe", "1", 1, 0) != 0)
    return "the scratch file system keeps no user extended attributes";
  return std::nullopt;
}

// Where every refused name can be held, the kernel holds it: one that is
// absent is made for the run, an empty read-only directory (a mount point)
// that can be neither filled, removed, renamed nor replaced, while other
// names are made by relative paths as usual; file calls still go to the
// supervisor, which decides every name that would make a repository in the
// root (an openat2 into /proc, which it would answer as itself, is refused). After the
// run it is gone; one left marked by a keeper that never finished goes too;
// one that is someone's own, or that someone filled from outside during the
// run, stays.
TEST(SandboxExec, RefusedNamesAreHeldByTheKernelForTheRun) {
  Scratch t;
  if (auto why = holding_unavailable(t)) GTEST_SKIP() << *why;
  t.file("w/made/file");
  t.file("user/.git/keep");
  fs::create_directories(t / "left/.git");
  fs::create_directories(t / "own/.git");
  ASSERT_EQ(setxattr((t / "left/.git").c_str(), "user.tamsel.made-for-sandbox", "1", 1, 0), 0);
  std::string probe = ESCAPE_PROBE_BIN;
  std::string script = "cd " + t / "w" + "\n" + attempt("test -d .git && test -z \"$(ls -A .git)\"") +
                       attempt("mkdir .git/hooks") + attempt("touch .git/config") + attempt("rmdir .git") +
                       attempt("mv .git moved") + attempt("mv made .git") + attempt("ln -s made .git") +
                       attempt("chmod 777 .git") +
                       attempt("mkdir d && touch f && echo x > g && mv g h && rm f && cd d && touch x && rm x") +
                       attempt(probe + " openat2 /proc/self/status | grep -q '^Name:.*escape-probe'");
  auto before = children();
  auto r = launch({"-p", kBase + "(allow file-read*)\n" + protected_root(t / "w"), "--", "/bin/sh", "-c", script});
  EXPECT_EQ(r.out, "ynnnnnnnyn") << r.err;
  wait_for_children_but(before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "w/.git")));
  EXPECT_TRUE(fs::exists(t / "w/d") && fs::exists(t / "w/h"));

  // Where a supervisor stays for unix sockets, nothing is held: the name
  // stays absent and the supervisor decides it (and refuses an openat2 into
  // /proc, which it would answer as itself).
  fs::create_directories(t / "sockets");
  auto decided = launch({"-p", kBase + "(allow file-read*)\n(allow network-outbound)\n" + protected_root(t / "sockets"),
                         "--", "/bin/sh", "-c",
                         "cd " + t / "sockets" + "\n" + attempt("test -e .git") + attempt("mkdir .git") +
                             attempt(probe + " openat2 /proc/self/status")});
  EXPECT_EQ(decided.out, "nnn") << decided.err;

  for (const char* root : {"left", "own"}) {
    auto r = launch({"-p", kBase + "(allow file-read*)\n" + protected_root(t / root), "--", "/bin/sh", "-c",
                     attempt("touch " + t / root + "/.git/x")});
    EXPECT_EQ(r.out, "n") << root << r.err;
  }
  wait_for_children_but(before);
  EXPECT_FALSE(fs::exists(t / "left/.git"));
  EXPECT_TRUE(fs::is_directory(t / "own/.git"));

  // Filled from outside while the command runs: someone's own from then on.
  testing_support::Child filled({SANDBOX_EXEC_BIN, "-p", kBase + "(allow file-read*)\n" + protected_root(t / "user"),
                                 "--", "/bin/sh", "-c", "echo ready; read x"});
  ASSERT_EQ(filled.read_line(), "ready");
  fs::create_directories(t / "fresh");
  testing_support::Child fresh(
      {SANDBOX_EXEC_BIN, "-p", kBase + "(allow file-read*)\n" + protected_root(t / "fresh"), "--", "/bin/sh", "-c",
       "echo ready; read x; cd " + t / "fresh" + "\n" + attempt("grep -q outside .git/config") +
           attempt("echo x >> .git/config") + "echo"});
  ASSERT_EQ(fresh.read_line(), "ready");
  std::ofstream(t / "fresh/.git/config") << "made outside\n";
  fresh.write("go\n");
  EXPECT_EQ(fresh.read_line(), "yn");
  filled.close_stdin();
  fresh.close_stdin();
  filled.wait();
  fresh.wait();
  wait_for_children_but(before);
  EXPECT_TRUE(fs::exists(t / "user/.git/keep"));
  EXPECT_TRUE(fs::exists(t / "fresh/.git/config"));
  char mark[8];
  EXPECT_LT(getxattr((t / "fresh/.git").c_str(), "user.tamsel.made-for-sandbox", mark, sizeof mark), 0);
}

// A held name lasts as long as any sandbox that holds it: one that ends
// first leaves it to the other, whose command can neither fill it nor
// signal the keeper that holds it; the last one removes it.
TEST(SandboxExec, HeldNamesOutlastEverySandboxThatHoldsThem) {
  Scratch t;
  if (auto why = holding_unavailable(t)) GTEST_SKIP() << *why;
  fs::create_directories(t / "w");
  const std::string profile = kBase + "(allow file-read*)\n" + protected_root(t / "w");
  auto before = children();
  testing_support::Child first({SANDBOX_EXEC_BIN, "-p", profile, "--", "/bin/sh", "-c",
                                "echo ready; read keeper; cd " + t / "w" + "\n" + attempt("kill -0 $keeper") +
                                    attempt("mkdir .git") + attempt("test -d .git") + "echo"});
  ASSERT_EQ(first.read_line(), "ready");
  auto with_first = children();
  // The keeper by its name: the supervisor, which decides the names that
  // would make a repository, is a new child too.
  pid_t keeper = 0;
  for (pid_t p : with_first) {
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (!before.count(p) && p != first.pid() && name == "name-keeper") keeper = p;
  }
  ASSERT_NE(keeper, 0);

  auto second = launch({"-p", profile, "--", "/bin/sh", "-c", attempt("test -d " + t / "w/.git")});
  EXPECT_EQ(second.out, "y") << second.err;
  wait_for_children_but(with_first);
  EXPECT_TRUE(fs::is_directory(t / "w/.git"));

  first.write(std::to_string(keeper) + "\n");
  EXPECT_EQ(first.read_line(), "nny");
  first.close_stdin();
  first.wait();
  wait_for_children_but(before);
  EXPECT_FALSE(fs::exists(t / "w/.git"));
}

// Names no rule can refuse are made and removed by the supervisor without a
// decision, where that cannot differ from deciding: next to a protected name,
// a name that only resembles it is made; the protected name still is not, by
// any road; inside a protected directory that exists nothing is made or
// removed. A writable root inside another one is pinned, so that its
// protected names cannot be moved away. Where a directory above a refused
// name could be moved into place (a read-only subpath whose parent does not
// exist yet), every name stays decided, and nothing that exists is moved to
// the refused name or above it: only an empty directory is made there.
TEST(SandboxExec, NamesNoRuleCanRefuseAreMadeWithoutADecision) {
  Scratch t;
  t.file("w/made/file");
  t.file("v/.git/config");
  fs::create_directories(t / "o/in");
  std::string w = t / "w", v = t / "v", o = t / "o";
  std::string near = "cd " + w + "\n" + attempt("touch .gitx") + attempt("mkdir .gi") + attempt("mkdir git") +
                     attempt("echo x > .git~") + attempt("ln -s made .git.lock") + attempt("mkfifo .git-fifo") +
                     attempt("rm .gitx .git~ .git.lock .git-fifo && rmdir .gi git") + attempt("mkdir .git") +
                     attempt("touch .git") + attempt("(set -C; echo x > .git)") + attempt("ln -s made .git") +
                     attempt("ln made/file .git") + attempt("mv made .git") + attempt("mkfifo .git") +
                     attempt("touch " + v + "/.git/new") + attempt("mkdir " + v + "/.git/hooks") +
                     attempt("rm " + v + "/.git/config") + attempt("rm made/file && rmdir made");
  auto quick = launch(
      {"-p", kBase + "(allow file-read*)\n" + protected_root(w) + protected_root(v) + decided_by_the_supervisor(w),
       "--", "/bin/sh", "-c", near});
  EXPECT_EQ(quick.out, "yyyyyyynnnnnnnnnny") << quick.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "w/.git")));
  EXPECT_TRUE(fs::exists(t / "v/.git/config"));

  struct Case {
    std::string name, writes, script;
  } cases[] = {
      {"a protected root inside another writable root that protects the same name",
       "(allow file-write* (require-all (subpath \"" + o + "\") (require-not (regex #\"^" + o +
           "/in/\\.git(/.*)?$\"))))\n" + protected_root(o + "/in"),
       "cd " + o + "\n" + attempt("mkdir -p t/.git && mv in in-old && mv t in") + attempt("touch in/.git/config") +
           attempt("mkdir in/.git/hooks") + attempt("rm -r t")},
      {"a read-only subpath whose parent is not there yet",
       "(allow file-write* (require-all (subpath \"" + w + "\") (require-not (subpath \"" + w + "/a/b\"))))\n",
       "cd " + w + "\n" + attempt("mkdir -p c/b && mv c a") + attempt("touch a/b/x") + attempt("mkdir a/b/y") +
           attempt("mkdir a && touch a/z")},
      {"a tree whose files may be written but no name made or removed in it",
       protected_root(o + "/in") + "(allow file-write-data (subpath \"" + v + "\"))\n",
       "cd " + v + "\n" + attempt("echo x >> .git/config") + attempt("touch new") + attempt("rm .git/config") +
           attempt("mkdir .git/hooks")},
  };
  const std::string expected[] = {"nnny", "nnny", "ynnn"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = launch({"-p", kBase + "(allow file-read*)\n" + cases[i].writes, "--", "/bin/sh", "-c", cases[i].script});
    EXPECT_EQ(r.out, expected[i]) << cases[i].name << "\n" << r.err;
  }
  auto explained = launch({"--explain", "-p", kBase + "(allow file-read*)\n" + protected_root(w), "--", "/bin/true"});
  EXPECT_NE(explained.out.find("names other than"), std::string::npos) << explained.out;
}

// A protected name of a writable root inside another writable root stays
// protected, though the outer root's rule alone would allow it: where it is
// held and where the supervisor decides it, by any road, moving the
// directories above it included. --explain says so.
TEST(SandboxExec, ANestedRootKeepsItsProtectedNames) {
  Scratch t;
  fs::create_directories(t / "outer/work/proj");
  t.file("outer/elsewhere/.git/config");
  const std::string outer = t / "outer", proj = t / "outer/work/proj";
  const std::string writes = "(allow file-write* (subpath \"" + outer + "\"))\n" + protected_root(proj);
  std::string script = "cd " + proj + "\n" + attempt("mkdir .git") + attempt("touch .git") +
                       attempt("mv " + outer + "/elsewhere/.git .git") +
                       attempt("mv " + outer + "/work " + outer + "/w2") + attempt("mv " + proj + " " + outer + "/p2") +
                       attempt("mkdir -p sub/.git") + attempt("mkdir -p sub/git && rmdir sub/git sub");
  for (const std::string& decided : {std::string(), decided_by_the_supervisor(outer)}) {
    auto r = launch({"-p", kBase + "(allow file-read*)\n" + writes + decided, "--", "/bin/sh", "-c", script});
    EXPECT_EQ(r.out, "nnnnnny") << decided << r.err;
    EXPECT_TRUE(testing_support::wait_until_absent(proj + "/.git"));
  }
  auto explained = launch({"--explain", "-p", kBase + "(allow file-read*)\n" + writes, "--", "/bin/true"});
  for (const std::string& line :
       {"read-only in every writable root that contains it (a read-only bind mount where it "
        "exists; where absent, held or decided as below): " +
            proj + "/.git",
        "pinned against rename and removal: " + proj, "pinned against rename and removal: " + outer + "/work"})
    EXPECT_NE(explained.out.find(line), std::string::npos) << line << "\n" << explained.out;
}

// Files made during the run that a deny-read pattern matches can be neither
// made nor read; those that were there can be neither removed nor replaced.
TEST(SandboxExec, DenyReadMatchesInsideAWritableRootStayOutOfReach) {
  Scratch t;
  t.file("w/k.pem");
  t.file("w/plain.txt");
  t.file("w/sub/keep");
  std::string w = t / "w";
  std::string rx = "#\"^" + w + "/(.*/)?[^/]*\\.pem$\"";
  std::string profile =
      kBase + "(allow file-read*)\n(allow file-write* (subpath \"" + w +
      "\"))\n(allow file-write-data (require-all (path \"/dev/null\") (vnode-type CHARACTER-DEVICE)))\n"
      "(deny file-read* (regex " +
      rx + "))\n(deny file-write* (regex " + rx + "))\n";
  std::string script = "cd " + w + "\n" + attempt("echo x > new.pem") + attempt("cat new.pem") +
                       attempt("cp plain.txt copy.pem") + attempt("mv plain.txt moved.pem") +
                       attempt("ln plain.txt linked.pem") + attempt("mkdir -p d && echo x > d/deep.pem") +
                       attempt("rm k.pem") + attempt("mv k.pem k.txt") + attempt("mv plain.txt k.pem") +
                       attempt("echo x > k.pem") + attempt("cat k.pem") +
                       attempt("echo x > sub/new.txt && cat sub/new.txt");
  auto r = launch({"-p", profile, "--", "/bin/sh", "-c", script});
  EXPECT_EQ(r.out, "nnnnnnnnnnny") << r.err;
  EXPECT_TRUE(fs::exists(t / "w/k.pem"));
}

// The processes started from sandbox-exec that still carry its arguments:
// after the command's exec, only the supervisor or the name keeper does.
// A process may end while it is read: what cannot be read carries nothing.
int carrying(const std::string& marker) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const int fd = ::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmdline;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) cmdline.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    if (cmdline.find(marker) != std::string::npos) ++n;
  }
  return n;
}

// Waits for done, up to 30 s: a loaded machine may take seconds to end a process.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(SandboxExec, TheSupervisorEndsWithTheCommand) {
  Scratch t;
  fs::create_directories(t / "w");
  std::string marker = "; supervisor of test " + std::to_string(getpid());
  std::string profile = kBase + "(allow file-read*)\n" + protected_root(t / "w") + marker + "\n";
  auto r = launch({"-p", profile, "--", "/bin/sh", "-c", "touch " + t / "w/f"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(eventually([&] { return carrying(marker) == 0; }));

  pid_t pid = fork();
  if (pid == 0) {
    execl(SANDBOX_EXEC_BIN, SANDBOX_EXEC_BIN, "-p", profile.c_str(), "--", "/bin/sleep", "30", nullptr);
    _exit(127);
  }
  EXPECT_TRUE(eventually([&] { return carrying(marker) == 1; }));
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(eventually([&] { return carrying(marker) == 0; }));
}

}  // namespace
