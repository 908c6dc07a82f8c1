#include "common/url/url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Url, ParsesTheAuthorityOfSpecialAndOtherSchemes) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: no host
    int port;          // -1: none
  } cases[] = {
      {"http://127.0.0.1:3128", "127.0.0.1", 3128},
      {"http://127.0.0.1:80", "127.0.0.1", -1},
      {"https://Example.COM/x", "example.com", -1},
      {"http://[::1]:8080", "[::1]", 8080},
      {"http://[0:0:0:0:0:0:0:1]", "[::1]", -1},
      {"http://[::ffff:1.2.3.4]", "[::ffff:102:304]", -1},
      {"http://127.1", "127.0.0.1", -1},
      {"http://0x7f.1", "127.0.0.1", -1},
      {"socks5h://127.0.0.1:1080", "127.0.0.1", 1080},
      {"socks5h://Host:1", "Host", 1},
      {"file:///x", nullptr, -1},
      {"mailto:x@y", nullptr, -1},
      {"  http://h  ", "h", -1},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    if (c.host) {
      ASSERT_TRUE(u->host.has_value()) << c.in;
      EXPECT_EQ(*u->host, c.host) << c.in;
    } else {
      EXPECT_FALSE(u->host.has_value()) << c.in;
    }
    EXPECT_EQ(u->port ? int(*u->port) : -1, c.port) << c.in;
  }
}

TEST(Url, RefusesWhatTheStandardRefuses) {
  for (const char* bad : {"", "127.0.0.1:8080x", "http://127.0.0.1:99999", "http://", "http://:80", "http://a b",
                          "http://[::1", "http://256.0.0.1", "1http://x", "http://h:8x"}) {
    EXPECT_FALSE(url::parse(bad).has_value()) << bad;
  }
}

TEST(Url, KeepsCredentialsPathQueryAndFragment) {
  auto u = url::parse("https://user:pw@h/p/q?x=1#f");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->path, "/p/q");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "f");
  EXPECT_EQ(url::parse("HTTPS://h")->scheme, "https");
  EXPECT_EQ(url::parse("https://:pw@h")->password, "pw");
}

TEST(UrlReference, ParsesAbsoluteAndRelativeReferencesAndWritesThemBack) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* path;
    const char* query;  // nullptr: none
    const char* out;
  } cases[] = {
      {"/s.png?x=1", "", "/s.png", "x=1", "/s.png?x=1"},
      {"/s.png", "", "/s.png", nullptr, "/s.png"},
      {"shots/a.png#top", "", "shots/a.png", nullptr, "shots/a.png#top"},
      {"?only", "", "", "only", "?only"},
      {"//cache.example/s.png", "", "/s.png", nullptr, "//cache.example/s.png"},
      {"/a%20b.png", "", "/a%20b.png", nullptr, "/a%20b.png"},
      {"tamsel-screenshot://tab/1.png?w=2", "tamsel-screenshot", "/1.png", "w=2", "tamsel-screenshot://tab/1.png?w=2"},
      {"https://h/x?", "https", "/x", "", "https://h/x?"},
  };
  for (const auto& c : cases) {
    auto u = url::parse_reference(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->query, c.query ? std::optional<std::string>(c.query) : std::nullopt) << c.in;
    EXPECT_EQ(url::serialize(*u), c.out) << c.in;
  }
  for (const char* bad : {"", "/a b.png", "/a%2", "/a%zz", "/\xc3\xa9", "/a\tb", "/<x>", "http://", "/a\"b"}) {
    EXPECT_FALSE(url::parse_reference(bad).has_value()) << bad;
  }
}

TEST(UrlReference, QueryItemsGoAfterTheExistingOnesWithTheirSeparatorsEncoded) {
  struct Case {
    const char* in;
    const char* name;
    const char* value;
    const char* out;
  } cases[] = {
      {"/s.png?x=1", "v", "5.0", "/s.png?x=1&v=5.0"},
      {"/s.png", "v", "0.25", "/s.png?v=0.25"},
      {"/s.png?", "v", "1", "/s.png?v=1"},
      {"/s.png?x=1#f", "v", "2.0", "/s.png?x=1&v=2.0#f"},
      {"https://h/s?a=b+c", "v", "1", "https://h/s?a=b+c&v=1"},
      {"/s", "a&b", "c=d+e#f g", "/s?a%26b=c%3Dd%2Be%23f%20g"},
  };
  for (const auto& c : cases) {
    auto u = url::parse_reference(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    url::append_query_item(*u, c.name, c.value);
    EXPECT_EQ(url::serialize(*u), c.out) << c.in;
  }
}

}  // namespace
