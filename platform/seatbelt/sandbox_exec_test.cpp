// The sandbox launcher run as the helper runs it: -p, -D definitions, the
// command; what the command may then do.

#include <unistd.h>

#include <filesystem>
#include <fstream>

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
  for (const char* line : {"user namespace: the caller's own uid and gid mapped, as root too; every capability dropped",
                           "hostname: private UTS namespace", "mounts: everything remounted read-only"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  auto full = launch({"--explain", "-p", "(version 1)(allow default)", "--", "/bin/true"});
  EXPECT_NE(full.out.find("mounts: left writable (write access everywhere)"), std::string::npos) << full.out;
}

}  // namespace
