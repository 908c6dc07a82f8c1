#include "common/text/quoted.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharactersOnly) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"pmset exited 3: boom", "\"pmset exited 3: boom\""},
      {"said \"no\"\n", "\"said \\\"no\\\"\\n\""},
      {"a\\b\tc\rd", "\"a\\\\b\\tc\\rd\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\x1b[0m \x7f", "\"\\u{1B}[0m \\u{7F}\""},
      // Other bytes pass unchanged, valid UTF-8 or not.
      {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted::debug_quoted(c.text), c.quoted) << c.text;
}

TEST(DebugQuoted, LowerHexDigitsForTheJsonReadersTexts) {
  EXPECT_EQ(quoted::debug_quoted("\x1b\x01", quoted::HexDigits::Lower), "\"\\u{1b}\\u{1}\"");
}
