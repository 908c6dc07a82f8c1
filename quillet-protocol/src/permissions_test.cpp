#include "quillet-protocol/src/permissions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/testing/fixtures.hpp"
#include "quillet-protocol/src/policy_test_support.hpp"

namespace quillet {
namespace {

using namespace quillet::test;
using testing_support::ScopedCwd;
using testing_support::ScopedEnv;
using testing_support::TempDir;
constexpr auto R = FileSystemAccess::Read;
constexpr auto W = FileSystemAccess::Write;
constexpr auto D = FileSystemAccess::Deny;

std::vector<std::string> texts(const std::vector<AbsolutePathBuf>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.str());
  return out;
}

TEST(AccessDecision, DeepestEntryWinsThenDenyOverWriteOverRead) {
  ScopedEnv tmpdir("TMPDIR", std::nullopt);
  struct Case {
    const char* name;
    std::vector<FileSystemPolicyEntry> entries;
    const char* path;
    FileSystemAccess want;
  } cases[] = {
      {"deeper read inside write", {path_entry("/a", W), path_entry("/a/b", R)}, "/a/b/c", R},
      {"write outside the deeper read", {path_entry("/a", W), path_entry("/a/b", R)}, "/a/x", W},
      {"nothing covers", {path_entry("/a", W), path_entry("/a/b", R)}, "/c", D},
      {"deeper write inside deny", {path_entry("/a", D), path_entry("/a/b", W)}, "/a/b/c", W},
      {"read then deny", {path_entry("/a", R), path_entry("/a", D)}, "/a/x", D},
      {"deny then read", {path_entry("/a", D), path_entry("/a", R)}, "/a/x", D},
      {"read then write", {path_entry("/a", R), path_entry("/a", W)}, "/a/x", W},
      {"write then read", {path_entry("/a", W), path_entry("/a", R)}, "/a/x", W},
      {"root read", {special_entry(SpecialPolicyPath::filesystem_root(), R), path_entry("/w", W)}, "/etc/hosts", R},
      {"root read, write below",
       {special_entry(SpecialPolicyPath::filesystem_root(), R), path_entry("/w", W)},
       "/w/f",
       W},
      {"whole components", {path_entry("/a/b", W)}, "/a/bc", D},
      {"relative against cwd", {path_entry("/w/src", W)}, "src/main.c", W},
      {"dot segments", {path_entry("/w/src", W)}, "/w/x/../src/./f", W},
      {"project roots", {special_entry(SpecialPolicyPath::project_roots(), R)}, "/w/any", R},
      {"project subpath", {special_entry(SpecialPolicyPath::project_roots("docs"), W)}, "/w/docs/a", W},
      {"project subpath only", {special_entry(SpecialPolicyPath::project_roots("docs"), W)}, "/w/src", D},
      {"platform minimum grants nothing", {special_entry(SpecialPolicyPath::platform_minimum(), R)}, "/usr/lib", D},
      {"system tmp", {special_entry(SpecialPolicyPath::system_tmp(), W)}, "/tmp/x", W},
      {"tmpdir unset", {special_entry(SpecialPolicyPath::env_tmpdir(), W)}, "/tmp/x", D},
      {"globs never decide", {glob_entry("/w/*", W)}, "/w/x", D},
      {"unrepresentable query", {special_entry(SpecialPolicyPath::filesystem_root(), W)}, "/c:/x", D},
      {"unrepresentable entry skipped", {path_entry("/c:/x", D), path_entry("/", R)}, "/a", R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restricted(c.entries).resolve_access_with_cwd(c.path, "/w"), c.want) << c.name;
  }
}

TEST(AccessDecision, HomeTmpdirAndUnrestricted) {
  TempDir tmp;
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv tmpdir("TMPDIR", "/var/tmpdir");
  auto policy = restricted({path_entry("/home/u", W), special_entry(SpecialPolicyPath::env_tmpdir(), R)});
  EXPECT_EQ(policy.resolve_access_with_cwd("~/x", "/w"), W);
  EXPECT_EQ(policy.resolve_access_with_cwd("/var/tmpdir/f", "/w"), R);
  EXPECT_EQ(restricted({path_entry("/w", W)}).resolve_access_with_cwd("x", "~/../../w"), W);

  FileSystemSandboxPolicy open{FileSystemPolicyKind::Unrestricted, {}};
  EXPECT_EQ(open.resolve_access_with_cwd("/anything", "/w"), W);
  EXPECT_TRUE(open.can_write_path_with_cwd("/w/.git/config", "/w"));

  // A cwd that cannot be made absolute denies, even without restrictions.
  std::string gone = tmp.mkdir("gone");
  ScopedCwd cwd(gone);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  EXPECT_EQ(open.resolve_access_with_cwd("/x", "relative"), D);
  EXPECT_FALSE(open.can_write_path_with_cwd("/x", "relative"));
  EXPECT_EQ(open.resolve_access_with_cwd("/x", "/w"), W);
}

TEST(AccessDecision, OtherConventionsNeverMatch) {
  auto windows = PathUri::parse("file:///C:/w").value();
  auto policy = restricted({{windows, W}, path_entry("/C:", R)});
  auto cwd = PathUri::from_abs_path(AbsolutePathBuf::from_absolute("/w").value());
  auto uris = resolve_entries_to_uris(policy.entries, UriResolutionContext{cwd, {cwd}, {}});
  // The Windows URI is dropped; "/C:" is held as a POSIX fallback and kept.
  ASSERT_EQ(uris.size(), 1u);
  EXPECT_TRUE(uris[0].first.is_unrepresentable());
  EXPECT_EQ(policy.resolve_access_with_cwd("/C:/w/x", "/w"), D);
}

TEST(CanWrite, ProtectsMetadataDirectoriesUnlessExplicitlyGranted) {
  auto plain = restricted({special_entry(SpecialPolicyPath::filesystem_root(), R), path_entry("/w", W)});
  auto hooks = plain;
  hooks.entries.push_back(path_entry("/w/.git/hooks", W));
  struct Case {
    const FileSystemSandboxPolicy* policy;
    const char* path;
    bool want;
  } cases[] = {
      {&plain, "/w/.git", false},        {&plain, "/w/.git/config", false},
      {&plain, "/w/.agents/x", false},   {&plain, "/w/.quillet/y", false},
      {&plain, "/w/.gitignore", true},   {&plain, "/w/.gitmodules", true},
      {&plain, "/w/src/.git", true},     {&plain, "/etc/x", false},
      {&plain, ".git/HEAD", false},      {&hooks, "/w/.git/hooks/pre-commit", true},
      {&hooks, "/w/.git/config", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.policy->can_write_path_with_cwd(c.path, "/w"), c.want) << c.path;
}

TEST(FullDiskAccess, CarveOutsDecide) {
  auto root = [](FileSystemAccess a) { return special_entry(SpecialPolicyPath::filesystem_root(), a); };
  struct Case {
    const char* name;
    std::vector<FileSystemPolicyEntry> entries;
    bool write;
    bool read;
  } cases[] = {
      {"root write alone", {root(W)}, true, true},
      {"plus a read carve-out", {root(W), path_entry("/x", R)}, false, true},
      {"read carve-out rewritten", {root(W), path_entry("/x", R), path_entry("/x", W)}, true, true},
      {"platform minimum", {root(W), special_entry(SpecialPolicyPath::platform_minimum(), R)}, true, true},
      {"read of /", {root(W), path_entry("/", R)}, true, true},
      {"root read", {root(W), root(R)}, true, true},
      {"deny concrete", {root(W), path_entry("/x", D)}, false, false},
      {"deny root", {root(W), root(D)}, false, false},
      {"deny project roots", {root(W), special_entry(SpecialPolicyPath::project_roots(), D)}, false, false},
      {"deny tmpdir", {root(W), special_entry(SpecialPolicyPath::env_tmpdir(), D)}, false, false},
      {"deny platform minimum", {root(W), special_entry(SpecialPolicyPath::platform_minimum(), D)}, true, false},
      {"glob read", {root(W), glob_entry("/x/*", R)}, false, true},
      {"system tmp read covered by /tmp",
       {root(W), special_entry(SpecialPolicyPath::system_tmp(), R), path_entry("/tmp", W)},
       true,
       true},
      {"/tmp read covered by system tmp",
       {root(W), path_entry("/tmp", R), special_entry(SpecialPolicyPath::system_tmp(), W)},
       true,
       true},
      {"project subpaths differ",
       {root(W), special_entry(SpecialPolicyPath::project_roots("a"), R),
        special_entry(SpecialPolicyPath::project_roots("b"), W)},
       false,
       true},
      {"root read only", {root(R)}, false, true},
      {"no root", {path_entry("/", W)}, false, false},
  };
  for (const auto& c : cases) {
    auto policy = restricted(c.entries);
    EXPECT_EQ(policy.has_full_disk_write_access(), c.write) << c.name;
    EXPECT_EQ(policy.has_full_disk_read_access(), c.read) << c.name;
  }
  FileSystemSandboxPolicy open{FileSystemPolicyKind::Unrestricted, {path_entry("/x", D)}};
  EXPECT_TRUE(open.has_full_disk_write_access());
  EXPECT_TRUE(open.has_full_disk_read_access());
}

TEST(ResolvedRoots, ReadableAndUnreadableRoots) {
  auto root_read = special_entry(SpecialPolicyPath::filesystem_root(), R);
  EXPECT_TRUE(restricted({root_read}).get_readable_roots_with_cwd("/w").empty());
  auto with_deny = restricted({root_read, path_entry("/nonexistent-x", D)});
  auto readable = texts(with_deny.get_readable_roots_with_cwd("/w"));
  ASSERT_FALSE(readable.empty());
  EXPECT_EQ(readable.front(), "/");
  EXPECT_EQ(texts(with_deny.get_unreadable_roots_with_cwd("/w")), std::vector<std::string>{"/nonexistent-x"});

  TempDir tmp;
  std::string a = tmp.mkdir("a"), ab = tmp.mkdir("a/b");
  auto nested = restricted({path_entry(a, D), path_entry(ab, R)});
  EXPECT_EQ(texts(nested.get_unreadable_roots_with_cwd("/w")), std::vector<std::string>{a});
  EXPECT_EQ(texts(nested.get_readable_roots_with_cwd("/w")), std::vector<std::string>{ab});

  auto tie = restricted({path_entry(ab, D), path_entry(ab, W), path_entry(a, R)});
  EXPECT_EQ(texts(tie.get_unreadable_roots_with_cwd("/w")), std::vector<std::string>{ab});
  EXPECT_EQ(texts(tie.get_readable_roots_with_cwd("/w")), std::vector<std::string>{a});

  auto deny_root =
      restricted({path_entry("/", D), path_entry(a, R), special_entry(SpecialPolicyPath::filesystem_root(), D)});
  EXPECT_TRUE(deny_root.get_unreadable_roots_with_cwd("/w").empty());

  // Top-level aliases are resolved, existing or not below them.
  auto alias = restricted({path_entry("/bin", R), path_entry("/usr/bin", R), path_entry("/bin/missing/x", D)});
  EXPECT_EQ(texts(alias.get_readable_roots_with_cwd("/w")), std::vector<std::string>{"/usr/bin"});
  EXPECT_EQ(texts(alias.get_unreadable_roots_with_cwd("/w")), std::vector<std::string>{"/usr/bin/missing/x"});
}

TEST(ResolvedRoots, SymbolicEntriesOnThePathLevel) {
  TempDir tmp;
  std::string t = tmp.mkdir("t");
  auto policy =
      restricted({special_entry(SpecialPolicyPath::env_tmpdir(), R), special_entry(SpecialPolicyPath::system_tmp(), R),
                  special_entry(SpecialPolicyPath::project_roots("sub"), R),
                  special_entry(SpecialPolicyPath::platform_minimum(), R), glob_entry("/g/*", R)});
  {
    ScopedEnv tmpdir("TMPDIR", t);
    auto resolved = resolved_entries_with_cwd(policy.entries, "/w");
    std::vector<std::string> got;
    for (const auto& [p, a] : resolved) got.push_back(p.str());
    EXPECT_EQ(got, (std::vector<std::string>{t, "/tmp", "/w/sub"}));
  }
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv tmpdir("TMPDIR", value);
    EXPECT_EQ(resolved_entries_with_cwd(policy.entries, "/w").size(), 2u);
    EXPECT_TRUE(tmpdir_path_uris().empty());
  }
}

TEST(UnreadableGlobs, ResolveAgainstTheCwdSortAndDedup) {
  auto policy = restricted({glob_entry("b/*.pem", D), glob_entry("/x/*.key", D), glob_entry("b/*.pem", D),
                            glob_entry("/r/*", R), glob_entry("./c/../d/**", D)});
  EXPECT_EQ(policy.get_unreadable_globs_with_cwd("/w"),
            (std::vector<std::string>{"/w/b/*.pem", "/w/d/**", "/x/*.key"}));
  EXPECT_EQ(restricted({glob_entry("b/*", D)}).get_unreadable_globs_with_cwd("rel"),
            std::vector<std::string>{"rel/b/*"});
  EXPECT_EQ(restricted({glob_entry("/a/\xff*", D)}).get_unreadable_globs_with_cwd("/w"),
            std::vector<std::string>{"/a/\xef\xbf\xbd*"});
  FileSystemSandboxPolicy open{FileSystemPolicyKind::Unrestricted, {glob_entry("/x/*", D)}};
  EXPECT_TRUE(open.get_unreadable_globs_with_cwd("/w").empty());
}

TEST(DedupPaths, ComparesComponentsAndOptionallyCanonicalises) {
  auto p = [](const char* s) { return AbsolutePathBuf::from_absolute(s).value(); };
  EXPECT_EQ(texts(dedup_paths({p("/bin"), p("/usr/bin"), p("/bin/")}, false)),
            (std::vector<std::string>{"/bin", "/usr/bin"}));
  EXPECT_EQ(texts(dedup_paths({p("/bin"), p("/usr/bin")}, true)), std::vector<std::string>{"/usr/bin"});
  EXPECT_EQ(canonicalize_existing_prefix(p("/bin/not-here/x")).str(), "/usr/bin/not-here/x");
  TempDir tmp;
  tmp.mkdir("real");
  tmp.symlink("link", tmp / "real");
  // A link below the top level keeps its name.
  EXPECT_EQ(canonicalize_existing_prefix(p((tmp / "link/missing").c_str())).str(), tmp / "link/missing");
}

}  // namespace
}  // namespace quillet
