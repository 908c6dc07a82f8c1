#include "chat-indexer/src/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace chat_indexer
