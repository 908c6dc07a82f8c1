#include "common/text/unicode_space.hpp"

#include <gtest/gtest.h>

TEST(UnicodeSpace, TrimsEveryKindOfSpaceButNothingElse) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xC2\xA0"
       "a b"
       "\xE3\x80\x80",
       "a b"},                             // no-break space, ideographic space
      {"\xE2\x80\x83x\xE2\x80\xA8", "x"},  // em space, line separator
      {"\xC2\x85x", "x"},                  // next line
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {"\xC2\xA1", "\xC2\xA1"},            // shares a lead byte with U+00A0
      // ASCII and longer spaces in turn at both ends.
      {" \xC2\xA0\tx y\r\xE2\x80\x80 ", "x y"},
      // The control bytes around \t..\r, and DEL, are no white space.
      {"\x08x\x0E", "\x08x\x0E"},
      {"\x1Fx\x7F", "\x1Fx\x7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_space::trim(c.in), c.out) << c.in;
}

TEST(UnicodeSpace, ContainsFindsSpacesInside) {
  EXPECT_TRUE(unicode_space::contains("a b"));
  EXPECT_TRUE(
      unicode_space::contains("a\xE2\x80\xAF"
                              "b"));  // narrow no-break space
  EXPECT_FALSE(
      unicode_space::contains("a\xE2\x80\x8B"
                              "b"));
  EXPECT_FALSE(unicode_space::contains(""));
}
