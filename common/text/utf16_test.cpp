#include "common/text/utf16.hpp"

#include <gtest/gtest.h>

TEST(Utf16, RoundTripsAndCountsCodeUnits) {
  struct Case {
    std::string utf8;
    size_t units;
  } cases[] = {
      {"", 0}, {"abc", 3}, {"\xC3\xA9t\xC3\xA9", 3}, {"\xE2\x80\xA2 x", 3}, {"\xF0\x9F\x98\x80", 2},
  };
  for (auto& c : cases) {
    auto u = utf16::from_utf8(c.utf8);
    EXPECT_EQ(u.size(), c.units) << c.utf8;
    EXPECT_EQ(utf16::to_utf8(u), c.utf8);
  }
}

TEST(Utf16, InvalidInputBecomesReplacementCharacters) {
  EXPECT_EQ(utf16::from_utf8("a\xFF"
                             "b"),
            (std::u16string{u'a', 0xFFFD, u'b'}));
  EXPECT_EQ(utf16::to_utf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
}
