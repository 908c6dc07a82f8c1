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

// Trims White_Space from both ends.
std::string_view trim(std::string_view s);
// Pieces between runs of White_Space, empty pieces dropped.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace chat_indexer::unicode
