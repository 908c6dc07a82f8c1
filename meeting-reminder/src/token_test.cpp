#include "meeting-reminder/src/token.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace meeting_reminder {
namespace {

// 0, 1, 2, ... 31: a source whose output the test knows.
bool counting(std::span<std::uint8_t> bytes) {
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return true;
}
bool broken(std::span<std::uint8_t>) { return false; }

constexpr std::string_view kCounted = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

TEST(Token, MintsThePrefixAnd32RandomBytesInUrlSafeBase64) {
  auto token = Token::mint(counting);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->text(), std::string(Token::kPrefix) + std::string(kCounted));
  EXPECT_EQ(token->text().size(), 47u);
  // SHA-256 of the 47 bytes, prefix included.
  EXPECT_EQ(token->hash(), "8e9f5e48d49c92d45ca61130f1b87a84387b8a7e15ad6fd68010ac6d71c8b8ba");
  EXPECT_FALSE(Token::mint(broken));

  auto a = Token::mint(), b = Token::mint();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->text(), b->text());
  EXPECT_TRUE(Token::parse(a->text()));
}

TEST(Token, ParsesExactlyThePrefixAnd43AlphabetCharacters) {
  const std::string body(kCounted);
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"tmr_" + body, true},
      {"tmr_" + std::string(43, '-'), true},
      {"tmr_" + std::string(43, '_'), true},
      {"tmr_" + body.substr(1), false},
      {"tmr_" + body + "A", false},
      {"TMR_" + body, false},
      {"tmx_" + body, false},
      {"tmr_" + body.substr(1) + "+", false},
      {"tmr_" + body.substr(1) + "/", false},
      {"tmr_" + body.substr(1) + "=", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Token::parse(c.text).has_value(), c.ok) << c.text;
}

TEST(CardCode, Is43UrlSafeCharactersWithoutPrefix) {
  EXPECT_EQ(token::card_code(counting), std::string(kCounted));
  EXPECT_FALSE(token::card_code(broken));
  auto code = token::card_code();
  ASSERT_TRUE(code);
  EXPECT_TRUE(token::is_card_code(*code));
  EXPECT_TRUE(token::is_card_code(std::string(43, '_')));
  EXPECT_FALSE(token::is_card_code(std::string(42, 'A')));
  EXPECT_FALSE(token::is_card_code(std::string(44, 'A')));
  EXPECT_FALSE(token::is_card_code(std::string(42, 'A') + "+"));
  EXPECT_FALSE(token::is_card_code(std::string(42, 'A') + "/"));
}

}  // namespace
}  // namespace meeting_reminder
