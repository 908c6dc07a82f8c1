#pragma once
// Whose sockets would receive a datagram sent to a port of 127.0.0.1: the
// kernel's own table of this network namespace's UDP sockets (IPv4 and
// IPv6), which shows for each socket the user whose process made it. The
// loopback relay asks it before a datagram carries an execution's token.

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace seatbelt {

// True when at least one socket in the tables (`udp`, `udp6`: the texts of
// /proc/net/udp and /proc/net/udp6) is bound where a datagram to
// 127.0.0.1:`port` may reach it (that address, the wildcard of either
// family, the IPv4-mapped forms of both), and every such socket was made by
// `uid`. Sockets bound to other addresses do not count; a line that cannot be
// read makes the answer false.
bool only_user_receives(std::string_view udp, std::string_view udp6, std::uint16_t port, uid_t uid);

// The same, asked of the calling process's network namespace now; false when
// a table cannot be read (the IPv6 one may be absent: no IPv6 socket then).
bool only_user_receives_now(std::uint16_t port, uid_t uid);

}  // namespace seatbelt
