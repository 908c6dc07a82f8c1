#include "quillet-protocol/src/writable_roots.hpp"

#include <gtest/gtest.h>

#include "common/log/log.hpp"
#include "common/testing/fixtures.hpp"
#include "quillet-protocol/src/policy_test_support.hpp"

namespace quillet {
namespace {

using namespace quillet::test;
using testing_support::TempDir;
constexpr auto R = FileSystemAccess::Read;
constexpr auto W = FileSystemAccess::Write;
constexpr auto D = FileSystemAccess::Deny;
const std::vector<std::string> kAllNames{".git", ".agents", ".quillet"};

std::vector<std::string> texts(const std::vector<AbsolutePathBuf>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.str());
  return out;
}

FileSystemPolicyEntry root_read() { return special_entry(SpecialPolicyPath::filesystem_root(), R); }

TEST(WritableRoots, FullDiskWriteHasNoRoots) {
  auto policy = restricted({special_entry(SpecialPolicyPath::filesystem_root(), W)});
  EXPECT_TRUE(writable_roots_with_protected_subpaths(policy, "/w").empty());
}

TEST(WritableRoots, CheckoutMetadataStaysReadOnly) {
  TempDir tmp;
  std::string w = tmp.mkdir("w");
  tmp.mkdir("w/.git");
  tmp.mkdir("w/.agents");
  std::string elsewhere = tmp.mkdir("elsewhere");
  auto policy = restricted({root_read(), path_entry(w, W)});

  auto roots = writable_roots_with_protected_subpaths(policy, elsewhere);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].root.str(), w);
  EXPECT_EQ(texts(roots[0].read_only_subpaths), (std::vector<std::string>{w + "/.git", w + "/.agents"}));
  EXPECT_EQ(roots[0].protected_names, kAllNames);

  // Below the command's own cwd, .quillet is protected before it exists.
  roots = writable_roots_with_protected_subpaths(policy, w);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(texts(roots[0].read_only_subpaths),
            (std::vector<std::string>{w + "/.git", w + "/.agents", w + "/.quillet"}));
}

TEST(WritableRoots, MissingGitIsStillAProtectedName) {
  TempDir tmp;
  std::string w = tmp.mkdir("w");
  auto roots = writable_roots_with_protected_subpaths(restricted({path_entry(w, W)}), "/elsewhere");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_TRUE(roots[0].read_only_subpaths.empty());
  EXPECT_EQ(roots[0].protected_names, kAllNames);
}

TEST(WritableRoots, WorktreeGitFileProtectsItsTarget) {
  TempDir tmp;
  std::string target = tmp.mkdir("repos/main/.git/worktrees/w");
  struct Case {
    const char* name;
    std::string pointer;
  } cases[] = {
      {"absolute", "gitdir: " + target + "\n"},
      {"relative", "gitdir: ../main/.git/worktrees/w"},
      {"spaced", "  gitdir :   ../main/.git/worktrees/w  \n\n"},
  };
  for (const auto& c : cases) {
    std::string w = tmp.mkdir("repos/w");
    tmp.write("repos/w/.git", c.pointer);
    logging::ScopedCapture capture;
    auto roots = writable_roots_with_protected_subpaths(restricted({path_entry(w, W)}), "/elsewhere");
    ASSERT_EQ(roots.size(), 1u) << c.name;
    EXPECT_EQ(texts(roots[0].read_only_subpaths), (std::vector<std::string>{target, w + "/.git"})) << c.name;
    EXPECT_TRUE(capture.sink().events().empty()) << c.name;
  }
}

TEST(WritableRoots, MalformedGitFileLogsOnceAndKeepsItProtected) {
  TempDir tmp;
  std::string w = tmp.mkdir("w");
  const std::string git = w + "/.git";
  struct Case {
    std::string content;
    std::string message;
  } cases[] = {
      {"\xff\xfe", "Failed to read " + git + " for gitdir pointer: stream did not contain valid UTF-8"},
      {"gitdir:", "Expected " + git + " to contain a gitdir pointer, but it was empty."},
      {"gitdir:   \n", "Expected " + git + " to contain a gitdir pointer, but it was empty."},
      {"GITDIR: x", "Expected " + git + " to contain a gitdir pointer, but it did not match `gitdir: <path>`."},
      {"x", "Expected " + git + " to contain a gitdir pointer, but it did not match `gitdir: <path>`."},
      {"", "Expected " + git + " to contain a gitdir pointer, but it did not match `gitdir: <path>`."},
      {"gitdir: ../gone", "Resolved gitdir path " + tmp.path() + "/gone does not exist."},
  };
  for (const auto& c : cases) {
    tmp.write("w/.git", c.content);
    logging::ScopedCapture capture;
    auto roots = writable_roots_with_protected_subpaths(restricted({path_entry(w, W)}), "/elsewhere");
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(texts(roots[0].read_only_subpaths), std::vector<std::string>{git}) << c.content;
    auto events = capture.sink().events();
    ASSERT_EQ(events.size(), 1u) << c.content;
    EXPECT_EQ(events[0].level, logging::Level::Error);
    EXPECT_EQ(events[0].message, c.message);
  }
}

TEST(WritableRoots, ExplicitEntriesDecideInsideTheRoot) {
  TempDir tmp;
  std::string w = tmp.mkdir("w");
  tmp.mkdir("w/.git");

  auto git_writable =
      writable_roots_with_protected_subpaths(restricted({path_entry(w, W), path_entry(w + "/.git", W)}), "/elsewhere");
  // /w/.git is its own write grant: a root of its own, and not protected in /w.
  ASSERT_EQ(git_writable.size(), 2u);
  EXPECT_EQ(git_writable[0].protected_names, (std::vector<std::string>{".agents", ".quillet"}));
  EXPECT_TRUE(git_writable[0].read_only_subpaths.empty());
  EXPECT_EQ(git_writable[1].root.str(), w + "/.git");

  auto carve_outs =
      writable_roots_with_protected_subpaths(restricted({path_entry(w, W), path_entry(w + "/docs", R),
                                                         path_entry(w + "/secret", D), path_entry("/outside", R)}),
                                             "/elsewhere");
  ASSERT_EQ(carve_outs.size(), 1u);
  EXPECT_EQ(texts(carve_outs[0].read_only_subpaths),
            (std::vector<std::string>{w + "/.git", w + "/docs", w + "/secret"}));

  auto rewritten = writable_roots_with_protected_subpaths(
      restricted({path_entry(w, W), path_entry(w + "/docs", R), path_entry(w + "/docs", W)}), "/elsewhere");
  ASSERT_EQ(rewritten.size(), 2u);
  EXPECT_EQ(texts(rewritten[0].read_only_subpaths), std::vector<std::string>{w + "/.git"});

  // A Read entry for exactly the protected directory brings it back as a carve-out.
  auto git_read =
      writable_roots_with_protected_subpaths(restricted({path_entry(w, W), path_entry(w + "/.git", R)}), "/elsewhere");
  ASSERT_EQ(git_read.size(), 1u);
  EXPECT_EQ(texts(git_read[0].read_only_subpaths), std::vector<std::string>{w + "/.git"});

  EXPECT_TRUE(writable_roots_with_protected_subpaths(restricted({path_entry(w, W), path_entry(w, D)}), "/e").empty());
}

TEST(WritableRoots, TopLevelAliasesShareOneRoot) {
  // /bin is a link to /usr/bin on this machine: the same shape as /tmp on macOS.
  auto roots = writable_roots_with_protected_subpaths(
      restricted({path_entry("/bin", W), path_entry("/usr/bin", W), path_entry("/bin/secret", D)}), "/elsewhere");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].root.str(), "/usr/bin");
  EXPECT_EQ(texts(roots[0].read_only_subpaths), std::vector<std::string>{"/usr/bin/secret"});

  EXPECT_EQ(normalize_writable_root(AbsolutePathBuf::from_absolute("/bin/x/y").value()).str(), "/usr/bin/x/y");
  EXPECT_EQ(normalize_writable_root(AbsolutePathBuf::from_absolute("/").value()).str(), "/");
  TempDir tmp;
  tmp.mkdir("real");
  std::string link = tmp.symlink("link", tmp / "real");
  // Only the top-level component is resolved.
  EXPECT_EQ(normalize_writable_root(AbsolutePathBuf::from_absolute(link + "/x").value()).str(), link + "/x");
}

TEST(WritableRoots, FilesystemRootWithReadCarveOuts) {
  auto roots =
      writable_roots_with_protected_subpaths(restricted({special_entry(SpecialPolicyPath::filesystem_root(), W),
                                                         path_entry("/etc", R), path_entry("/bin", R)}),
                                             "/nonexistent-cwd");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].root.str(), "/");
  EXPECT_EQ(texts(roots[0].read_only_subpaths), (std::vector<std::string>{"/etc", "/usr/bin"}));
}

}  // namespace
}  // namespace quillet
