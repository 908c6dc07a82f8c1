#include "url.hpp"

#include <gtest/gtest.h>

namespace quillet::url {
namespace {

TEST(Base64Url, RoundTripsAndRefusesNonCanonicalText) {
  for (std::string bytes : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("/a\0b", 4), std::string("\xff\xfe\xfd\xfc")}) {
    auto encoded = base64url_encode(bytes);
    EXPECT_EQ(encoded.find('='), std::string::npos);
    EXPECT_EQ(base64url_decode(encoded), bytes) << encoded;
  }
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  for (const char* bad : {"Zg==", "Zh", "Z", "a+b/", "Zm9v!"}) EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
}

TEST(PathSegmentEncoding, EncodesTheSetThatKeepsTextIdentityExact) {
  EXPECT_EQ(encode_path_segment("a b%c/d?e#f\\g"), "a%20b%25c%2Fd%3Fe%23f%5Cg");
  EXPECT_EQ(encode_path_segment("\xc3\xa9:~-._"), "%C3%A9:~-._");
  EXPECT_EQ(percent_decode("a%20b%2fc%zz%4"), "a b/c%zz%4");
}

TEST(UrlParse, SplitsTheParts) {
  auto u = Url::parse("FILE://User:pw@Host:8080/a/./b/../c?q=1#frag").value();
  EXPECT_EQ(u.scheme, "file");
  EXPECT_EQ(u.username, "User");
  EXPECT_EQ(u.password, "pw");
  EXPECT_EQ(u.host, "host");
  EXPECT_EQ(u.port, 8080);
  EXPECT_EQ(u.path, "/a/c");
  EXPECT_EQ(u.query, "q=1");
  EXPECT_EQ(u.fragment, "frag");
  EXPECT_EQ(Url::parse("file:///a b/..").value().serialize(), "file:///");
  EXPECT_EQ(Url::parse("file:///a%20b/c/").value().serialize(), "file:///a%20b/c/");
  EXPECT_EQ(Url::parse("file:\\\\srv\\share\\x").value().serialize(), "file://srv/share/x");
  EXPECT_FALSE(Url::parse("no scheme").ok());
  EXPECT_FALSE(Url::parse("file://h:99999/").ok());
}

}  // namespace
}  // namespace quillet::url
