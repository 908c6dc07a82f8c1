#pragma once
// For tests of who may read a datagram: a UDP socket another user made (so
// the kernel counts it as theirs wherever it goes), handed to the test to
// read from. Making one for another user takes root.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace testing_support {

// A UDP socket made by a process of `uid`'s, bound to `address`:`port`
// (IPv4 or IPv6 text; `port` 0: one the kernel picks), with SO_REUSEADDR
// when `shared`, and to the loopback device when `device`; -1 when it cannot
// be had.
int udp_socket_of(uid_t uid, const std::string& address, std::uint16_t port, bool shared = false, bool device = false);

// The port a socket is bound to.
std::uint16_t local_port(int fd);

}  // namespace testing_support
