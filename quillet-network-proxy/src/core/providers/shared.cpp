#include "quillet-network-proxy/src/core/providers/shared.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace quillet::network_proxy::providers {
namespace {

constexpr std::string_view kAlphanumeric = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// One letter or digit, uniform over the 62, from the kernel's CSPRNG.
class RandomAlphanumeric {
 public:
  char next() {
    while (true) {
      if (pos_ == buf_.size()) refill();
      const unsigned char b = buf_[pos_++];
      if (b < 248) return kAlphanumeric[b % 62];  // 248 = 4 * 62: no bias
    }
  }

 private:
  void refill() {
    std::size_t got = 0;
    while (got < buf_.size()) {
      const ssize_t n = getrandom(buf_.data() + got, buf_.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("getrandom failed");
      }
      got += static_cast<std::size_t>(n);
    }
    pos_ = 0;
  }
  std::array<unsigned char, 256> buf_{};
  std::size_t pos_ = 256;
};

thread_local RandomAlphanumeric t_random;

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string make_dummy_credential(std::string_view real, std::string_view prefix, std::size_t minimum,
                                  bool keep_separators) {
  const std::size_t target = std::max({real.size(), minimum, prefix.size() + 16});
  std::string dummy(prefix);
  for (std::size_t i = prefix.size(); i < target; ++i) {
    const unsigned char c = i < real.size() ? static_cast<unsigned char>(real[i]) : 'a';
    if (keep_separators && i < real.size() && !is_alnum(c)) {
      // The byte as the character with that code: bytes from 0x80 take two.
      if (c < 0x80) {
        dummy += static_cast<char>(c);
      } else {
        dummy += static_cast<char>(0xC0 | (c >> 6));
        dummy += static_cast<char>(0x80 | (c & 0x3F));
      }
    } else {
      dummy += t_random.next();
    }
  }
  return dummy;
}

bool has_control_characters(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

std::optional<std::string> request_header_value(std::string_view real) {
  std::string value = "Bearer ";
  value.append(real);
  if (has_control_characters(value)) return std::nullopt;
  return value;
}

void insert_request_header(RequestHeaderFields& headers, std::string_view value) {
  headers.set("Authorization", value);
}

std::optional<std::string> first_authorization(const RequestHeaderView& headers) {
  const auto values = headers.values("Authorization");
  if (values.empty()) return std::nullopt;
  std::string value(values.front());
  for (unsigned char c : value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  }
  return value;
}

}  // namespace quillet::network_proxy::providers
