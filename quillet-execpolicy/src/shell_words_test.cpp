#include "quillet-execpolicy/src/shell_words.hpp"

#include <gtest/gtest.h>

namespace execpolicy {
namespace {

using Words = std::vector<std::string>;

TEST(ShellWords, SplitsLikeAPosixShellWithoutExpanding) {
  struct Case {
    std::string_view in;
    Words out;
  };
  const Case cases[] = {
      {"git status", {"git", "status"}},
      {"  git \t status\n", {"git", "status"}},
      {"", {}},
      {" \t\n", {}},
      {"echo 'a b' \"c d\"", {"echo", "a b", "c d"}},
      {"a'b'\"c\"d", {"abcd"}},
      {"git commit -m ''", {"git", "commit", "-m", ""}},
      {"\"\"", {""}},
      {"'a\\b'", {"a\\b"}},                          // nothing escapes inside single quotes
      {"\"a\\\"b\\\\c\\$d\\`e\"", {"a\"b\\c$d`e"}},  // the four escapes inside double quotes
      {"\"a\\nb\"", {"a\\nb"}},                      // any other backslash stays
      {"a\\ b \\'c", {"a b", "'c"}},
      {"a\\\nb", {"ab"}},  // line continuation
      {"\"a\\\nb\"", {"ab"}},
      {"echo $HOME *.txt ~", {"echo", "$HOME", "*.txt", "~"}},
      {"ls | wc; x", {"ls", "|", "wc;", "x"}},
      {"git log # a comment\nx", {"git", "log", "x"}},
      {"a#b", {"a#b"}},  // `#` inside a word is literal
      {"'#'", {"#"}},
      {"# only a comment", {}},
      {"caf\xC3\xA9 \xE2\x9C\x93", {"caf\xC3\xA9", "\xE2\x9C\x93"}},
  };
  for (const auto& c : cases) {
    auto words = split_shell_words(c.in);
    ASSERT_TRUE(words) << c.in;
    EXPECT_EQ(*words, c.out) << c.in;
  }
}

TEST(ShellWords, RefusesIncompleteSyntax) {
  for (std::string_view in : {"'abc", "echo \"abc", "abc\\", "\"abc\\\"", "'", "a 'b' 'c"})
    EXPECT_FALSE(split_shell_words(in)) << in;
}

}  // namespace
}  // namespace execpolicy
