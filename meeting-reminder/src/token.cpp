#include "meeting-reminder/src/token.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "platform/security/crypto.hpp"

namespace meeting_reminder {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool all_in_alphabet(std::string_view s) {
  for (char c : s)
    if (!in_alphabet(c)) return false;
  return true;
}

std::optional<std::string> random_code(const RandomSource& random) {
  std::array<std::uint8_t, 32> bytes{};
  if (!random(bytes)) return std::nullopt;
  return token::base64url_32(bytes);
}

}  // namespace

bool system_random(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // Requests of at most 256 bytes are never cut short by a signal.
    const std::size_t want = std::min<std::size_t>(bytes.size() - filled, 256);
    const ssize_t n = getrandom(bytes.data() + filled, want, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

std::optional<Token> Token::mint(const RandomSource& random) {
  auto code = random_code(random);
  if (!code) return std::nullopt;
  return Token(std::string(kPrefix) + *code);
}

std::optional<Token> Token::parse(std::string_view text) {
  if (text.size() != kLength || !text.starts_with(kPrefix)) return std::nullopt;
  if (!all_in_alphabet(text.substr(kPrefix.size()))) return std::nullopt;
  return Token(std::string(text));
}

std::string Token::hash() const { return platform::security::hex(platform::security::sha256(text_)); }

namespace token {

std::string base64url_32(std::span<const std::uint8_t, 32> bytes) {
  std::string out;
  out.reserve(43);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // 32 = 30 + 2: two bytes left, three characters, no padding.
  const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
  out += kAlphabet[(n >> 18) & 63];
  out += kAlphabet[(n >> 12) & 63];
  out += kAlphabet[(n >> 6) & 63];
  return out;
}

std::optional<std::string> card_code(const RandomSource& random) { return random_code(random); }

bool is_card_code(std::string_view text) { return text.size() == 43 && all_in_alphabet(text); }

}  // namespace token

}  // namespace meeting_reminder
