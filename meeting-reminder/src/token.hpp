#pragma once
// Enrolment tokens and card codes: 32 bytes from the system's entropy source
// in URL-safe base64 without padding. A token carries a vendor prefix and is
// known outside the secret store only by its SHA-256.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace meeting_reminder {

// Fills the bytes, or fails; the system's is `system_random`.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
bool system_random(std::span<std::uint8_t> bytes);

class Token {
 public:
  static constexpr std::string_view kPrefix = "tmr_";
  static constexpr std::size_t kLength = 47;

  static std::optional<Token> mint(const RandomSource& random = system_random);
  static std::optional<Token> parse(std::string_view text);

  const std::string& text() const { return text_; }
  // 64 lowercase hexadecimal digits: what the host is told.
  std::string hash() const;

  bool operator==(const Token&) const = default;

 private:
  explicit Token(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

namespace token {

std::optional<std::string> card_code(const RandomSource& random = system_random);
bool is_card_code(std::string_view text);

// The 43-character URL-safe base64 text of 32 bytes.
std::string base64url_32(std::span<const std::uint8_t, 32> bytes);

}  // namespace token

}  // namespace meeting_reminder
