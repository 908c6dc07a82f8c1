#include "common/text/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(Base64, EncodesAndDecodesEveryFillLength) {
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("foob"),
                            std::string("\0\xff\x10", 3)}) {
    SCOPED_TRACE(bytes.size());
    EXPECT_EQ(base64::decode_strict(base64::encode(bytes)), bytes);
  }
  EXPECT_EQ(base64::encode("foob"), "Zm9vYg==");
  EXPECT_EQ(base64::encode("\xfb\xff"), "+/8=");
}

TEST(Base64, RefusesWhatALenientDecoderWouldSkipOrRepair) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"Zm9v YmFy", "a space"},
      {"Zm9v\nYmFy", "a line break"},
      {"Zm9vYg", "missing fill"},
      {"Zm9vYg=", "short fill"},
      {"Zm9vY===", "three fill characters"},
      {"Zm=vYmFy", "fill inside"},
      {"Zm9vYh==", "bits under the fill"},
      {"Zm9-YmFy", "URL-safe alphabet"},
      {"Zm9vYmFy=", "a length not a multiple of four"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64::decode_strict(c.text), std::nullopt) << c.why;
  EXPECT_EQ(base64::decode_strict("Zm9vYmFy"), "foobar");
}

}  // namespace
