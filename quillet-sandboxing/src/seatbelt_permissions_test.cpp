#include "quillet-sandboxing/src/seatbelt_permissions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/fixtures.hpp"

namespace quillet::seatbelt {
namespace {

using testing_support::TempDir;

AbsolutePathBuf abs(std::string_view p) { return AbsolutePathBuf::from_absolute(p).value(); }

std::string param_names(const std::vector<SeatbeltParam>& params) {
  std::string out;
  for (const auto& p : params) out += (out.empty() ? "" : " ") + p.name + "=" + p.value;
  return out;
}

TEST(GlobToSeatbeltRegex, TranslatesEachConstruct) {
  struct Case {
    std::string pattern;
    bool descendants;
    std::optional<std::string> regex;
  } cases[] = {
      {"/a/*.txt", true, R"(^/a/[^/]*\.txt$)"},
      {"/a/**/b", true, R"(^/a/(.*/)?b$)"},
      {"/a/**", true, R"(^/a/.*$)"},
      {"/a/x**y", false, R"(^/a/x.*y$)"},
      {"/a/{x,y}", true, R"(^/a/(x|y)$)"},
      {"/a/{x,y", false, R"(^/a/(x|y)$)"},
      {"/a/[!a-c]", false, R"(^/a/[^a-c]$)"},
      {"/a/[^x]", false, R"(^/a/[\^x]$)"},
      {"/a/[x", true, R"(^/a/\[x$)"},
      {"/a/b", true, R"(^/a/b(/.*)?$)"},
      {"/a/b", false, R"(^/a/b$)"},
      {"/a,b", true, R"(^/a,b(/.*)?$)"},
      {"/a/x\\*", true, R"(^/a/x\*(/.*)?$)"},
      {"/a/x\\", false, R"(^/a/x\\$)"},
      {"", true, std::nullopt},
      {"/a/?", true, R"(^/a/[^/]$)"},
      {"/a]", true, R"(^/a\]$)"},
      {"/a/[]", false, R"(^/a/[]$)"},
      {"/a/[a\\b]", false, R"(^/a/[a\\b]$)"},
      {"/a}b", true, R"(^/a\}b(/.*)?$)"},
      {"/x.y-z~$#&+|()", false, R"(^/x\.y\-z\~\$\#\&\+\|\(\)$)"},
      {"/\xc3\xa9t\xc3\xa9", true, "^/\xc3\xa9t\xc3\xa9(/.*)?$"},
      {"/a/{b,{c,d}}/e", false, R"(^/a/(b|(c|d))/e$)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_to_seatbelt_regex(c.pattern, c.descendants), c.regex) << c.pattern << " " << c.descendants;
  }
}

TEST(RootAccessPolicy, WorkedExample) {
  TempDir tmp;
  std::string proj = tmp.mkdir("work/proj");
  tmp.mkdir("work/proj/.git");
  std::vector<RootAccessEntry> entries{{abs(proj), {abs(proj + "/.git")}, {".quillet"}}};
  auto built = build_root_access_policy(AccessKind::Write, entries);
  ASSERT_TRUE(built.ok()) << built.error().message();
  std::string expected =
      "(allow file-write*\n"
      "(require-all (subpath (param \"WRITABLE_ROOT_0\")) "
      "(require-not (literal (param \"WRITABLE_ROOT_0_EXCLUDED_0\"))) "
      "(require-not (subpath (param \"WRITABLE_ROOT_0_EXCLUDED_0\"))) "
      "(require-not (regex #\"^" +
      escape_regex(proj) +
      "/\\.quillet(/.*)?$\")) )\n"
      ")\n"
      "(deny file-write-unlink (require-all (literal (param \"WRITABLE_ROOT_0\")) (vnode-type DIRECTORY)))";
  EXPECT_EQ(built->text, expected);
  EXPECT_EQ(built->params,
            (std::vector<SeatbeltParam>{{"WRITABLE_ROOT_0", proj}, {"WRITABLE_ROOT_0_EXCLUDED_0", proj + "/.git"}}));
  // The fixture's path carries "-" from mkdtemp: escaped in the expression.
  EXPECT_NE(built->text.find("fixture\\-"), std::string::npos);
}

TEST(RootAccessPolicy, EmptyListsAndBaseForms) {
  for (auto kind : {AccessKind::Read, AccessKind::Write}) {
    auto built = build_root_access_policy(kind, {});
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built->text, "");
    EXPECT_TRUE(built->params.empty());
  }
  TempDir tmp;
  std::string file = tmp.write("file", "x");
  std::vector<RootAccessEntry> entries{{abs(tmp / "not-yet"), {}, {}}, {abs(file), {}, {}}};
  auto write = build_root_access_policy(AccessKind::Write, entries);
  ASSERT_TRUE(write.ok());
  EXPECT_EQ(write->text,
            "(allow file-write*\n(subpath (param \"WRITABLE_ROOT_0\")) (literal (param \"WRITABLE_ROOT_1\"))\n)\n"
            "(deny file-write-unlink (require-all (literal (param \"WRITABLE_ROOT_0\")) (vnode-type DIRECTORY)))\n"
            "(deny file-write-unlink (require-all (literal (param \"WRITABLE_ROOT_1\")) (vnode-type DIRECTORY)))");
  auto read = build_root_access_policy(AccessKind::Read, entries);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->text,
            "(allow file-read*\n(subpath (param \"READABLE_ROOT_0\")) (subpath (param \"READABLE_ROOT_1\"))\n)");
}

TEST(RootAccessPolicy, TopLevelAliasesAndNestedLinks) {
  // /bin links to /usr/bin here, as /tmp links to /private/tmp on macOS.
  auto aliased = build_root_access_policy(AccessKind::Write, {{abs("/bin/not-there"), {abs("/bin/not-there/x")}, {}}});
  ASSERT_TRUE(aliased.ok()) << aliased.error().message();
  EXPECT_EQ(param_names(aliased->params),
            "WRITABLE_ROOT_0=/usr/bin/not-there WRITABLE_ROOT_0_EXCLUDED_0=/usr/bin/not-there/x");

  TempDir tmp;
  tmp.mkdir("real/sub");
  std::string link = tmp.symlink("link", tmp / "real");
  auto nested = build_root_access_policy(AccessKind::Write, {{abs(link + "/x"), {}, {}}});
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().message(), "writable root " + link + "/x contains symlink component " + link +
                                          "; symlinked writable roots are not supported");

  // A read-only subpath through a deeper link gets its resolved form as well.
  std::string w = tmp.mkdir("w");
  std::string inner = tmp.symlink("w/inner", tmp / "real/sub");
  auto resolved = build_root_access_policy(AccessKind::Write, {{abs(w), {abs(inner), abs(w + "/plain")}, {}}});
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  EXPECT_EQ(param_names(resolved->params), "WRITABLE_ROOT_0=" + w + " WRITABLE_ROOT_0_EXCLUDED_0=" + inner +
                                               " WRITABLE_ROOT_0_EXCLUDED_0_RESOLVED=" + tmp.path() + "/real/sub" +
                                               " WRITABLE_ROOT_0_EXCLUDED_1=" + w + "/plain");
  EXPECT_NE(resolved->text.find("(require-not (subpath (param \"WRITABLE_ROOT_0_EXCLUDED_0_RESOLVED\")))"),
            std::string::npos);

  std::string file = tmp.write("file", "x");
  auto not_dir = build_root_access_policy(AccessKind::Write, {{abs(file + "/x"), {}, {}}});
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().message(),
            "failed to inspect Seatbelt writable root " + file + "/x: " + os_error_text(ENOTDIR));

  // Readable roots and the denied paths below them are named as spelled,
  // their top-level alias resolved; one through a link is refused, naming
  // the link, whether the link is on the way or the place itself.
  auto read = build_root_access_policy(AccessKind::Read, {{abs("/bin"), {abs("/bin/ls")}, {}}});
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(param_names(read->params), "READABLE_ROOT_0=/usr/bin READABLE_ROOT_0_EXCLUDED_0=/usr/bin/ls");
  const struct {
    std::string root, denied, message;
  } refused[] = {
      {link + "/x", "",
       "readable root " + link + "/x contains symlink component " + link +
           "; symlinked readable roots are not supported"},
      {link, "",
       "readable root " + link + " contains symlink component " + link +
           "; symlinked readable roots are not supported"},
      {tmp.path(), link + "/sub",
       "denied path " + link + "/sub contains symlink component " + link +
           "; symlinked denied paths are not supported"},
  };
  for (const auto& c : refused) {
    RootAccessEntry entry{abs(c.root), {}, {}};
    if (!c.denied.empty()) entry.read_only_subpaths.push_back(abs(c.denied));
    auto r = build_root_access_policy(AccessKind::Read, {entry});
    ASSERT_FALSE(r.ok()) << c.root;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(RootAccessPolicy, ProtectedNameExpressions) {
  TempDir tmp;
  std::string odd = tmp.mkdir("a\"b.c-d");
  struct Case {
    std::string root;
    std::string name;
    std::string expression;
  } cases[] = {
      {"/", ".git", R"(^/\.git(/.*)?$)"},
      {odd, ".agents", "^" + escape_regex(tmp.path()) + R"(/a\"b\.c\-d/\.agents(/.*)?$)"},
  };
  for (const auto& c : cases) {
    auto built = build_root_access_policy(AccessKind::Read, {{abs(c.root), {}, {c.name}}});
    ASSERT_TRUE(built.ok());
    EXPECT_NE(built->text.find("(require-not (regex #\"" + c.expression + "\"))"), std::string::npos) << built->text;
  }
}

TEST(PathNormalisation, CanonicalWithLexicalFallback) {
  EXPECT_EQ(normalize_path_for_seatbelt(""), std::nullopt);
  EXPECT_EQ(normalize_path_for_seatbelt("rel/x"), std::nullopt);
  EXPECT_EQ(normalize_path_for_seatbelt("/bin/ls")->str(), std::filesystem::canonical("/bin/ls").string());
  EXPECT_EQ(normalize_path_for_seatbelt("/nowhere/./a/../b")->str(), "/nowhere/b");

  EXPECT_EQ(normalize_top_level_alias(abs("/bin/x/y"))->str(), "/usr/bin/x/y");
  EXPECT_EQ(normalize_top_level_alias(abs("/bin"))->str(), "/usr/bin");
  EXPECT_EQ(normalize_top_level_alias(abs("/"))->str(), "/");
  EXPECT_EQ(normalize_top_level_alias(abs("/usr/bin"))->str(), "/usr/bin");
  EXPECT_EQ(normalize_top_level_alias(abs("/no-such-top/x"))->str(), "/no-such-top/x");
}

TEST(UnixSocketPolicy, NumbersSortedPathsOnce) {
  EXPECT_EQ(build_unix_socket_policy(UnixSocketAllowAll{}),
            "(allow system-socket (socket-domain AF_UNIX))\n"
            "(allow network-bind (local unix-socket))\n"
            "(allow network-outbound (remote unix-socket))\n");
  EXPECT_TRUE(unix_socket_path_params(UnixSocketAllowAll{}).empty());
  EXPECT_EQ(build_unix_socket_policy(std::vector<AbsolutePathBuf>{}), "");

  UnixSocketPolicy list = std::vector<AbsolutePathBuf>{abs("/z.sock"), abs("/a/b.sock"), abs("/z.sock"), abs("/a")};
  auto params = unix_socket_path_params(list);
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0].first.str(), "/a");
  EXPECT_EQ(params[1].first.str(), "/a/b.sock");
  EXPECT_EQ(params[2].first.str(), "/z.sock");
  EXPECT_EQ(params[2].second, 2u);
  std::string text = build_unix_socket_policy(list);
  EXPECT_EQ(text.rfind("(allow system-socket (socket-domain AF_UNIX))\n"
                       "(allow network-bind (local unix-socket (subpath (param \"UNIX_SOCKET_PATH_0\"))))\n"
                       "(allow network-outbound (remote unix-socket (subpath (param \"UNIX_SOCKET_PATH_0\"))))\n",
                       0),
            0u);
  EXPECT_NE(text.find("UNIX_SOCKET_PATH_2"), std::string::npos);
  EXPECT_EQ(text.find("UNIX_SOCKET_PATH_3"), std::string::npos);
}

}  // namespace
}  // namespace quillet::seatbelt
