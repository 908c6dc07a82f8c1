#include "quillet-utils-absolute-path/absolute_path.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/testing/fixtures.hpp"

namespace quillet {
namespace {

using testing_support::ScopedCwd;
using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(Absolutize, NormalisesAbsolutePathsLexically) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/./b//c/", "/a/b/c"}, {"/a/b/../../..", "/"},     {"/..", "/"},           {"/../x", "/x"}, {"/", "/"},
      {"//a//", "/a"},          {"/a/.../.b", "/a/.../.b"}, {"/a/~/~u", "/a/~/~u"},
  };
  for (const auto& c : cases) {
    auto r = absolutize(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(Absolutize, TakesRelativePathsAgainstTheCurrentDirectory) {
  TempDir tmp;
  std::string w = tmp.mkdir("w");
  ScopedCwd cwd(w);
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"x/../y", w + "/y"},
      {"", w},
      {"../..", lexically_normalize(w + "/../..")},
      {"proj", w + "/proj"},
  };
  for (const auto& c : cases) {
    auto r = absolutize(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  auto built = AbsolutePathBuf::try_from("proj");
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->str(), w + "/proj");
}

TEST(Absolutize, FailsWithTheSystemErrorWhenTheCurrentDirectoryIsGone) {
  TempDir tmp;
  std::string gone = tmp.mkdir("gone");
  ScopedCwd cwd(gone);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);

  auto relative = absolutize("x");
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().message(), os_error_text(ENOENT));
  EXPECT_FALSE(AbsolutePathBuf::try_from("x").ok());
  EXPECT_FALSE(canonicalize_preserving_symlinks("x").ok());
  // An absolute input never needs the current directory.
  EXPECT_TRUE(absolutize("/x").ok());
  EXPECT_TRUE(canonicalize_preserving_symlinks("/x").ok());
}

TEST(AbsolutizeFrom, JoinsOntoTheBase) {
  struct Case {
    const char* path;
    const char* base;
    const char* out;
  } cases[] = {
      {"b", "/a/", "/a/b"},  {"/c", "/a", "/c"}, {"..", "/", "/"},
      {"x", "rel", "rel/x"}, {"", "", "."},      {"../../x", "/a", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(absolutize_from(c.path, c.base), c.out) << c.path << " on " << c.base;
}

TEST(HomeExpansion, ExpandsOnlyTheCurrentUsersHome) {
  struct Case {
    const char* home;
    const char* in;
    const char* out;
  } cases[] = {
      {"/Users/u", "~", "/Users/u"},   {"/Users/u", "~/p", "/Users/u/p"},  {"/Users/u", "~//p", "/Users/u/p"},
      {"/Users/u", "~/", "/Users/u/"}, {"/Users/u", "~u/p", "~u/p"},       {"/Users/u", "~x", "~x"},
      {"/Users/u", "a/~/b", "a/~/b"},  {"/Users/u/", "~/p", "/Users/u/p"}, {"/Users/u", "", ""},
      {"/Users/u", "/~/p", "/~/p"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(AbsolutePathBuf::maybe_expand_home_directory(c.in), c.out) << c.home << " " << c.in;
  }
  ScopedEnv home("HOME", "/Users/u");
  EXPECT_EQ(AbsolutePathBuf::try_from("~/")->str(), "/Users/u");
  // Not valid UTF-8: left alone.
  EXPECT_EQ(AbsolutePathBuf::maybe_expand_home_directory("~/\xff"), "~/\xff");
}

TEST(HomeExpansion, FallsBackToTheUserDatabaseThenGivesUp) {
  {
    ScopedEnv home("HOME", "");
    auto expected = home_directory();
    ASSERT_TRUE(expected.has_value()) << "this user has no home in the user database";
    EXPECT_EQ(AbsolutePathBuf::maybe_expand_home_directory("~/p"), *expected + "/p");
  }
  // No home from either source: ~/p stays and becomes relative to the cwd.
  EXPECT_EQ(expand_home_directory("~/p", std::nullopt), "~/p");
  TempDir tmp;
  ScopedCwd cwd(tmp.path());
  EXPECT_EQ(absolutize(expand_home_directory("~/p", std::nullopt)).value(), tmp.path() + "/~/p");
  // ~user built into a path: the current directory joined with it.
  EXPECT_EQ(AbsolutePathBuf::try_from("~user/x")->str(), tmp.path() + "/~user/x");
}

TEST(WindowsDevicePath, RewritesOnlyDevicePrefixes) {
  // B stands for one backslash, as in the examples this mirrors.
  auto b = [](std::string s) {
    for (auto& ch : s)
      if (ch == 'B') ch = '\\';
    return s;
  };
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"BB?BUNCBsrvBshare", "BBsrvBshare"},
      {"BB.BUNCBsrv", "BBsrv"},
      {"BB?BuncBsrv", std::nullopt},
      {"BB?BC:Bx", "C:Bx"},
      {"BB.Bd:/x", "d:/x"},
      {"BB?BC:", std::nullopt},
      {"BB?B1:Bx", std::nullopt},
      {"C:Bx", std::nullopt},
      {"BB?", std::nullopt},
      {"BB?BUNCB", "BB"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> want;
    if (c.out) want = b(*c.out);
    EXPECT_EQ(normalize_windows_device_path(b(c.in)), want) << c.in;
  }
}

TEST(CanonicalizePreservingSymlinks, ResolvesTopLevelAliasesOnly) {
  // /bin is a link directly below the root here: resolved.
  auto bin = canonicalize_preserving_symlinks("/bin/ls");
  ASSERT_TRUE(bin.ok());
  EXPECT_EQ(bin->str(), std::filesystem::canonical("/bin/ls").string());

  TempDir tmp;
  tmp.mkdir("real/dir");
  tmp.write("real/dir/f", "x");
  tmp.symlink("link", tmp / "real/dir");
  // A link below the top level keeps its logical name.
  EXPECT_EQ(canonicalize_preserving_symlinks(tmp / "link/f")->str(), tmp / "link/f");
  // Without any nested link the real path comes back.
  EXPECT_EQ(canonicalize_preserving_symlinks(tmp / "real/./dir/f")->str(), tmp / "real/dir/f");
  // A missing path keeps its logical form.
  EXPECT_EQ(canonicalize_preserving_symlinks(tmp / "real/missing/../x")->str(), tmp / "real/x");
  // A dangling nested link: realpath fails, the logical form stays.
  tmp.symlink("dangling", tmp / "nowhere");
  EXPECT_EQ(canonicalize_preserving_symlinks(tmp / "dangling")->str(), tmp / "dangling");
}

TEST(PathComponents, CompareByWholeComponents) {
  EXPECT_TRUE(paths_equal("/a//b/", "/a/b"));
  EXPECT_FALSE(paths_equal("/a/b", "a/b"));
  EXPECT_TRUE(path_starts_with("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_starts_with("/a/b", "/"));
  EXPECT_FALSE(path_starts_with("/a/bc", "/a/b"));
  EXPECT_FALSE(path_starts_with("/a", "/a/b"));
  EXPECT_EQ(lexical_parent("/a/b"), "/a");
  EXPECT_EQ(lexical_parent("/a"), "/");
  EXPECT_EQ(lexical_parent("/"), std::nullopt);
  auto p = AbsolutePathBuf::from_absolute("/w/x/y").value();
  EXPECT_EQ(p.strip_prefix(AbsolutePathBuf::from_absolute("/w").value()), "x/y");
  EXPECT_EQ(p.strip_prefix(AbsolutePathBuf::from_absolute("/").value()), "w/x/y");
  EXPECT_EQ(p.strip_prefix(AbsolutePathBuf::from_absolute("/w/x/y").value()), "");
  EXPECT_EQ(p.strip_prefix(AbsolutePathBuf::from_absolute("/v").value()), std::nullopt);
}

}  // namespace
}  // namespace quillet
