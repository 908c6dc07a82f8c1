#pragma once
// The cryptography of code signatures, on OpenSSL: SHA-256 digests, Ed25519
// keys and signatures, and the base64 and hex texts they travel as.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace platform::security {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view bytes);
// The first `length` bytes of an open file, read from its start.
common::Result<Digest> sha256_file(int fd, std::uint64_t length);
std::string hex(const Digest& digest);

std::string base64_encode(std::string_view bytes);
common::Result<std::string> base64_decode(std::string_view text);

// Raw 32-byte Ed25519 keys.
struct KeyPair {
  std::string private_key;
  std::string public_key;
};
KeyPair generate_key_pair();
common::Result<std::string> public_key_of(std::string_view private_key);
common::Result<std::string> sign(std::string_view private_key, std::string_view message);
bool verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace platform::security
