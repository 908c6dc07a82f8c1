#include "common/id/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

namespace ids {

namespace {

void randomBytes(UuidBytes& bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No kernel source (very old kernels, seccomp): the library's device.
      std::random_device device;
      for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
      return;
    }
  }
}

}  // namespace

std::string random_uuid() {
  UuidBytes bytes{};
  randomBytes(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid_text(bytes);
}

}  // namespace ids
