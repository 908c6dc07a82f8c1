#pragma once
// Who a connection's client is. A loopback address names no one: any local
// program may send from any of 127.0.0.0/8 (or ::1 and the IPv4 addresses
// mapped into IPv6), so a program that spreads its connections over many
// addresses would count as as many clients. A loopback peer is the user
// owning the peer's socket instead, which the kernel keeps and a local
// program cannot choose; any other peer is its address.

#include <sys/types.h>

#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace quillet::network_proxy {

// The user owning the socket at `peer` connected to `local`, both on this
// machine; nothing when the kernel does not say.
std::optional<uid_t> loopback_peer_owner(const boost::asio::ip::tcp::endpoint& peer,
                                         const boost::asio::ip::tcp::endpoint& local);

// Opens what the questions about owners go through, once: the proxy calls
// it when it starts, so that it is among what the idle process holds and a
// question asked at the descriptor limit still has it.
void open_peer_owner_lookups();

// The client of an accepted connection: "user N" for a loopback peer,
// "address A" for any other (an IPv4-mapped address as its IPv4 form),
// empty when the socket has no peer. A loopback peer whose owner cannot be
// read is charged with every other such peer to one client, never to its
// address.
std::string connection_client(const boost::asio::ip::tcp::socket& socket);

}  // namespace quillet::network_proxy
