#pragma once
// Whose socket a datagram to a port of 127.0.0.1 would reach: asked of the
// kernel (its socket diagnostics) just before the send, with the lookup its
// own delivery makes, so that the loopback relay hands an execution's token
// only to a socket of its own user.

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "common/file/unique_fd.hpp"

namespace seatbelt {

// A channel to the kernel's socket diagnostics of the calling thread's
// network namespace; invalid when it cannot be opened.
file::UniqueFd open_socket_diagnostics();

// The user who made the socket (the kernel counts a socket as its maker's,
// wherever it was passed since) that a datagram from `from` (the sender's
// own bound address) to 127.0.0.1:`port` would reach now; nothing when no
// socket would, or the kernel does not answer at once.
std::optional<uid_t> loopback_receiver_owner(int diagnostics, const sockaddr_in& from, std::uint16_t port);

// Whether 127.0.0.1:`port` is held so that no other socket may be bound
// beside those that receive there now (none of them lets the port be
// shared, SO_REUSEADDR): then no other user can come to receive on it until
// they are closed. False when anyone could, and when it cannot be told.
bool loopback_port_held_alone(std::uint16_t port);

}  // namespace seatbelt
