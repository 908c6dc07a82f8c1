#include "common/text/utf8.hpp"

#include <gtest/gtest.h>

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE2\x82"
       "A",
       R + "A"},                            // truncated 3-byte sequence: one replacement
      {"\xF0\x80\x80", R + R + R},          // overlong lead: each byte alone
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF0\x9F\x98", R},                  // truncated at the end
      {"\xC0\xAF", R + R},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::decode_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, ValidityAndIncompleteTail) {
  EXPECT_TRUE(utf8::valid("\xE2\x82\xAC"));
  EXPECT_FALSE(utf8::valid("\xE2\x82"));
  EXPECT_EQ(utf8::valid_prefix("ab\xE2\x82"), 2u);
  bool incomplete = false;
  EXPECT_EQ(utf8::sequence_length("\xE2\x82", &incomplete), 0u);
  EXPECT_TRUE(incomplete);
  EXPECT_EQ(utf8::sequence_length("\xE2\x28", &incomplete), 0u);
  EXPECT_FALSE(incomplete);
}
