#pragma once
// The few Unicode character rules the indexer's text handling needs:
// White_Space, "alphanumeric" (Alphabetic or a number), and lower-casing by
// the full mapping one character at a time (no context, so a capital sigma
// always becomes the medial small sigma).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace chat_indexer::unicode {

// Decodes the character at s[i] (s must be valid UTF-8) and advances i.
char32_t next(std::string_view s, std::size_t& i);
// The character that ends right before byte i (i > 0).
char32_t previous(std::string_view s, std::size_t i);
void append(std::string& out, char32_t c);

bool is_white_space(char32_t c);
bool is_alphanumeric(char32_t c);
void append_lower(std::string& out, char32_t c);
std::string to_lower(std::string_view s);

// 3 when s[i] starts a character of U+3001..U+9FFF (CJK punctuation, kana,
// ideographs), which has no case and is no white space, so that lower-casing
// copies it as it is; 0 otherwise. s must be valid UTF-8.
inline std::size_t caseless_cjk_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0xE3 || b > 0xE9 || i + 2 >= s.size()) return 0;
  if (b == 0xE3 && s[i + 1] == '\x80' && s[i + 2] == '\x80') return 0;  // U+3000, a space
  return 3;
}

// Trims White_Space from both ends.
std::string_view trim(std::string_view s);
// Pieces between runs of White_Space, empty pieces dropped.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace chat_indexer::unicode
