#include "platform/seatbelt/port_owners.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "common/file/file.hpp"

namespace seatbelt {

namespace {

// A hexadecimal field whole, or nothing.
template <typename T>
bool hex(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string_view next_field(std::string_view& line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return line = {};
  line.remove_prefix(start);
  const auto end = std::min(line.find(' '), line.size());
  auto field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

// The kernel prints an address as 32-bit words in the machine's order; read
// back into memory the same way, they are the address's bytes again.
bool address_bytes(std::string_view text, std::array<unsigned char, 16>& bytes, std::size_t& size) {
  if (text.size() != 8 && text.size() != 32) return false;
  size = text.size() / 2;
  for (std::size_t i = 0; i < size / 4; ++i) {
    std::uint32_t word = 0;
    if (!hex(text.substr(i * 8, 8), word)) return false;
    std::memcpy(bytes.data() + i * 4, &word, 4);
  }
  return true;
}

// 127.0.0.1 or 0.0.0.0, as four bytes.
bool reaches_loopback(const unsigned char* v4) {
  static const unsigned char loopback[4] = {127, 0, 0, 1}, any[4] = {};
  return std::memcmp(v4, loopback, 4) == 0 || std::memcmp(v4, any, 4) == 0;
}

// An IPv6 socket on the wildcard (whether it also takes IPv4 the table does
// not tell, so it counts) or on an IPv4-mapped form of the above.
bool reaches_loopback6(const unsigned char* v6) {
  static const unsigned char any[16] = {}, mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(v6, any, 16) == 0 || (std::memcmp(v6, mapped, 12) == 0 && reaches_loopback(v6 + 12));
}

// Walks one table: `seen` is set when a socket that may receive is found;
// false when one made by another user is, or a line cannot be read.
bool table_is_users(std::string_view table, std::uint16_t port, uid_t uid, bool& seen) {
  bool heading = true;
  while (!table.empty()) {
    const auto end = std::min(table.find('\n'), table.size());
    std::string_view line = table.substr(0, end);
    table.remove_prefix(std::min(end + 1, table.size()));
    if (heading || line.find_first_not_of(' ') == std::string_view::npos) {
      heading = false;
      continue;
    }
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::string_view fields[8];
    for (auto& f : fields) f = next_field(line);
    const auto colon = fields[1].rfind(':');
    std::array<unsigned char, 16> bytes{};
    std::size_t size = 0;
    std::uint16_t local_port = 0;
    std::uint64_t owner = 0;
    if (colon == std::string_view::npos || !address_bytes(fields[1].substr(0, colon), bytes, size) ||
        !hex(fields[1].substr(colon + 1), local_port) ||
        std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), owner).ec != std::errc() ||
        fields[7].empty())
      return false;
    if (local_port != port || !(size == 4 ? reaches_loopback(bytes.data()) : reaches_loopback6(bytes.data()))) continue;
    if (owner != uid) return false;
    seen = true;
  }
  return true;
}

}  // namespace

bool only_user_receives(std::string_view udp, std::string_view udp6, std::uint16_t port, uid_t uid) {
  bool seen = false;
  return table_is_users(udp, port, uid, seen) && table_is_users(udp6, port, uid, seen) && seen;
}

bool only_user_receives_now(std::uint16_t port, uid_t uid) {
  // /proc/self/net is the namespace of the process that reads it.
  auto udp = file::read_all("/proc/self/net/udp");
  if (!udp) return false;
  auto udp6 = file::read_all("/proc/self/net/udp6");
  if (!udp6 && udp6.error().raw_os_error() != ENOENT) return false;
  return only_user_receives(*udp, udp6 ? std::string_view(*udp6) : std::string_view(), port, uid);
}

}  // namespace seatbelt
