#include "common/text/unicode_space.hpp"

#include <array>

namespace unicode_space {
namespace {

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
constexpr std::array<std::string_view, 25> kSpaces = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// An ASCII byte is white space on its own or not at all: the longer
// encodings are made of bytes past 0x7F only. Hosts and header values are
// ASCII nearly always, so the table is seldom read.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::size_t trailing_length(std::string_view s) {
  if (s.empty()) return 0;
  if (const auto c = static_cast<unsigned char>(s.back()); c < 0x80) return ascii_space(c) ? 1 : 0;
  for (std::string_view space : kSpaces)
    if (s.ends_with(space)) return space.size();
  return 0;
}

}  // namespace

std::size_t leading_length(std::string_view s) {
  if (s.empty()) return 0;
  if (const auto c = static_cast<unsigned char>(s.front()); c < 0x80) return ascii_space(c) ? 1 : 0;
  for (std::string_view space : kSpaces)
    if (s.starts_with(space)) return space.size();
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = leading_length(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_length(s)) s.remove_suffix(n);
  return s;
}

bool contains(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (leading_length(s.substr(i))) return true;
  return false;
}

}  // namespace unicode_space
