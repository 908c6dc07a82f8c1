#include "quillet-utils-path-uri/uri_encoding.hpp"

#include <gtest/gtest.h>

namespace quillet::uri_encoding {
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

}  // namespace
}  // namespace quillet::uri_encoding
