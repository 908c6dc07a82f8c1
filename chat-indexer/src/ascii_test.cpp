#include "chat-indexer/src/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace chat_indexer {
namespace {

TEST(Ascii, AHighByteAnywhereMakesATextNonAscii) {
  // Lengths around the sixteen-byte steps, the high byte at each place.
  for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 100u}) {
    std::string text(length, 'a');
    EXPECT_TRUE(ascii::is_ascii(text)) << length;
    for (std::size_t at = 0; at < length; ++at) {
      std::string marked = text;
      marked[at] = '\x80';
      EXPECT_FALSE(ascii::is_ascii(marked)) << length << " at " << at;
    }
  }
  EXPECT_TRUE(ascii::is_ascii(std::string("\x7f\x00\x01", 3)));
}

TEST(Ascii, LettersAndDigitsAndTheirLowerCase) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool digit = b >= '0' && b <= '9';
    const bool upper = b >= 'A' && b <= 'Z';
    const bool lower = b >= 'a' && b <= 'z';
    EXPECT_EQ(ascii::is_alnum(c), digit || upper || lower) << b;
    EXPECT_EQ(ascii::lower(c), upper ? static_cast<char>(b + 32) : c) << b;
  }
}

// The first place at or after `from` where `key` stands, byte by byte.
std::size_t find_plainly(std::string_view text, std::string_view key, std::size_t from, ascii::Case letters) {
  for (std::size_t at = from; at + key.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < key.size() && (letters == ascii::Case::either ? ascii::lower(text[at + i]) : text[at + i]) == key[i])
      ++i;
    if (i == key.size()) return at;
  }
  return std::string_view::npos;
}

TEST(Ascii, FindGivesTheFirstPlaceAtOrAfterFrom) {
  using ascii::Case;
  struct Row {
    std::string_view text, key;
    std::size_t from;
    Case letters;
    std::size_t want;
  };
  constexpr auto npos = std::string_view::npos;
  const Row rows[] = {
      {"Say HELLO to hello", "hello", 0, Case::either, 4},
      {"Say HELLO to hello", "hello", 5, Case::either, 13},
      {"Say HELLO to hello", "hello", 0, Case::exact, 13},
      {"Say HELLO to hello", "HELLO", 0, Case::exact, 4},
      {"Say HELLO to hello", "hello", 14, Case::either, npos},
      {"abc", "abcd", 0, Case::either, npos},
      {"abc", "abc", 4, Case::either, npos},
      {"abc", "", 1, Case::either, 1},
      {"abc", "", 4, Case::either, npos},
      // Setting bit 5 turns a few bytes that are no letters into a key's
      // (0x10 into '0', '@' into '`'): only letters match their capitals.
      {"\x10\x11 01", "01", 0, Case::either, 3},
      {"@x `x", "`x", 0, Case::either, 3},
      {"[x {x", "{x", 0, Case::either, 3},
      // Bytes beyond ASCII match only themselves, in either case.
      {"\xc3\x89t\xc3\xa9 \xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", 0, Case::either, 6},
      {"caf\xc3\x89 caf\xc3\xa9", "caf\xc3\xa9", 0, Case::either, 6},
  };
  for (const Row& row : rows)
    EXPECT_EQ(ascii::find(row.text, row.key, row.from, row.letters), row.want)
        << row.text << " / " << row.key << " from " << row.from;
}

TEST(Ascii, FindAgreesWithAByteByByteSearchAroundTheSixteenByteSteps) {
  // Each key at each place of texts around the block sizes, in both cases
  // and beside near misses that share its first, second and last bytes.
  for (const std::string key : {"q", "qz", "q-z", "qaaz", "quiz7"}) {
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 70u}) {
      std::string near = key;
      if (near.size() > 3) near[near.size() / 2 + 1] = '!';
      std::string base;
      while (base.size() < length) base += (base.size() % 11 == 3 && near != key) ? near : std::string("a.");
      base.resize(length);
      for (std::size_t at = 0; at + key.size() <= length; ++at) {
        std::string text = base;
        for (std::size_t i = 0; i < key.size(); ++i)
          text[at + i] = static_cast<char>(i % 2 ? key[i] : (key[i] >= 'a' && key[i] <= 'z' ? key[i] - 32 : key[i]));
        for (std::size_t from : {std::size_t{0}, at, at + 1})
          for (ascii::Case letters : {ascii::Case::either, ascii::Case::exact})
            ASSERT_EQ(ascii::find(text, key, from, letters), find_plainly(text, key, from, letters))
                << text << " / " << key << " from " << from;
      }
    }
  }
}

TEST(Ascii, CandidatesHoldEveryPlaceWhereTheKeyStands) {
  // 40 places, every third holding the key in capitals; the candidates come
  // left to right, each one a place where the key's bytes agree.
  std::string text;
  for (int i = 0; i < 40; ++i) text += i % 3 ? "xy-" : "AB-";
  ascii::Candidates places(text, "ab", 0, ascii::Case::either);
  std::vector<std::size_t> got;
  for (std::size_t at = places.next(); at != std::string_view::npos; at = places.next()) got.push_back(at);
  std::vector<std::size_t> want;
  for (std::size_t at = 0; at < text.size(); at += 9) want.push_back(at);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace chat_indexer
