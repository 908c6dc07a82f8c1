// The sandbox launcher run as the helper runs it: -p, -D definitions, the
// command; what the command may then do.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/subprocess.hpp"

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
}

// A protected name that does not exist yet cannot be made by any road:
// directly, through a link, by renaming or linking onto it, from a subfolder.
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
  auto r = launch({"-p", kBase + "(allow file-read*)\n" + protected_root(t / "w"), "--", "/bin/sh", "-c", script});
  EXPECT_EQ(r.out, "nnnnnnnnnyy") << r.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "w/.git")));
}

// Names no rule can refuse are made and removed by the supervisor without a
// decision, where that cannot differ from deciding: next to a protected name,
// a name that only resembles it is made; the protected name still is not, by
// any road; inside a protected directory that exists nothing is made or
// removed. Where a directory above a refused name could be moved into place
// (a writable root inside another one, unpinned; a read-only subpath whose
// parent does not exist yet), every name stays decided, and what lands under
// the refused name by a rename still cannot be added to.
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
      {"-p", kBase + "(allow file-read*)\n" + protected_root(w) + protected_root(v), "--", "/bin/sh", "-c", near});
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
           attempt("mkdir in/.git/hooks") + attempt("rm -r in-old")},
      {"a read-only subpath whose parent is not there yet",
       "(allow file-write* (require-all (subpath \"" + w + "\") (require-not (subpath \"" + w + "/a/b\"))))\n",
       "cd " + w + "\n" + attempt("mkdir -p c/b && mv c a") + attempt("touch a/b/x") + attempt("mkdir a/b/y") +
           attempt("touch a/z")},
      {"a tree whose files may be written but no name made or removed in it",
       protected_root(o + "/in") + "(allow file-write-data (subpath \"" + v + "\"))\n",
       "cd " + v + "\n" + attempt("echo x >> .git/config") + attempt("touch new") + attempt("rm .git/config") +
           attempt("mkdir .git/hooks")},
  };
  const std::string expected[] = {"ynny", "ynny", "ynnn"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = launch({"-p", kBase + "(allow file-read*)\n" + cases[i].writes, "--", "/bin/sh", "-c", cases[i].script});
    EXPECT_EQ(r.out, expected[i]) << cases[i].name << "\n" << r.err;
  }
  auto explained = launch({"--explain", "-p", kBase + "(allow file-read*)\n" + protected_root(w), "--", "/bin/true"});
  EXPECT_NE(explained.out.find("names other than"), std::string::npos) << explained.out;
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
// after the command's exec, only the supervisor does.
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
