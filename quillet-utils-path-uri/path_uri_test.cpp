#include "quillet-utils-path-uri/path_uri.hpp"

#include <gtest/gtest.h>

namespace quillet {
namespace {

PathUri uri(std::string_view text) {
  auto parsed = PathUri::parse(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error().message());
  return std::move(parsed).value();
}

PathUri from_path(std::string_view path) {
  return PathUri::from_abs_path(AbsolutePathBuf::from_absolute(path).value());
}

TEST(PathUriConversion, AcceptsFileUrlsAndRefusesTheRestByName) {
  EXPECT_EQ(uri("file://localhost/a").as_str(), "file:///a");
  EXPECT_EQ(uri("file:///c:/x").as_str(), "file:///C:/x");
  EXPECT_EQ(uri("file:///c%3a/x").as_str(), "file:///C%3a/x");
  EXPECT_EQ(uri("file://srv/share").as_str(), "file://srv/share");

  const std::string os(kTargetOsName);
  struct Case {
    const char* text;
    std::string message;
  } cases[] = {
      {"ftp://x/y", "unsupported path URI scheme `ftp`"},
      {"file:///a?q", "query parameters are not allowed in path URIs"},
      {"file:///a#f", "fragments are not allowed in path URIs"},
      {"file:///%00", "'file:///%00' is invalid on '" + os + "'"},
      {"not a url", "invalid URI: not an absolute URL"},
  };
  for (const auto& c : cases) {
    auto r = PathUri::parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }

  // The URL parser already refuses credentials and ports in file URL text;
  // URLs built otherwise are checked by the conversion, in its order.
  auto built = [](auto change) {
    url::Url u{.scheme = "file", .host = "host", .path = "/a"};
    change(u);
    return PathUri::from_url(u);
  };
  auto message = [](const common::Result<PathUri, PathUriParseError>& r) {
    return r.ok() ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(message(built([](url::Url& u) { u.username = "user"; })), "credentials are not allowed in path URIs");
  EXPECT_EQ(message(built([](url::Url& u) { u.password = "pw"; })), "credentials are not allowed in path URIs");
  EXPECT_EQ(message(built([](url::Url& u) {
              u.port = 21;
              u.query = "q";
            })),
            "ports are not allowed in path URIs");
  EXPECT_EQ(message(built([](url::Url& u) {
              u.query = "q";
              u.fragment = "f";
            })),
            "query parameters are not allowed in path URIs");
  EXPECT_EQ(message(built([](url::Url& u) {
              u.scheme = "http";
              u.username = "x";
            })),
            "unsupported path URI scheme `http`");
  EXPECT_EQ(message(built([](url::Url& u) { u.host = "localhost"; })), "ok");
  EXPECT_EQ(built([](url::Url& u) { u.host = "localhost"; })->as_str(), "file:///a");
}

TEST(PathUriConversion, BuildTargetNamesItsOperatingSystem) {
#if defined(__APPLE__)
  EXPECT_EQ(kTargetOsName, "macos");
#else
  EXPECT_EQ(kTargetOsName, "linux");
#endif
}

TEST(PathUriFromAbsPath, EncodesComponentsAndFallsBackForUnrepresentablePaths) {
  EXPECT_EQ(from_path("/a b/c").as_str(), "file:///a%20b/c");
  EXPECT_EQ(from_path("/").as_str(), "file:///");
  EXPECT_EQ(from_path("/50%/x").as_str(), "file:///50%25/x");

  for (std::string path : {std::string("/c:/x"), std::string("/a\0b", 4), std::string("/C:")}) {
    auto u = from_path(path);
    EXPECT_EQ(u.as_str().rfind("file:///%00/bad/path/", 0), 0u) << u.as_str();
    EXPECT_TRUE(u.is_unrepresentable());
    EXPECT_EQ(u.unrepresentable_path_bytes(), path);
    auto back = u.to_abs_path();
    ASSERT_TRUE(back.ok()) << u.as_str();
    EXPECT_EQ(back->str(), path);
  }
  auto windows = uri("file:///C:/x").to_abs_path();
  ASSERT_FALSE(windows.ok());
  EXPECT_EQ(windows.error().message(), "file:///C:/x");
}

TEST(PathUriToAbsPath, DecodesPosixUris) {
  EXPECT_EQ(uri("file:///a%20b/c").to_abs_path()->str(), "/a b/c");
  EXPECT_EQ(uri("file:///").to_abs_path()->str(), "/");
  EXPECT_EQ(uri("file:///a//b/").to_abs_path()->str(), "/a/b");
  EXPECT_FALSE(uri("file://srv/share/x").to_abs_path().ok());
  // An unrepresentable URI must be the exact fallback of its path.
  auto odd = PathUri::from_abs_path(AbsolutePathBuf::from_absolute("/c:/x//").value());
  EXPECT_TRUE(odd.to_abs_path().ok());
}

TEST(PathUriConvention, FollowsHostDriveAndFallbackBytes) {
  struct Case {
    PathUri u;
    PathConvention c;
  } cases[] = {
      {uri("file:///a"), PathConvention::Posix},
      {uri("file:///C:/a"), PathConvention::Windows},
      {uri("file:///c%3A/a"), PathConvention::Windows},
      {uri("file://srv/share"), PathConvention::Windows},
      {from_path("/c:/x"), PathConvention::Posix},
      {uri("file:///%00/bad/path/QwA6AFwA"), PathConvention::Windows},  // UTF-16LE "C:\"
      {uri("file:///%00/bad/path/XABcAA"), PathConvention::Windows},    // UTF-16LE "\\"
      {uri("file:///%00/bad/path/eA"), PathConvention::Undetermined},   // "x"
  };
  for (const auto& c : cases) EXPECT_EQ(c.u.infer_path_convention(), c.c) << c.u.as_str();
}

TEST(PathUriComparison, IsByTextForPosixAndBySegmentForContainment) {
  EXPECT_FALSE(uri("file:///a/b") == uri("file:///a/b/"));
  EXPECT_TRUE(uri("file:///a/b/").starts_with(uri("file:///a/b")));
  EXPECT_TRUE(uri("file:///a/b/").starts_with(uri("file:///a")));
  EXPECT_TRUE(uri("file:///a//b").starts_with(uri("file:///a/b")));
  EXPECT_FALSE(uri("file:///a/bc").starts_with(uri("file:///a/b")));
  EXPECT_FALSE(uri("file:///a").starts_with(uri("file:///a/b")));
  EXPECT_TRUE(uri("file:///a").starts_with(uri("file:///")));
  EXPECT_FALSE(uri("file:///C:/a").starts_with(uri("file:///")));  // conventions differ
  // Windows: case-insensitive identity and containment.
  EXPECT_TRUE(uri("file:///C:/Users/X") == uri("file:///c:/users/x"));
  EXPECT_TRUE(uri("file:///C:/Users/X/y").starts_with(uri("file:///C:/users")));
  EXPECT_FALSE(uri("file://a/s/x").starts_with(uri("file://b/s")));

  // An encoded separator hides a segment boundary: no depth, no containment.
  auto hidden = uri("file:///a%2Fb/c");
  EXPECT_EQ(hidden.lexical_depth(), std::nullopt);
  EXPECT_FALSE(hidden.starts_with(uri("file:///a")));
  EXPECT_TRUE(hidden.starts_with(uri("file:///a%2Fb/c")));

  // Fallback URIs equal only themselves and contain nothing else.
  auto odd = from_path("/c:/x");
  EXPECT_TRUE(odd == from_path("/c:/x"));
  EXPECT_FALSE(odd == from_path("/c:/y"));
  EXPECT_TRUE(odd.starts_with(odd));
  EXPECT_FALSE(odd.starts_with(uri("file:///")));
  EXPECT_FALSE(uri("file:///c:/x/y").starts_with(odd));
  EXPECT_EQ(odd.lexical_depth(), std::nullopt);
}

TEST(PathUriDepthAndParent, CountNonEmptySegments) {
  struct Case {
    const char* text;
    std::optional<std::size_t> depth;
    std::optional<std::string> parent;
  } cases[] = {
      {"file:///", 0, std::nullopt},     {"file:///a", 1, "file:///"},     {"file:///a/b/", 2, "file:///a"},
      {"file:///a//b", 2, "file:///a/"}, {"file:///C:/", 1, std::nullopt}, {"file:///C:/x", 2, "file:///C:"},
  };
  for (const auto& c : cases) {
    auto u = uri(c.text);
    EXPECT_EQ(u.lexical_depth(), c.depth) << c.text;
    auto parent = u.parent();
    EXPECT_EQ(parent ? std::optional<std::string>(parent->as_str()) : std::nullopt, c.parent) << c.text;
  }
  EXPECT_EQ(from_path("/c:/x").parent(), std::nullopt);
}

TEST(PathUriJoin, ResolvesDotsAndFallsBack) {
  struct Case {
    const char* base;
    std::string s;
    const char* out;
  } cases[] = {
      {"file:///a/b", "../../../c", "file:///c"},
      {"file:///a/b", "./x//y/", "file:///a/b/x/y"},
      {"file:///a/b", "/etc", "file:///etc"},
      {"file:///a/b", "/etc/../usr/./lib/", "file:///usr/lib/"},
      {"file:///a/b", "", "file:///a/b"},
      {"file:///a/b/", "c", "file:///a/b/c"},
      {"file:///", "x y", "file:///x%20y"},
      {"file:///a", "100%", "file:///a/100%25"},
      {"file:///C:/a", "..\\b", "file:///C:/b"},
      {"file:///C:/a/b", "\\x", "file:///C:/x"},
      {"file:///C:/a", "D:\\y", "file:///D:/y"},
      {"file:///C:/a", "c:z", "file:///C:/a/z"},
      {"file:///C:/a", "\\\\srv\\share\\f", "file://srv/share/f"},
  };
  for (const auto& c : cases) {
    auto r = uri(c.base).join(c.s);
    ASSERT_TRUE(r.ok()) << c.base << " + " << c.s << ": " << r.error().message();
    EXPECT_EQ(r->as_str(), c.out) << c.base << " + " << c.s;
  }
  // Absolute text that only a fallback can hold.
  auto fallback = uri("file:///a").join("/c:/x");
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->unrepresentable_path_bytes(), "/c:/x");
  auto device = uri("file:///C:/a").join("\\\\?\\pipe\\x");
  ASSERT_TRUE(device.ok());
  EXPECT_TRUE(device->is_unrepresentable());

  const std::string os(kTargetOsName);
  struct Bad {
    const char* base;
    std::string s;
    std::string message;
  } bad[] = {
      {"file:///a", std::string("x\0y", 3), std::string("'x\0y' is invalid on '", 21) + os + "'"},
      {"file:///%00/bad/path/eA", "x", "'file:///%00/bad/path/eA' is invalid on '" + os + "'"},
      {"file:///C:/a", "d:z", "'d:z' is invalid on '" + os + "'"},
  };
  for (const auto& c : bad) {
    auto r = uri(c.base).join(c.s);
    ASSERT_FALSE(r.ok()) << c.base << " + " << c.s;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A relative join onto a fallback URI has no segments to work from.
  auto onto_fallback = from_path("/c:/x").join("y");
  ASSERT_FALSE(onto_fallback.ok());
  EXPECT_EQ(onto_fallback.error().kind(), PathUriParseError::Kind::InvalidFileUriPath);
}

TEST(PathUriJoinDescendant, RefusesWhatLeavesTheBase) {
  EXPECT_EQ(uri("file:///a/b").join_descendant("c")->as_str(), "file:///a/b/c");
  EXPECT_EQ(uri("file:///a/b").join_descendant(".git")->as_str(), "file:///a/b/.git");
  for (const char* s : {"../c", "/a/b/c", "x/../../y"}) {
    auto r = uri("file:///a/b").join_descendant(s);
    ASSERT_FALSE(r.ok()) << s;
    EXPECT_EQ(r.error().message(),
              std::string("path `") + s + "` must resolve to a relative descendant when joining a path URI");
  }
  for (const char* s : {"\\x", "x:y", "a\\b:c"}) EXPECT_FALSE(uri("file:///C:/a").join_descendant(s).ok()) << s;
}

}  // namespace
}  // namespace quillet
