#include "chat-indexer/src/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/text/utf8.hpp"

namespace chat_indexer::unicode {

char32_t next(std::string_view s, std::size_t& i) {
  UChar32 c;
  int32_t at = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(at);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

char32_t previous(std::string_view s, std::size_t i) {
  UChar32 c;
  int32_t at = static_cast<int32_t>(i);
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, at, c);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

void append(std::string& out, char32_t c) { utf8::append(out, c); }

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  auto u = static_cast<UChar32>(c);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(u) & U_GC_N_MASK) != 0;
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  // The only character whose unconditional full lower-case mapping is longer
  // than one character; every other one is the simple mapping.
  if (c == 0x130) {
    out += "i\xCC\x87";
    return;
  }
  append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    append_lower(out, next(s, i));
  }
  return out;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t at = begin;
    if (!is_white_space(next(s, at))) break;
    begin = at;
  }
  std::size_t end = s.size();
  while (end > begin) {
    char32_t c = previous(s, end);
    if (!is_white_space(c)) break;
    std::size_t width = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    end -= width;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  bool in_piece = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    char32_t c = next(s, i);
    if (is_white_space(c)) {
      if (in_piece) pieces.push_back(s.substr(start, at - start));
      in_piece = false;
    } else if (!in_piece) {
      start = at;
      in_piece = true;
    }
  }
  if (in_piece) pieces.push_back(s.substr(start));
  return pieces;
}

}  // namespace chat_indexer::unicode
