#pragma once
// UUIDs in their 36-character text form: random (version 4) ones, and the
// text form of any 16 bytes read and written. The text helpers are inline,
// so libraries that link no common library can use them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ids {

using UuidBytes = std::array<std::uint8_t, 16>;

// Hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by hyphens, in
// upper case ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"). Random bits come from
// the operating system, so ids from separate processes do not collide.
std::string random_uuid();

// The upper-case text form of the bytes.
inline std::string uuid_text(const UuidBytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

// The bytes of a text form in either case; anything else is none.
inline std::optional<UuidBytes> parse_uuid(std::string_view text) {
  auto hex_value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() != 36) return std::nullopt;
  UuidBytes bytes{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int high = hex_value(text[i]), low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return bytes;
}

}  // namespace ids
