#pragma once
// Bytes of ASCII text: whether a text is ASCII alone, and the letters and
// digits of ASCII and their lower case, looked up by byte. One module for
// the index, the search and find in transcripts.

#include <array>
#include <string_view>

namespace chat_indexer::ascii {

namespace detail {
inline constexpr auto kAlnum = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
  return t;
}();
inline constexpr auto kLower = [] {
  std::array<char, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  return t;
}();
}  // namespace detail

// Whether `text` holds no byte above 0x7f, sixteen bytes at a time (the
// texts checked run to 32 KiB).
bool is_ascii(std::string_view text);

// A letter or digit of ASCII, in either case.
inline bool is_alnum(char c) { return detail::kAlnum[static_cast<unsigned char>(c)]; }
// An ASCII capital lower-cased; every other byte as it is.
inline char lower(char c) { return detail::kLower[static_cast<unsigned char>(c)]; }

}  // namespace chat_indexer::ascii
